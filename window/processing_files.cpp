/*
 * Shows a checkable list of input files and reports which are ticked. Paths enter through
 * addFiles, which compares them by tarvikPathKey so that one file gets one row, and leave through
 * checkedFiles as the absolute paths stored in the items. The list widget itself holds the state;
 * the summary label is recounted from it after each change.
 */
#include "window/processing_files.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarvik {

QString tarvikPathKey(const QString& path)
{
    const QFileInfo info(path);
    // Resolves symbolic links and dot segments, so a link and its target share a key. It is empty
    // for a file that doesn't exist, hence the absolute path as fallback.
    QString key = info.canonicalFilePath();
    if (key.isEmpty())
        key = info.absoluteFilePath();
    key = QDir::cleanPath(key);
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    key = key.toCaseFolded();
#endif
    return key;
}

ProcessingFiles::ProcessingFiles(QWidget* parent, const QStringList& files)
    : QGroupBox(QStringLiteral("Processing input files"), parent)
{
    setObjectName(QStringLiteral("ProcessingFiles"));
    auto* layout = new QVBoxLayout(this);
    summary_ = new QLabel(this);
    layout->addWidget(summary_);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("ProcessingFileChecklist"));
    // Rows can't be highlighted, which leaves the tick as the one sign of what is chosen.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setMinimumHeight(72);
    list_->setMaximumHeight(130);
    layout->addWidget(list_);

    auto* buttons = new QHBoxLayout;
    selectAll_ = new QPushButton(QStringLiteral("Select all"), this);
    selectNone_ = new QPushButton(QStringLiteral("Select none"), this);
    buttons->addWidget(selectAll_);
    buttons->addWidget(selectNone_);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    connect(selectAll_, &QPushButton::clicked, this, [this] { selectAll(); });
    connect(selectNone_, &QPushButton::clicked, this, [this] { selectNone(); });
    connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) { onItemChanged(item); });

    addFiles(files);
}

void ProcessingFiles::addFiles(const QStringList& files)
{
    // Keys are computed afresh from the stored paths on each call, so they reflect the file system
    // as it is now.
    QHash<QString, int> rows;
    for (int row = 0; row < list_->count(); ++row)
        rows.insert(tarvikPathKey(list_->item(row)->data(Qt::UserRole).toString()), row);

    // Setting up an item would otherwise emit itemChanged several times per file. The summary is
    // updated once at the end instead, and the earlier blocking state is put back rather than
    // simply cleared.
    const bool wasBlocked = list_->blockSignals(true);
    for (const QString& path : files) {
        const QString key = tarvikPathKey(path);
        const auto found = rows.constFind(key);
        if (found != rows.constEnd()) {
            list_->item(found.value())->setCheckState(Qt::Checked);
            continue;
        }
        const QFileInfo info(path);
        const QString absolute = info.absoluteFilePath();
        // Constructing the item with the list as parent appends it. The row shows just the file
        // name, so "../data/a.las" reads "a.las", and the tooltip tells apart equal names from
        // different folders.
        auto* item = new QListWidgetItem(info.fileName(), list_);
        item->setData(Qt::UserRole, absolute);
        item->setToolTip(absolute);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
        // Recording the new row also catches repeats within the same call: adding one path twice
        // gives one row.
        rows.insert(key, list_->count() - 1);
    }
    list_->blockSignals(wasBlocked);
    updateSummary();
}

QList<QString> ProcessingFiles::checkedFiles() const
{
    QList<QString> checked;
    for (int row = 0; row < list_->count(); ++row) {
        const QListWidgetItem* item = list_->item(row);
        if (item->checkState() == Qt::Checked)
            checked.append(item->data(Qt::UserRole).toString());
    }
    return checked;
}

void ProcessingFiles::updateSummary()
{
    int checked = 0;
    for (int row = 0; row < list_->count(); ++row)
        checked += list_->item(row)->checkState() == Qt::Checked ? 1 : 0;
    summary_->setText(QStringLiteral("%1 of %2 files checked. Only checked files will be processed.")
                          .arg(checked)
                          .arg(list_->count()));
}

void ProcessingFiles::setAllChecked(bool on)
{
    // Signals are not blocked here, so each item whose tick changes reaches onItemChanged, which
    // refreshes the summary; no separate update is needed.
    for (int row = 0; row < list_->count(); ++row)
        list_->item(row)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

void ProcessingFiles::selectAll()
{
    setAllChecked(true);
}

void ProcessingFiles::selectNone()
{
    setAllChecked(false);
}

void ProcessingFiles::onItemChanged(QListWidgetItem* item)
{
    (void)item;
    // Recounts the whole list instead of adjusting a counter, so it doesn't matter which item
    // changed or how.
    updateSummary();
}

} // namespace tarvik
