/*
 * Builds a modal dialog whose step list drives everything else: changing the list's current row
 * switches the page and rewrites the footer, and the Back and Continue buttons only move that row.
 * The fields are read when the specification is saved, not when a step is left. On the last step
 * Continue checks the required fields, asks for a path, writes the JSON and closes the dialog only
 * if the file was written. The list and the page stack are filled together, so a row number is
 * also a page index.
 */
#include "modelling_ui/voxel_modeling_wizard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

const char* const kTitle = "Voxel-based Modeling";

// Set on the dialog, so it reaches the child widgets too. The #ContinueButton rule works through
// the object name the constructor gives that button, so the two names must match.
QString wizardStyleSheet()
{
    return QStringLiteral(
        "QDialog { background: #0f1418; color: #f2f5f7; }"
        "QLabel { color: #f2f5f7; }"
        "QLineEdit, QComboBox, QPlainTextEdit { background: #151e23; border: 1px solid #3b4a52; border-radius: 3px;"
        " padding: 5px; color: #f2f5f7; }"
        "QGroupBox { border: 1px solid #3b4a52; border-radius: 4px; margin-top: 10px; padding-top: 9px; }"
        "QPushButton { background: #202a30; border: 1px solid #465761; border-radius: 4px; padding: 7px 16px;"
        " color: #f2f5f7; }"
        "QPushButton:hover { border-color: #77d6cb; }"
        "QPushButton#ContinueButton { background: #294b48; border-color: #416b66; }"
        "QPushButton:disabled { color: #66737a; background: #171e22; border-color: #273238; }"
        "QListWidget { background: #172126; border: none; padding: 8px; }"
        "QListWidget::item { height: 39px; padding: 5px 10px; border-radius: 4px; color: #d9e4e8; }"
        "QListWidget::item:selected { background: #294f4c; color: white; border-left: 3px solid #79ddd2; }"
        "QListWidget::item:hover:!selected { background: #202e34; }"
        "QStackedWidget { background: #10161a; }");
}

// Hands the new widgets back through the reference parameters. They are created without a parent;
// adding the row to a layout already installed on a page makes that page their owner. The edit has
// stretch 1 and takes the width the button leaves.
QHBoxLayout* fieldRow(QVBoxLayout* layout, QLineEdit*& edit, QPushButton*& button, const QString& buttonText)
{
    auto* row = new QHBoxLayout();
    edit = new QLineEdit();
    button = new QPushButton(buttonText);
    row->addWidget(edit, 1);
    row->addWidget(button);
    layout->addLayout(row);
    return row;
}

} // namespace

// The compute entry comes first, so a combo box filled from this list starts on it and is never
// empty. The second string of each pair is what ends up in the saved specification.
QList<QPair<QString, QString>> abaVoxelSourceEntries(const QtSceneModel& scene)
{
    QList<QPair<QString, QString>> entries = {{QStringLiteral("Compute voxels from selected ALS layers"),
                                              QStringLiteral("compute")}};
    for (const VectorLayerRecord& layer : scene.vectors) {
        // Layers with neither attribute arrays nor boxes are left out whatever their name says.
        const bool voxelLayer = !layer.attributeArrays.empty() || !layer.voxelBoxes.empty();
        if (!voxelLayer)
            continue;
        // A layer with attribute arrays but fewer than nine elements in voxelBoxes is listed only
        // if its name contains "voxel", in any letter case.
        if (layer.voxelBoxes.size() >= 9 || layer.name.contains(QStringLiteral("voxel"), Qt::CaseInsensitive))
            entries.append({layer.name, layer.path});
    }
    return entries;
}

// Dropping four characters removes the two digits and two spaces that addStep puts before a title,
// so both must change together. Row 2 of 5 with "03  Metrics" gives "Step 3 of 5  |  Metrics"; an
// empty entry leaves the title part empty.
QString abaVoxelWizardStepLabel(int row, int count, const QString& entryText)
{
    return QStringLiteral("Step %1 of %2  |  %3").arg(row + 1).arg(count).arg(entryText.mid(4));
}

