/*
 * Collects the figure labels that hold a pixmap and writes them as numbered PNG files, or grabs
 * the window's body as one image. The two functions that open a dialog only choose the destination
 * and pass it to their "To" counterparts, which write, log and report and can therefore run on a
 * path from elsewhere. A cancelled dialog gives an empty string, which ends the action with
 * nothing written.
 */
#include "modelling_ui/aba_figure_export.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPixmap>

#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_modeling_window.h"
#include "window/main_window.h"

namespace tarvik {

QList<AbaFigureLabel*> abaFiguresToExport(AbaModelingWindow& w, bool currentPageOnly)
{
    QList<AbaFigureLabel*> figures;
    // The figure label has no meta-object of its own, so the search runs
    // over every label and keeps the figure labels.
    for (QLabel* candidate : w.findChildren<QLabel*>()) {
        auto* label = dynamic_cast<AbaFigureLabel*>(candidate);
        // isVisibleTo() tells whether the label would show if the window itself were shown, so a
        // label on a closed tab or another page is left out even though it still holds its figure.
        if (!label || (currentPageOnly && !label->isVisibleTo(&w)))
            continue;
        if (!label->figure().isNull())
            figures << label;
    }
    return figures;
}

QString abaFigureExportName(int number)
{
    // The width of 2 is only a minimum: 7 gives "modeling_figure_07.png" and 123 gives
    // "modeling_figure_123.png".
    return QStringLiteral("modeling_figure_%1.png").arg(number, 2, 10, QLatin1Char('0'));
}

int abaExportModelingFiguresTo(AbaModelingWindow& w, bool currentPageOnly, const QString& folder)
{
    QDir().mkpath(folder);
    const QList<AbaFigureLabel*> figures = abaFiguresToExport(w, currentPageOnly);
    int number = 0;
    for (const AbaFigureLabel* label : figures)
        // A file that cannot be written still takes its number, so the names
        // of one export always count the figures shown.
        label->figure().save(QDir(folder).filePath(abaFigureExportName(++number)), "PNG");
    // The loop counts each label it meets, so zero here means that the list was empty. The folder
    // has already been created by then.
    if (number == 0) {
        QMessageBox::information(&w, QStringLiteral("Export figures"),
                                 QStringLiteral("No generated figures are available on the selected page yet."),
                                 QMessageBox::Ok);
        return 0;
    }
    const QString shown = QDir::toNativeSeparators(folder);
    w.mainWindow.appendLog(QStringLiteral("Modeling figures exported | count=%1 | folder=%2").arg(number).arg(shown));
    QMessageBox::information(&w, QStringLiteral("Export figures"),
                             QStringLiteral("Exported %1 PNG figure(s).\n\n%2").arg(number).arg(shown), QMessageBox::Ok);
    return number;
}

bool abaExportModelingPageTo(AbaModelingWindow& w, const QString& chosen)
{
    const QString path = abaPngFileName(chosen);
    // QPixmap::save() does not create missing folders, so the parent has to exist before the
    // write.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // grab() renders the body at its size on screen, so this image has screen resolution, while
    // the figure export writes the stored pixmaps at their own size.
    if (!w.body->grab().save(path, "PNG")) {
        QMessageBox::warning(&w, QStringLiteral("Export page"), QStringLiteral("Could not save the PNG image."),
                             QMessageBox::Ok);
        return false;
    }
    w.mainWindow.appendLog(QStringLiteral("Modeling page image exported: ") + QDir::toNativeSeparators(path));
    return true;
}

void abaExportModelingFigures(AbaModelingWindow& w, bool currentPageOnly)
{
    const QString start = tarvikAreaBasedModelingFolder(w.mainWindow, QStringLiteral("Figures"));
    const QString folder = QFileDialog::getExistingDirectory(
        &w, currentPageOnly ? QStringLiteral("Export current page figures") : QStringLiteral("Export all generated figures"),
        start, QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty())
        abaExportModelingFiguresTo(w, currentPageOnly, folder);
}

void abaExportModelingPage(AbaModelingWindow& w)
{
    const QString start = QDir(tarvikAreaBasedModelingFolder(w.mainWindow, QString())).filePath(QStringLiteral("modeling_page.png"));
    const QString chosen = QFileDialog::getSaveFileName(&w, QStringLiteral("Export current modeling page"), start,
                                                        QStringLiteral("PNG image (*.png)"));
    if (!chosen.isEmpty())
        abaExportModelingPageTo(w, chosen);
}

} // namespace tarvik
