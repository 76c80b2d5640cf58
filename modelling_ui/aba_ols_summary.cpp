/*
 * Turns the diagnostics of a least squares fit into display text: an HTML summary with residual
 * quantiles, coefficient table and F test, and a plain-text panel of assumption checks. A
 * statistic that cannot be computed passes through the p-value helpers as NaN and ends as "n/a" in
 * the HTML, so the table code needs no separate error path. Independently of that, coefficient
 * sizes are rescaled by column spreads taken from the fit's training table. Nothing is kept
 * between calls and the inputs are left unchanged.
 */
#include "modelling_ui/aba_ols_summary.h"

#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "modelling/interval_estimation.h"

namespace tarvik {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QString general6(double value)
{
    return std::isfinite(value) ? QString::number(value, 'g', 6) : QStringLiteral("n/a");
}

QString cellRight(const QString& text)
{
    return QStringLiteral("<td align='right'>") + text + QStringLiteral("</td>");
}

} // namespace

QString abaPValueText(double p)
{
    if (!std::isfinite(p))
        return QStringLiteral("n/a");
    // The less-than sign is already an HTML entity, so this text goes into markup as it is;
    // escaping it again would show the entity's letters. A p of exactly 0 also takes this branch.
    if (p < 2e-16)
        return QStringLiteral("&lt; 2e-16");
    return QString::number(p, 'g', 5);
}

double abaTwoSidedTPValue(double t, int df)
{
    if (!std::isfinite(t) || df < 1)
        return kNaN;
    const boost::math::students_t distribution(static_cast<double>(df));
    // Doubling the lower tail at -|t| keeps precision for large t, where 1 - cdf(|t|) would cancel
    // to 0. The sign of t does not matter: t = 2.228 and t = -2.228 with df = 10 both give about
    // 0.05.
    return 2.0 * boost::math::cdf(distribution, -std::fabs(t));
}

double abaFUpperTailPValue(double f, int numerator, int denominator)
{
    if (!std::isfinite(f) || numerator < 1 || denominator < 1)
        return kNaN;
    // At f = 0 the whole distribution lies above f, so the tail is 1. Returning here also keeps
    // negative values away from Boost, whose F distribution is defined for non-negative arguments.
    if (f <= 0.0)
        return 1.0;
    const boost::math::fisher_f distribution(static_cast<double>(numerator), static_cast<double>(denominator));
    // The complement computes the upper tail directly, so very small p-values do not get lost in a
    // subtraction from 1.
    return boost::math::cdf(boost::math::complement(distribution, f));
}

QString abaSignificanceStars(double p)
{
    // The limits are strict and tested from the smallest up, so p = 0.01 gets one star, not two.
    // NaN fails each comparison and falls through to the empty string.
    if (p < 0.001)
        return QStringLiteral("***");
    if (p < 0.01)
        return QStringLiteral("**");
    if (p < 0.05)
        return QStringLiteral("*");
    if (p < 0.1)
        return QStringLiteral(".");
    return QString();
}

double abaSortedQuantile(const std::vector<double>& sorted, double probability)
{
    return tarvik_aba::sample_quantile(sorted, probability);
}