// The order matters: the list and the page stack must exist before the first addStep call, which
// fills both, and the first row is selected only after the steps are added and the signals
// connected. The main window becomes the dialog's parent.
VoxelModelingWizard::VoxelModelingWizard(TarvikMainWindow& main) : QDialog(&main)
{
    setWindowTitle(QString::fromLatin1(kTitle));
    resize(1320, 890);
    setMinimumSize(1000, 650);
    setStyleSheet(wizardStyleSheet());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("ALS voxel-based modeling & mapping"), this);
    title->setStyleSheet(QStringLiteral("font-size:26px;font-weight:600;color:white;"));
    layout->addWidget(title);
    auto* description = new QLabel(QStringLiteral("Explore voxel training data, fit and validate models, and map "
                                                  "predictions to 3D voxel products. Any numeric response is "
                                                  "supported."),
                                   this);
    description->setWordWrap(true);
    layout->addWidget(description);
    layout->addSpacing(10);
    auto* body = new QHBoxLayout();
    body->setSpacing(18);
    steps = new QListWidget(this);
    steps->setFixedWidth(210);
    steps->setFrameShape(QFrame::NoFrame);
    steps->setSpacing(5);
    // The longest title is elided in the fixed-width list (the page heading
    // shows it whole) rather than scrolled sideways.
    steps->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pages = new QStackedWidget(this);
    body->addWidget(steps);
    body->addWidget(pages, 1);
    layout->addLayout(body, 1);

    auto* footer = new QFrame(this);
    footer->setStyleSheet(QStringLiteral("QFrame { background: #1b2227; border: none; }"));
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(10, 5, 0, 5);
    stepLabel = new QLabel(footer);
    backButton = new QPushButton(QStringLiteral("Back"), footer);
    continueButton = new QPushButton(QStringLiteral("Continue"), footer);
    continueButton->setObjectName(QStringLiteral("ContinueButton"));
    footerRow->addWidget(stepLabel, 1);
    footerRow->addWidget(backButton);
    footerRow->addWidget(continueButton);
    layout->addWidget(footer);

    // The variable step is reused for each page in turn, so widgets added after an addStep call
    // land on the page that call made.
    QVBoxLayout* step = addStep(QStringLiteral("Training observations"),
                                QStringLiteral("Import field observations with voxel IDs or XYZ coordinates. The response "
                                               "may represent fuel density, biomass, moisture, habitat, or any other "
                                               "numeric quantity."));
    // Needed only until its click handler is connected below, so it is a local and not a member;
    // the page owns the button.
    QPushButton* browse = nullptr;
    fieldRow(step, observations, browse, QStringLiteral("Browse..."));
    auto* form = new QFormLayout();
    responseColumn = new QLineEdit();
    responseUnits = new QLineEdit();
    form->addRow(QStringLiteral("Response column"), responseColumn);
    form->addRow(QStringLiteral("Response units"), responseUnits);
    step->addLayout(form);
    // The stretch takes the spare height and keeps the fields at the top of the page.
    step->addStretch(1);

    step = addStep(QStringLiteral("Voxel source and matching"),
                   QStringLiteral("Use an existing voxel product from Layers or compute voxels from selected ALS data. "
                                  "XYZ matching and configurable 3D neighborhoods are supported by the saved "
                                  "specification."));
    form = new QFormLayout();
    voxelSource = new QComboBox();
    // Without a scene model the box still offers the compute entry, with the same text and value
    // that abaVoxelSourceEntries puts first.
    if (main.sceneModel)
        for (const auto& [text, value] : abaVoxelSourceEntries(*main.sceneModel))
            voxelSource->addItem(text, value);
    else
        voxelSource->addItem(QStringLiteral("Compute voxels from selected ALS layers"), QStringLiteral("compute"));
    // Free text with three comma-separated numbers as a start value; it is saved as typed, without
    // being parsed here.
    voxelSize = new QLineEdit(QStringLiteral("1, 1, 1"));
    neighborhood = new QLineEdit(QStringLiteral("0, 0, 0"));
    form->addRow(QStringLiteral("Voxel source"), voxelSource);
    form->addRow(QStringLiteral("Voxel X, Y, Z (m)"), voxelSize);
    form->addRow(QStringLiteral("Training neighborhood X, Y, Z (m)"), neighborhood);
    step->addLayout(form);
    step->addStretch(1);

    step = addStep(QStringLiteral("Metrics"),
                   QStringLiteral("Cloud metrics are calculated per training voxel using the same return, "
                                  "classification, height-threshold, strata, and custom-metric concepts as "
                                  "CloudMetrics/GridMetrics."));
    metricFamilies = new QPlainTextEdit(QStringLiteral("Height distribution\nDensity and cover\nIntensity\nReturn "
                                                       "structure\nClass proportions\nCustom metrics"));
    step->addWidget(metricFamilies);
    reuseCheck = new QCheckBox(QStringLiteral("Reuse compatible cached metrics and pipeline products"));
    reuseCheck->setChecked(true);
    step->addWidget(reuseCheck);

    step = addStep(QStringLiteral("Model fitting"),
                   QStringLiteral("Use the area-based modeling framework at voxel level, including variable selection, "
                                  "diagnostics, cross-validation, and uncertainty."));
    form = new QFormLayout();
    algorithm = new QComboBox();
    // The chosen label itself is written to the specification, so rewording an entry here also
    // changes the value in newly saved files. The same holds for the validation entries.
    algorithm->addItems({QStringLiteral("Ordinary Least Squares"), QStringLiteral("Random Forest"),
                         QStringLiteral("k-Nearest Neighbors"), QStringLiteral("Neural Network"),
                         QStringLiteral("Gradient-boosted trees"), QStringLiteral("Compare all")});
    validation = new QComboBox();
    validation->addItems({QStringLiteral("k-fold cross-validation"), QStringLiteral("Leave-one-out"),
                          QStringLiteral("Spatial block cross-validation")});
    form->addRow(QStringLiteral("Algorithm"), algorithm);
    form->addRow(QStringLiteral("Validation"), validation);
    step->addLayout(form);
    step->addStretch(1);

    step = addStep(QStringLiteral("Apply and export"),
                   QStringLiteral("Apply the fitted model to eligible voxels and export prediction, uncertainty, model "
                                  "ID, units, and provenance. Products can be displayed in 3D and reused by "
                                  "TarvikFlow, Catalog, or plugins."));
    QPushButton* outputButton = nullptr;
    fieldRow(step, output, outputButton, QStringLiteral("Output..."));
    display3d = new QCheckBox(QStringLiteral("Display predicted voxel values in 3D"));
    display3d->setChecked(true);
    step->addWidget(display3d);
    step->addStretch(1);

    connect(browse, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Training observations"), QString(),
                                                          QStringLiteral("Tables (*.csv *.xlsx *.parquet);;All files (*)"));
        // A cancelled dialog returns an empty path, and then the text already in the field stays.
        if (!path.isEmpty())
            observations->setText(path);
    });
    connect(outputButton, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Voxel prediction product"),
                                                          QStringLiteral("voxel_predictions.csv"), QStringLiteral("CSV (*.csv)"));
        if (!path.isEmpty())
            output->setText(path);
    });
    // The one place where page and footer follow the list, whether the row changed by a click on
    // the list or through the buttons.
    connect(steps, &QListWidget::currentRowChanged, this, [this](int row) {
        // The list reports -1 when it has no current row; the page and footer then stay as they
        // are.
        if (row < 0)
            return;
        pages->setCurrentIndex(row);
        showStep(row);
    });
    connect(backButton, &QPushButton::clicked, this, [this] {
        if (steps->currentRow() > 0)
            steps->setCurrentRow(steps->currentRow() - 1);
    });
    // Moving forward checks nothing, so an empty required field first shows up at saving. On the
    // last row the dialog is accepted only after a successful save; a missing field, a cancelled
    // file dialog or a write error leaves it open with the entries intact.
    connect(continueButton, &QPushButton::clicked, this, [this] {
        if (steps->currentRow() < steps->count() - 1)
            steps->setCurrentRow(steps->currentRow() + 1);
        else if (saveSpecification())
            accept();
    });
    steps->setCurrentRow(0);
    // Called directly as well, so the footer is filled even if selecting row 0 was no change and
    // sent no signal.
    showStep(0);
}

