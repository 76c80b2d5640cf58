#pragma once
// The voxel-based modelling wizard: five steps that collect the
// specification of a voxel-level model (observations and response, voxel
// source and size, metric families, algorithm and validation, output) and
// save it as a JSON file. It fits nothing; the file is its only product.
// Modal, GUI thread only.

#include <QDialog>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace tarvik {

class QtSceneModel;
class TarvikMainWindow;

// The "Voxel source" entries: the compute entry, then every voxel layer that
// holds a box or whose name says "voxel" (text and source path).
QList<QPair<QString, QString>> abaVoxelSourceEntries(const QtSceneModel& scene);

// "Step <r + 1> of <count>  |  <title>" for the list entry text "NN  title".
QString abaVoxelWizardStepLabel(int row, int count, const QString& entryText);

class VoxelModelingWizard : public QDialog {
public:
    explicit VoxelModelingWizard(TarvikMainWindow& mainWindow);
    ~VoxelModelingWizard() override;

    QListWidget* steps = nullptr;
    QStackedWidget* pages = nullptr;
    QLabel* stepLabel = nullptr;
    QPushButton* backButton = nullptr;
    QPushButton* continueButton = nullptr; // "ContinueButton"
    QLineEdit* observations = nullptr;
    QLineEdit* responseColumn = nullptr;
    QLineEdit* responseUnits = nullptr;
    QComboBox* voxelSource = nullptr;
    QLineEdit* voxelSize = nullptr;
    QLineEdit* neighborhood = nullptr;
    QPlainTextEdit* metricFamilies = nullptr;
    QCheckBox* reuseCheck = nullptr;
    QComboBox* algorithm = nullptr;
    QComboBox* validation = nullptr;
    QLineEdit* output = nullptr;
    QCheckBox* display3d = nullptr;

    // The footer for list row `row`.
    void showStep(int row);
    // The specification the fields describe now.
    QJsonObject specification() const;
    // Checks the required fields (a warning and step 01 when missing), then
    // writes the specification to `path`; true when the file was written.
    bool saveSpecificationTo(const QString& path);
    // The same with the save dialog; a cancelled dialog writes nothing.
    bool saveSpecification();

private:
    QVBoxLayout* addStep(const QString& title, const QString& description);
    bool requiredFieldsFilled();
};

// Builds the wizard over the main window and runs it modally.
void tarvikShowVoxelModelingWizard(TarvikMainWindow& window);

} // namespace tarvik