QString abaOlsSummaryHtml(const tarvik_aba::OlsDiagnostics& d, const QString& response, const QStringList& predictors,
                          bool logResponse)
{
    // Column names are escaped once here and reused in both the formula and the coefficient table;
    // a name such as "h<2" would otherwise break the markup.
    QStringList names;
    for (const QString& name : predictors)
        names.append(name.toHtmlEscaped());
    const QString left = logResponse ? QStringLiteral("log(") + response.toHtmlEscaped() + QLatin1Char(')')
                                     : response.toHtmlEscaped();
    QString html = QStringLiteral("<h2>Ordinary least squares</h2><p><b>Formula:</b> ") + left +
                   QStringLiteral(" ~ ") + names.join(QStringLiteral(" + ")) + QStringLiteral("</p>");
    html += QStringLiteral("<p>Coefficient uncertainty assumes a correctly specified linear model with independent, "
                           "constant-variance errors. Review the residual checks before interpreting inference.");
    if (logResponse)
        html += QStringLiteral(" Estimates and residual statistics below use the natural-log response. Prediction "
                               "accuracy is reported separately in original response units.");
    html += QStringLiteral("</p><h3>Residuals</h3><table cellspacing='0' cellpadding='8' width='100%'><tr "
                           "bgcolor='#25333e'><th>Min</th><th>1Q</th><th>Median</th><th>3Q</th><th>Max</th></tr><tr>");
    // The quantile helper expects ascending values, and the diagnostics are const, so a copy is
    // sorted. Probabilities 0 and 1 then give the minimum and the maximum.
    std::vector<double> sorted = d.residuals;
    std::sort(sorted.begin(), sorted.end());
    for (const double probability : {0.0, 0.25, 0.5, 0.75, 1.0})
        html += cellRight(general6(abaSortedQuantile(sorted, probability)));
    html += QStringLiteral("</tr></table><h3>Coefficients</h3><table cellspacing='0' cellpadding='8' "
                           "width='100%'><tr bgcolor='#25333e'><th>Term</th><th>Estimate</th><th>Std. Error</th><th>t "
                           "value</th><th>Pr(&gt;|t|)</th><th>Signif.</th></tr>");
    for (std::size_t i = 0; i < d.coefficients.size(); ++i) {
        // Shorter error or t vectors give NaN instead of a read past their end. The row is still
        // written, with "n/a" for what is missing and no stars.
        const double se = i < d.std_errors.size() ? d.std_errors[i] : kNaN;
        const double t = i < d.t_values.size() ? d.t_values[i] : kNaN;
        const double p = abaTwoSidedTPValue(t, d.df_resid);
        // Coefficient 0 is the intercept, so coefficient i belongs to names[i - 1]: with
        // predictors A and B, i = 2 is labelled B. A coefficient without a matching name gets an
        // empty label.
        const QString term = i == 0 ? QStringLiteral("(Intercept)")
                                    : (i - 1 < static_cast<std::size_t>(names.size()) ? names[static_cast<int>(i - 1)]
                                                                                       : QString());
        html += QStringLiteral("<tr bgcolor='") + (i % 2 ? QStringLiteral("#1e2a32") : QStringLiteral("#181d21")) +
                QStringLiteral("'><td>") + term + QStringLiteral("</td>");
        html += cellRight(general6(d.coefficients[i])) + cellRight(general6(se)) + cellRight(general6(t)) +
                cellRight(abaPValueText(p)) + cellRight(abaSignificanceStars(p));
        html += QStringLiteral("</tr>");
    }
    html += QString::fromUtf8("</table><p>Significance codes: 0 \u2018***\u2019 0.001 \u2018**\u2019 0.01 \u2018*\u2019 "
                              "0.05 \u2018.\u2019 0.1 \u2018 \u2019 1</p>");
    const int p = d.k;
    // The predictor count is the numerator and the residual degrees of freedom the denominator.
    // With k = 0 the helper returns NaN and the summary prints "n/a".
    const double fPValue = abaFUpperTailPValue(d.f_stat, p, d.df_resid);
    html += QStringLiteral("<p><b>Residual standard error:</b> ") + general6(d.sigma) + QStringLiteral(" on ") +
            QString::number(d.df_resid) + QStringLiteral(" degrees of freedom<br><b>Multiple R²:</b> ") +
            general6(d.r2) + QStringLiteral(" &nbsp; <b>Adjusted R²:</b> ") + general6(d.adj_r2) +
            QStringLiteral("<br><b>F-statistic:</b> ") + general6(d.f_stat) + QStringLiteral(" on ") +
            QString::number(p) + QStringLiteral(" and ") + QString::number(d.df_resid) +
            QStringLiteral(" DF; <b>p-value:</b> ") + abaPValueText(fPValue) + QStringLiteral("</p>");
    return html;
}

