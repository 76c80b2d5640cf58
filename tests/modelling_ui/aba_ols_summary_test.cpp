// OLS inference texts: p-values from the Student t and F distributions
// checked against the closed form for two residual degrees of freedom,
// residual quantiles, stars, escaping, the panel's flagged-row list and the
// standardised coefficients.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modelling/exploration.h"
#include "modelling/fit_model.h"
#include "modelling_ui/aba_ols_summary.h"

namespace tarvik {
namespace {

// y on x for x = 1 … 4: the simple-regression closed form gives
// b = Sxy / Sxx = 9.7 / 5 = 1.94, a = ȳ − b x̄ = 6 − 4.85 = 1.15,
// SSE = 0.082 on 2 degrees of freedom, σ² = 0.041,
// se(b) = √(σ² / Sxx), se(a) = √(σ² (1/n + x̄² / Sxx)), R² = 1 − SSE / SST
// with SST = 18.9. With 2 degrees of freedom the Student t tail has the closed
// form p = 1 − |t| / √(2 + t²).
tarvik_aba::Table smallTable()
{
    // Cells are text, so the fit has to turn them into numbers. The mean of y is 6 and its squared
    // deviations 8.41 + 1.21 + 1.44 + 7.84 give the SST of 18.9; changing a cell invalidates the
    // constants in the tests that use this table.
    tarvik_aba::Table table;
    table.columns = {"x", "y"};
    table.rows = {{"1", "3.1"}, {"2", "4.9"}, {"3", "7.2"}, {"4", "8.8"}};
    return table;
}

double closedFormP(double t)
{
    // Exact for two residual degrees of freedom, which is what four rows less two coefficients
    // leave. t = 0 gives 1 and the value falls towards 0 as |t| grows; the sign of t drops out, so
    // the result is two-sided.
    return 1.0 - std::fabs(t) / std::sqrt(2.0 + t * t);
}

TEST(AbaOlsSummary, CoefficientTableMatchesTheClosedForm)
{
    tarvik_aba::OlsDiagnostics d;
    std::string error;
    ASSERT_TRUE(tarvik_aba::ols_diagnostics(smallTable(), "y", {"x"}, d, error)) << error;
    const double sigma2 = 0.082 / 2.0;
    // 0.25 is 1/n and 6.25 is x̄² for x̄ = 2.5, so seA = √(0.041 × 1.5) ≈ 0.248, while seB =
    // √(0.041 / 5) ≈ 0.0906.
    const double seA = std::sqrt(sigma2 * (0.25 + 6.25 / 5.0));
    const double seB = std::sqrt(sigma2 / 5.0);
    // The intercept comes first, then the slope. A wrong size ends the test here, before the
    // indexing below could read past the end.
    ASSERT_EQ(d.coefficients.size(), 2u);
    EXPECT_NEAR(d.coefficients[0], 1.15, 1e-12);
    EXPECT_NEAR(d.coefficients[1], 1.94, 1e-12);
    EXPECT_NEAR(d.std_errors[0], seA, 1e-9 * seA);
    EXPECT_NEAR(d.std_errors[1], seB, 1e-9 * seB);
    EXPECT_EQ(d.df_resid, 2);
    EXPECT_NEAR(d.r2, 1.0 - 0.082 / 18.9, 1e-12);
    // The t values come from the hand-derived constants, not from d, so the p-value checks do not
    // depend on the fit: tA ≈ 4.64, tB ≈ 21.4.
    const double tA = 1.15 / seA;
    const double tB = 1.94 / seB;
    EXPECT_NEAR(abaTwoSidedTPValue(tA, 2), closedFormP(tA), 1e-12);
    EXPECT_NEAR(abaTwoSidedTPValue(tB, 2), closedFormP(tB), 1e-12);
    // One predictor: F = t² and the F test's p equals the slope's.
    EXPECT_NEAR(d.f_stat, tB * tB, 1e-6);
    EXPECT_NEAR(abaFUpperTailPValue(tB * tB, 1, 2), closedFormP(tB), 1e-12);

    const QString html = abaOlsSummaryHtml(d, QStringLiteral("y"), {QStringLiteral("x")}, false);
    EXPECT_TRUE(html.startsWith(QStringLiteral("<h2>Ordinary least squares</h2><p><b>Formula:</b> y ~ x</p>")));
    // p(a) ≈ 0.0435 earns one star, p(b) ≈ 0.00217 two.
    const auto row = [](const QString& term, double estimate, double se, double t, double p, const QString& stars,
                        bool odd) {
        // Rebuilds the summary's own cell markup so that a whole table row can be compared as one
        // exact string: estimate, error and t with six significant digits, p with five.
        const auto cell = [](const QString& text) { return QStringLiteral("<td align='right'>") + text + QStringLiteral("</td>"); };
        // The background alternates by row: the intercept is passed as even, the first predictor
        // as odd.
        return QStringLiteral("<tr bgcolor='") + (odd ? QStringLiteral("#1e2a32") : QStringLiteral("#181d21")) +
               QStringLiteral("'><td>") + term + QStringLiteral("</td>") + cell(QString::number(estimate, 'g', 6)) +
               cell(QString::number(se, 'g', 6)) + cell(QString::number(t, 'g', 6)) +
               cell(QString::number(p, 'g', 5)) + cell(stars) + QStringLiteral("</tr>");
    };
    EXPECT_TRUE(html.contains(row(QStringLiteral("(Intercept)"), 1.15, seA, tA, closedFormP(tA), QStringLiteral("*"), false)))
        << html.toStdString();
    EXPECT_TRUE(html.contains(row(QStringLiteral("x"), 1.94, seB, tB, closedFormP(tB), QStringLiteral("**"), true)));
    EXPECT_TRUE(html.contains(QStringLiteral("<b>Residual standard error:</b> ") +
                              QString::number(std::sqrt(sigma2), 'g', 6) + QStringLiteral(" on 2 degrees of freedom")));
    // The F test has one numerator degree of freedom for the single predictor and two for the
    // residuals.
    EXPECT_TRUE(html.contains(QStringLiteral(" on 1 and 2 DF; <b>p-value:</b> ") +
                              QString::number(closedFormP(tB), 'g', 5) + QStringLiteral("</p>")));
    // Residuals 0.01, −0.13, 0.23, −0.11: sorted −0.13, −0.11, 0.01, 0.23.
    EXPECT_TRUE(html.contains(QStringLiteral("<td align='right'>") + QString::number(-0.13, 'g', 6) +
                              QStringLiteral("</td><td align='right'>") + QString::number(-0.115, 'g', 6)));
}

TEST(AbaOlsSummary, PValueTextsAndStars)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double p;
        const char* text;
        const char* stars;
    };
    // The star limits are exclusive: 0.001 already drops to two stars, 0.05 to a dot and 0.1 to
    // nothing. Tiny values are shown as a bound, with the less-than sign already escaped for the
    // HTML, and NaN becomes "n/a" without stars.
    const Case cases[] = {
        {1e-20, "&lt; 2e-16", "***"}, {0.0005, "0.0005", "***"}, {0.001, "0.001", "**"}, {0.05, "0.05", "."},
        {0.0999, "0.0999", "."},      {0.1, "0.1", ""},          {nan, "n/a", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(abaPValueText(c.p), QString::fromUtf8(c.text)) << c.p;
        EXPECT_EQ(abaSignificanceStars(c.p), QString::fromUtf8(c.stars)) << c.p;
    }
    // An infinite t gives NaN rather than 0, and so do zero degrees of freedom in either
    // distribution; the texts above then show such a value as "n/a".
    EXPECT_TRUE(std::isnan(abaTwoSidedTPValue(std::numeric_limits<double>::infinity(), 3)));
    EXPECT_TRUE(std::isnan(abaTwoSidedTPValue(1.0, 0)));
    EXPECT_TRUE(std::isnan(abaFUpperTailPValue(2.0, 0, 5)));
    // Cauchy (1 degree of freedom): p = 1 − 2 atan(|t|) / π.
    EXPECT_NEAR(abaTwoSidedTPValue(1.0, 1), 0.5, 1e-14);
}

TEST(AbaOlsSummary, QuantilesEscapingAndLogFormula)
{
    const std::vector<double> sorted = {1, 2, 3, 4};
    // Linear interpolation at position p × (n − 1): for p = 0.25 and four values that is 0.75,
    // three quarters of the way from 1 to 2, hence 1.75. The ends return the smallest and the
    // largest value.
    const double expected[] = {1, 1.75, 2.5, 3.25, 4};
    const double probabilities[] = {0, 0.25, 0.5, 0.75, 1};
    for (int i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(abaSortedQuantile(sorted, probabilities[i]), expected[i]);

    tarvik_aba::OlsDiagnostics d;
    d.k = 1;
    d.df_resid = 3;
    d.coefficients = {1.0, 2.0};
    d.std_errors = {0.5, 0.5};
    d.t_values = {2.0, 4.0};
    // Deliberately out of order: the quantile cells expected below come out right only if the
    // summary sorts the residuals before it calls on them.
    d.residuals = {4, 1, 3, 2};
    // The true flag marks a log response, which wraps the response name in log() and adds the note
    // on the scale. Both names hold characters that HTML would otherwise interpret.
    const QString html = abaOlsSummaryHtml(d, QStringLiteral("agb&co"), {QStringLiteral("a<b")}, true);
    EXPECT_TRUE(html.contains(QStringLiteral("<b>Formula:</b> log(agb&amp;co) ~ a&lt;b</p>")));
    EXPECT_TRUE(html.contains(QStringLiteral("<td>a&lt;b</td>")));
    EXPECT_FALSE(html.contains(QStringLiteral("a<b")));
    EXPECT_TRUE(html.contains(QStringLiteral(" Estimates and residual statistics below use the natural-log response.")));
    EXPECT_TRUE(html.contains(QStringLiteral("<td align='right'>1</td><td align='right'>1.75</td><td "
                                             "align='right'>2.5</td><td align='right'>3.25</td><td align='right'>4</td>")));
}

TEST(AbaOlsSummary, PanelListsAtMostFifteenFlaggedRows)
{
    tarvik_aba::OlsDiagnostics d;
    d.n = 40;
    d.k = 2;
    // Statistics are printed with two decimals and p-values with four. The two p-values lie on
    // either side of 0.05, so one test shows each wording.
    d.jarque_bera = 1.234;
    d.jarque_bera_p = 0.5;
    d.breusch_pagan = 7.5;
    d.breusch_pagan_p = 0.01;
    // Indices 0, 2 … 28, exactly fifteen: the full list is printed without an ellipsis, and the
    // last number keeps its trailing space. The numbers appear as stored, with no shift to
    // one-based rows.
    for (int i = 0; i < 15; ++i)
        d.influential.push_back(i * 2);
    QString text = abaOlsPanelText(d, false);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Residual = observed minus fitted.\n\nn=40, 2 predictor(s), 15 flagged "
                                               "outlier(s) (|standardized resid|>2.5 or Cook's D>4/n).\n\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("Normality (Jarque-Bera): stat=1.23, p=0.5000 -- no evidence against "
                                             "normality\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("Homoscedasticity (Breusch-Pagan): stat=7.50, p=0.0100 -- evidence of "
                                             "non-constant variance (reject H0 at 0.05)\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("24 26 28 ")));
    // A sixteenth index crosses the limit: the list still stops at 28, and "..." stands in for the
    // 30.
    d.influential.push_back(30);
    text = abaOlsPanelText(d, true);
    EXPECT_TRUE(text.startsWith(QStringLiteral("OLS checks are on the log-response scale.\n\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("26 28 ...")));
    // With nothing flagged the whole section is left out, heading included.
    d.influential.clear();
    EXPECT_FALSE(abaOlsPanelText(d, false).contains(QStringLiteral("Flagged rows")));
}

TEST(AbaOlsSummary, StandardizedCoefficients)
{
    tarvik_aba::FitReport fit;
    std::string error;
    ASSERT_TRUE(tarvik_aba::fit_model(smallTable(), "y", {"x"}, tarvik_aba::ModelSpec{}, 2, 42, fit, error)) << error;
    // s_x = √(5/3), s_y = √(18.9/3).
    EXPECT_NEAR(abaColumnStandardDeviation(fit, "x"), std::sqrt(5.0 / 3.0), 1e-12);
    const std::vector<double> z = abaStandardizedCoefficients(fit);
    ASSERT_EQ(z.size(), 1u);
    // b × s_x / s_y = 1.94 × 1.291 / 2.510 ≈ 0.998. With one predictor this equals the correlation
    // of x and y, the square root of R². The intercept has no entry, hence the size of one.
    EXPECT_NEAR(z[0], 1.94 * std::sqrt(5.0 / 3.0) / std::sqrt(18.9 / 3.0), 1e-12);
    // An unknown column yields exactly 0 instead of an error, so a caller dividing by the result
    // has to check it first.
    EXPECT_EQ(abaColumnStandardDeviation(fit, "missing"), 0.0);
}

} // namespace
} // namespace tarvik