VoxelModelingWizard::~VoxelModelingWizard() = default;

// Adds one list entry and one page in the same call, which keeps their indices equal, and returns
// the page's layout for the caller to fill.
QVBoxLayout* VoxelModelingWizard::addStep(const QString& title, const QString& description)
{
    // The count is read before the entry is added, so the first step becomes "01  Training
    // observations". showStep relies on this four-character prefix.
    steps->addItem(QStringLiteral("%1  %2").arg(steps->count() + 1, 2, 10, QLatin1Char('0')).arg(title));
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    // Title and description are escaped because they are placed inside markup; a plain "&" or "<"
    // would otherwise be read as part of it.
    auto* heading = new QLabel(QStringLiteral("<span style='font-size:22px;font-weight:600;color:white'>") +
                                   title.toHtmlEscaped() +
                                   QStringLiteral("</span><br><br><span style='color:#c7d4d9'>") +
                                   description.toHtmlEscaped() + QStringLiteral("</span>"),
                               page);
    heading->setTextFormat(Qt::RichText);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    layout->addSpacing(8);
    // The page was created without a parent; the stack takes ownership of it here.
    pages->addWidget(page);
    return layout;
}

void VoxelModelingWizard::showStep(int row)
{
    backButton->setEnabled(row > 0);
    // Uses the same last-row test as the Continue handler, so the button reads "Save model"
    // exactly where a click saves.
    continueButton->setText(row == steps->count() - 1 ? QStringLiteral("Save model") : QStringLiteral("Continue"));
    // The list gives a null item for a row it does not have, and the label then ends without a
    // title.
    const QListWidgetItem* item = steps->item(row);
    stepLabel->setText(abaVoxelWizardStepLabel(row, steps->count(), item ? item->text() : QString()));
}

