#pragma once
// The checklist of input files of a tool run: which of the loaded source
// files the run processes. Dialogs create it with the sources' paths, may add
// more, and read the checked paths when the run starts.

#include <QGroupBox>
#include <QList>
#include <QString>
#include <QStringList>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace tarvik {

// When two paths name the same file: the canonical path (the absolute path
// for a file that does not exist), cleaned. Letter case counts on file
// systems where it does (Linux); it is folded only on Windows and macOS.
QString tarvikPathKey(const QString& path);

class ProcessingFiles : public QGroupBox {
public:
    ProcessingFiles(QWidget* parent, const QStringList& files);

    // Adds paths not yet listed (checked); a path already listed is checked again.
    void addFiles(const QStringList& files);
    // The absolute paths of the checked items, in list order.
    QList<QString> checkedFiles() const;
    void updateSummary();
    void selectAll();
    void selectNone();
    void onItemChanged(QListWidgetItem* item);

    QLabel* summaryLabel() const { return summary_; }
    QListWidget* fileList() const { return list_; }
    QPushButton* selectAllButton() const { return selectAll_; }
    QPushButton* selectNoneButton() const { return selectNone_; }

private:
    void setAllChecked(bool on);

    QLabel* summary_ = nullptr;
    QListWidget* list_ = nullptr;
    QPushButton* selectAll_ = nullptr;
    QPushButton* selectNone_ = nullptr;
};

} // namespace tarvik