QString abaOlsPanelText(const tarvik_aba::OlsDiagnostics& d, bool logResponse)
{
    QString text = logResponse ? QStringLiteral("OLS checks are on the log-response scale.\n\n")
                               : QStringLiteral("Residual = observed minus fitted.\n\n");
    text += QStringLiteral("n=%1, %2 predictor(s), %3 flagged outlier(s) (|standardized resid|>2.5 or Cook's "
                           "D>4/n).\n\n")
                .arg(d.n)
                .arg(d.k)
                .arg(d.influential.size());
    text += QStringLiteral("Normality (Jarque-Bera): stat=%1, p=%2 -- %3\n")
                .arg(QString::number(d.jarque_bera, 'f', 2), QString::number(d.jarque_bera_p, 'f', 4),
                     d.jarque_bera_p < 0.05 ? QStringLiteral("residuals deviate from normal (reject H0 at 0.05)")
                                            : QStringLiteral("no evidence against normality"));
    text += QStringLiteral("Homoscedasticity (Breusch-Pagan): stat=%1, p=%2 -- %3\n")
                .arg(QString::number(d.breusch_pagan, 'f', 2), QString::number(d.breusch_pagan_p, 'f', 4),
                     d.breusch_pagan_p < 0.05 ? QStringLiteral("evidence of non-constant variance (reject H0 at 0.05)")
                                              : QStringLiteral("no evidence against constant variance"));
    if (!d.influential.empty()) {
        text += QStringLiteral("\nFlagged rows (0-indexed among usable observations): ");
        // At most 15 row numbers are printed, and the dots follow from 16 on: 15 flagged rows are
        // listed in full, while 16 show the first 15 and "...".
        for (std::size_t i = 0; i < d.influential.size() && i < 15; ++i)
            text += QString::number(d.influential[i]) + QLatin1Char(' ');
        if (d.influential.size() >= 16)
            text += QStringLiteral("...");
    }
    return text;
}

double abaColumnStandardDeviation(const tarvik_aba::FitReport& fit, const std::string& column)
{
    const int c = fit.training.column_index(column);
    if (c < 0)
        return 0.0;
    double mean = 0.0;
    double m2 = 0.0;
    int count = 0;
    for (std::size_t r = 0; r < fit.training.rows.size(); ++r) {
        double value = 0.0;
        // Skipped cells do not raise count, so they affect neither the mean nor the divisor.
        if (!fit.training.try_number(r, c, value))
            continue;
        ++count;
        // Welford's update multiplies the distance to the old mean by the distance to the new one,
        // so the mean must change between the two uses. For 2, 4, 6 the mean runs 2, 3, 4 and m2
        // runs 0, 2, 8, giving sqrt(8 / 2) = 2.
        const double delta = value - mean;
        mean += delta / count;
        m2 += delta * (value - mean);
    }
    return count < 2 ? 0.0 : std::sqrt(m2 / (count - 1));
}

std::vector<double> abaStandardizedCoefficients(const tarvik_aba::FitReport& fit)
{
    std::vector<double> values(fit.coefficients.size(), 0.0);
    const double sy = abaColumnStandardDeviation(fit, fit.response);
    // A constant response, or a response column that is not in the table, has a spread of 0;
    // returning the zeros avoids dividing by it.
    if (sy <= 1e-12)
        return values;
    // Coefficient i is paired with predictor i, without the intercept offset of the summary table.
    // For b = -0.5, a predictor spread of 4 and a response spread of 10 the value is 0.5 * 4 / 10
    // = 0.2. Entries beyond the predictor list stay 0.
    for (std::size_t i = 0; i < fit.coefficients.size() && i < fit.predictors.size(); ++i)
        values[i] = std::fabs(fit.coefficients[i]) * abaColumnStandardDeviation(fit, fit.predictors[i]) / sy;
    return values;
}

} // namespace tarvik