// Reads the widgets afresh at each call and converts nothing: sizes and neighborhood stay strings
// as typed, and only the reuse flag is a boolean.
QJsonObject VoxelModelingWizard::specification() const
{
    QJsonObject spec;
    spec.insert(QStringLiteral("schema"), QStringLiteral("tarvik-voxel-model-v1"));
    spec.insert(QStringLiteral("observations"), observations->text());
    spec.insert(QStringLiteral("response"), responseColumn->text());
    spec.insert(QStringLiteral("units"), responseUnits->text());
    // Takes the entry's data, not its visible text: "compute" or the path of the chosen layer.
    spec.insert(QStringLiteral("voxel_source"), voxelSource->currentData().toString());
    spec.insert(QStringLiteral("voxel_size"), voxelSize->text());
    spec.insert(QStringLiteral("neighborhood"), neighborhood->text());
    spec.insert(QStringLiteral("algorithm"), algorithm->currentText());
    spec.insert(QStringLiteral("validation"), validation->currentText());
    spec.insert(QStringLiteral("reuse_pipeline_products"), reuseCheck->isChecked());
    spec.insert(QStringLiteral("output"), output->text());
    return spec;
}

// Tests only that both texts are non-empty; it does not open the file or look for the column.
bool VoxelModelingWizard::requiredFieldsFilled()
{
    if (!observations->text().isEmpty() && !responseColumn->text().isEmpty())
        return true;
    // Goes back to the first step before the warning appears, so the fields to fill are already in
    // view behind it.
    steps->setCurrentRow(0);
    QMessageBox::warning(this, QString::fromLatin1(kTitle),
                         QStringLiteral("Select observations and a numeric response column."), QMessageBox::Ok);
    return false;
}

bool VoxelModelingWizard::saveSpecificationTo(const QString& path)
{
    // Checked here too because this method is public and can be called without going through
    // saveSpecification.
    if (!requiredFieldsFilled())
        return false;
    const QByteArray bytes = QJsonDocument(specification()).toJson(QJsonDocument::Indented);
    // QSaveFile writes to a temporary file and replaces the target only at commit, so a failed
    // save leaves an earlier file at that path unchanged.
    QSaveFile file(path);
    // The tests run from left to right and stop at the first failure, so commit is reached only
    // after a successful open and a write that stored something.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) <= 0 || !file.commit()) {
        file.cancelWriting();
        QMessageBox::warning(this, QString::fromLatin1(kTitle), QStringLiteral("Could not save the model specification."),
                             QMessageBox::Ok);
        return false;
    }
    return true;
}

bool VoxelModelingWizard::saveSpecification()
{
    // Checked before the file dialog opens, so the user is not asked for a path when the
    // specification cannot be saved yet.
    if (!requiredFieldsFilled())
        return false;
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save voxel model specification"),
                                                      QStringLiteral("voxel_model.json"),
                                                      QStringLiteral("Voxel model (*.json)"));
    // Cancelling returns false without a warning, and the wizard stays open on its last step.
    if (path.isEmpty())
        return false;
    return saveSpecificationTo(path);
}

void tarvikShowVoxelModelingWizard(TarvikMainWindow& main)
{
    // Lives on the stack although it has a parent: exec returns only when the dialog has closed,
    // and the wizard is then destroyed here, which also removes it from the main window's
    // children.
    VoxelModelingWizard wizard(main);
    wizard.exec();
}

} // namespace tarvik
