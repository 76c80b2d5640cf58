#include "modelling_ui/aba_chart_appearance.h"

#include <QColorDialog>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_validation_page.h"

namespace tarvik {

namespace {

constexpr int kDefaultCorrelationPalette = 9;
constexpr int kFirstCategoricalPalette = 15;

struct ColorRole {
    const char* label;
    QColor AbaChartStyle::*field;
};

// The dialog's rows, in the order it lists them.
const ColorRole kColorRoles[] = {
    {"Observed series", &AbaChartStyle::observedColor},
    {"Predicted series", &AbaChartStyle::predictedColor},
    {"Map histogram bars", &AbaChartStyle::mapHistogramColor},
    {"Fitted trend line", &AbaChartStyle::trendLineColor},
    {"1:1 reference line", &AbaChartStyle::referenceLineColor},
    {"Correlation: negative (\u22121)", &AbaChartStyle::correlationNegativeColor},
    {"Correlation: zero", &AbaChartStyle::correlationZeroColor},
    {"Correlation: positive (+1)", &AbaChartStyle::correlationPositiveColor},
    {"Residual points", &AbaChartStyle::residualColor},
    {"Flagged residual points", &AbaChartStyle::flaggedResidualColor},
    {"PCA loading vectors", &AbaChartStyle::pcaLoadingColor},
    {"Distribution mean line", &AbaChartStyle::distributionMeanColor},
};

int groupPaletteIndex(const AbaChartStyle& style)
{
    return style.groupPalette >= 0 ? style.groupPalette : style.defaultGroupSet + kFirstCategoricalPalette;
}

void setQuietly(QComboBox* combo, int index)
{
    if (!combo)
        return;
    const bool wasBlocked = combo->blockSignals(true);
    combo->setCurrentIndex(index);
    combo->blockSignals(wasBlocked);
}

} // namespace

QString abaChartButtonTextColor(const QColor& color)
{
    return color.lightness() <= 140 ? QStringLiteral("#ffffff") : QStringLiteral("#111111");
}

QString abaChartButtonStyle(const QColor& color)
{
    return QStringLiteral("background:") + color.name() + QStringLiteral(";color:") + abaChartButtonTextColor(color);
}

void abaPickChartColor(QPushButton* button, QColor& color, QDialog* dialog)
{
    const QColor chosen = QColorDialog::getColor(color, dialog, QStringLiteral("Choose chart color"));
    if (!chosen.isValid())
        return;
    color = chosen;
    button->setText(color.name());
    button->setStyleSheet(abaChartButtonStyle(color));
}

QPushButton* abaAddColorRow(QDialog* dialog, QFormLayout* form, const QString& label, QColor& color)
{
    auto* button = new QPushButton(color.name(), dialog);
    button->setStyleSheet(abaChartButtonStyle(color));
    QColor* target = &color;
    QObject::connect(button, &QPushButton::clicked, dialog,
                     [button, target, dialog] { abaPickChartColor(button, *target, dialog); });
    form->addRow(label, button);
    return button;
}

void abaRestoreChartDefaults(AbaChartStyle& working, QComboBox* numerical, QDialog* dialog)
{
    working = AbaChartStyle();
    numerical->setCurrentIndex(working.figurePalette);
    dialog->done(kAbaChartDefaultsRestored);
}

int abaChartAppearanceDialog(AbaModelingWindow& w)
{
    QDialog dialog(&w);
    dialog.setWindowTitle(QStringLiteral("Chart appearance"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* note = new QLabel(QStringLiteral("Colors apply immediately to existing figures and future fits. Use diverging "
                                           "colors for signed correlations and categorical colors for "
                                           "PCA/distribution groups. Map and ranked-metric palettes also have their "
                                           "own selectors."),
                            &dialog);
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* form = new QFormLayout();
    layout->addLayout(form);
    AbaChartStyle working = abaChartStyle();
    for (const ColorRole& role : kColorRoles)
        abaAddColorRow(&dialog, form, QString::fromUtf8(role.label), working.*(role.field));
    auto* groups = new QComboBox(&dialog);
    abaFillPaletteCombo(groups);
    groups->setCurrentIndex(groupPaletteIndex(working));
    form->addRow(QStringLiteral("PCA / distribution groups"), groups);
    auto* numerical = new QComboBox(&dialog);
    abaFillPaletteCombo(numerical);
    numerical->setCurrentIndex(working.figurePalette);
    form->addRow(QStringLiteral("Numerical palette: density / importance / PCA"), numerical);
    auto* buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::RestoreDefaults, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(buttons->button(QDialogButtonBox::RestoreDefaults), &QPushButton::clicked, &dialog,
                     [&working, numerical, &dialog] { abaRestoreChartDefaults(working, numerical, &dialog); });
    layout->addWidget(buttons);

    const int result = dialog.exec();
    if (result == QDialog::Accepted) {
        working.figurePalette = numerical->currentIndex();
        working.screePalette = numerical->currentIndex();
        working.groupPalette = groups->currentIndex();
        working.correlationPalette = -1;
        working.customColors = true;
    } else if (result != kAbaChartDefaultsRestored) {
        return result;
    }
    abaChartStyle() = working;
    const AbaChartStyle& style = abaChartStyle();
    AbaExplorePage& explore = w.explorePage;
    setQuietly(explore.correlationPalette, result == kAbaChartDefaultsRestored ? kDefaultCorrelationPalette : -1);
    setQuietly(explore.screePalette, style.screePalette);
    setQuietly(explore.groupPalette, style.groupPalette >= 0 ? style.groupPalette : kFirstCategoricalPalette);
    if (explore.groupPalette)
        setQuietly(explore.distributionPalette, explore.groupPalette->currentIndex());
    abaValidationFigures(w);
    return result;
}

} // namespace tarvik
