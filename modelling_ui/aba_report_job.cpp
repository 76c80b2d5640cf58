/*
 * Pushes one job through the open window in a fixed order: plots, response, predictors and fits,
 * then the grid, then a map, optional uncertainty and a report for each fitted method. The steps
 * share the window's state, so a later one works on what the earlier ones left there. Settings
 * come from the parsed key map through value() and number(), and outcomes go to a JobLog. A failed
 * step is recorded and the run continues with the next. Between clicks the event loop is pumped,
 * which also lets a timer answer message boxes.
 */
#include "modelling_ui/aba_report_job.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>

#include <tuple>

#include "modelling_ui/aba_grid_metrics_page.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_plot_data_page.h"
#include "modelling_ui/aba_report.h"
#include "modelling_ui/aba_uncertainty_page.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Position of the uncertainty page in the window's rail; it has to follow the rail's order, since
// the page is selected by row number.
constexpr int kUncertaintyRow = 6;
// One hour: 60 * 60 * 1000 ms. After that the job stops waiting for a calculation and records
// whatever result exists.
constexpr qint64 kUncertaintyLimitMs = 3600000;

// Keeps the event loop running for `ms` milliseconds in short slices, so the
// window's own work and the message-box watcher go on while the job waits.
void wait(int ms)
{
    // Elapsed time includes the time spent in event handlers, so a slow handler uses up the wait
    // and can make it overrun.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The fallback applies only to a missing key. A key present with nothing after "=" yields an empty
// string, so "base=" does not become "ABA".
QString value(const QMap<QString, QString>& job, const char* key, const QString& fallback = QString())
{
    return job.contains(QLatin1String(key)) ? job.value(QLatin1String(key)) : fallback;
}

// A missing key gives the fallback, but text that is present and not an integer gives 0: without
// "folds" the result is 10, with "folds=ten" it is 0.
int number(const QMap<QString, QString>& job, const char* key, const char* fallback)
{
    bool ok = false;
    const int n = value(job, key, QString::fromLatin1(fallback)).toInt(&ok);
    return ok ? n : 0;
}

// Collects the report lines in memory and rewrites the whole result file at each recorded step, so
// the file on disk is complete up to the latest one.
class JobLog {
public:
    explicit JobLog(const QString& folder) : path_(QDir(folder).filePath(QStringLiteral("aba_report_job.txt"))) {}

    // One failure turns the closing RESULT line to FAIL for the rest of the job, because
    // allPassed_ is never set back. The RESULT line is rebuilt from the steps so far and is not
    // kept in lines_, so it appears once, at the end.
    void record(bool passed, const QString& text)
    {
        lines_ << (passed ? QStringLiteral("PASS ") : QStringLiteral("FAIL ")) + text;
        allPassed_ = allPassed_ && passed;
        QString content;
        for (const QString& line : lines_)
            content += line + QLatin1Char('\n');
        content += allPassed_ ? QStringLiteral("RESULT PASS\n") : QStringLiteral("RESULT FAIL\n");
        // QSaveFile replaces the old file only on commit(), so a reader sees either the previous
        // report or the new one, not half of one.
        QSaveFile file(path_);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(content.toUtf8());
            file.commit();
        }
    }
    // Only appends to memory; the line reaches the disk with the next record() call and has no
    // effect on the RESULT line.
    void info(const QString& text) { lines_ << QStringLiteral("INFO message: ") + text; }

private:
    QString path_;
    QStringList lines_;
    bool allPassed_ = true;
};

// Newlines become spaces so that a multi-line message stays on one line of the result file.
QString firstCharacters(const QString& text, int count)
{
    QString shown = text.left(count);
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return shown;
}

} // namespace

QMap<QString, QString> abaReadReportJob(const QString& path)
{
    QMap<QString, QString> job;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return job;
    for (const QString& raw : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        // Trimming also drops the carriage return of files with Windows line ends.
        const QString line = raw.trimmed();
        const int equals = line.indexOf(QLatin1Char('='));
        // indexOf gives -1 without "=" and 0 when the key is empty; both are skipped.
        if (equals < 1 || line.startsWith(QLatin1Char('#')))
            continue;
        // The split is at the first "=", so the value may contain more of them: "crs=a=b" gives
        // key "crs" and value "a=b".
        job.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return job;
}

void tarvikRunAbaReportJob(AbaModelingWindow& w, const QString& jobFile)
{
    const QMap<QString, QString> job = abaReadReportJob(jobFile);
    QString out = value(job, "out");
    if (out.isEmpty())
        out = tarvikAreaBasedModelingFolder(w.mainWindow, QString());
    // The folder must exist before the first record(), since QSaveFile does not create missing
    // directories.
    QDir().mkpath(out);
    JobLog log(out);

    // Message boxes the pages raise are noted and answered, so the job never
    // waits on a user.
    QTimer watcher;
    // A timer is used because it also fires inside the nested event loop of a modal box, where
    // this function itself is blocked. The log is captured by reference; the watcher is declared
    // after it and so is destroyed before it.
    QObject::connect(&watcher, &QTimer::timeout, &w, [&log] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible() || box->property("seenByJob").toBool())
                continue;
            // The mark keeps a box that is still open at the next tick, 250 ms later, from being
            // logged and answered twice.
            box->setProperty("seenByJob", true);
            log.info(firstCharacters(box->text(), 200));
            QPointer<QMessageBox> target(box);
            // The click waits for the next turn of the event loop, after the walk over the widgets
            // has ended. The box may be gone by then, hence the QPointer. Yes is preferred to Ok,
            // and a box with neither is rejected.
            QTimer::singleShot(0, box, [target] {
                if (!target)
                    return;
                if (QAbstractButton* yes = target->button(QMessageBox::Yes))
                    yes->click();
                else if (QAbstractButton* ok = target->button(QMessageBox::Ok))
                    ok->click();
                else
                    target->reject();
            });
        }
    });
    watcher.start(250);

    const QString plots = value(job, "plots");
    const bool loaded = abaLoadPlotTable(w, plots);
    log.record(loaded, QStringLiteral("plots table imported: %1 (%2 plots)")
                           .arg(QDir::toNativeSeparators(plots))
                           .arg(w.state->importedPlots->rows.size()));

    const QString response = value(job, "response");
    // The text must match in full and in case. When it does not, findText gives -1, which is
    // recorded as a failure and then leaves the combo without a selection.
    const int responseIndex = w.responseCombo->findText(response, Qt::MatchExactly | Qt::MatchCaseSensitive);
    log.record(responseIndex >= 0, QStringLiteral("response %1 chosen").arg(response));
    w.responseCombo->setCurrentIndex(responseIndex);
    wait(200);

    QStringList predictors;
    for (const QString& part : value(job, "predictors", QStringLiteral("zmean,zmax,zsd")).split(QLatin1Char(',')))
        if (!part.isEmpty())
            predictors << part;
    int matching = 0;
    for (int r = 0; r < w.predictorTable->rowCount(); ++r) {
        QTableWidgetItem* item = w.predictorTable->item(r, 0);
        if (!item)
            continue;
        // Names are compared with case. With the default list, three table rows have to match for
        // the step to pass.
        const bool match = predictors.contains(item->text().trimmed());
        matching += match ? 1 : 0;
        // Rows not named in the job are unchecked, so earlier choices in the window do not leak
        // into the fit. Disabled rows keep their state.
        if (item->flags().testFlag(Qt::ItemIsEnabled))
            item->setCheckState(match ? Qt::Checked : Qt::Unchecked);
    }
    log.record(matching == predictors.size(),
               QStringLiteral("predictors checked: ") + predictors.join(QStringLiteral(", ")));
    w.explorePage.computeButton->click();
    wait(300);

    const QStringList methods = value(job, "methods", QStringLiteral("OLS,RandomForest")).split(QLatin1Char(','));
    AbaFitPage& fit = w.fitPage;
    fit.crossValidationCombo->setCurrentIndex(fit.crossValidationCombo->findText(QStringLiteral("k-fold")));
    fit.foldsSpin->setValue(number(job, "folds", "10"));
    fit.forestTrees->setValue(number(job, "rf_trees", "500"));
    QStringList fitted;
    for (const QString& method : methods) {
        // Index 1 is taken for a name containing "Forest" in any case and index 0 for all others,
        // so the order of the combo's entries matters here.
        fit.algorithmCombo->setCurrentIndex(method.contains(QStringLiteral("Forest"), Qt::CaseInsensitive) ? 1 : 0);
        // The history must grow for the fit to count as passed; a report left in currentFit by an
        // earlier method would otherwise look like success.
        const std::size_t before = w.state->fitHistory->size();
        fit.fitButton->click();
        wait(300);
        const auto& report = w.state->currentFit;
        const bool ok = w.state->fitHistory->size() > before && report && report->model;
        log.record(ok, QStringLiteral("%1 fitted: %2 plots, R2 %3, CV R2 %4, CV RMSE %5")
                           .arg(fit.algorithmCombo->currentText())
                           .arg(report ? report->n : 0)
                           .arg(QString::number(report ? report->fit_stats.r2 : 0.0, 'f', 3),
                                QString::number(report ? report->cv_stats.r2 : 0.0, 'f', 3),
                                QString::number(report ? report->cv_stats.rmse : 0.0, 'f', 3)));
        // Stores the combo's own text, not the job's spelling, because the mapping models are
        // looked up by that text below.
        fitted << fit.algorithmCombo->currentText();
    }

    const QString grid = value(job, "grid");
    QStringList gridFiles;
    // Grid files are separated by ";", unlike the comma-separated predictors and methods, so a
    // path may contain a comma.
    for (const QString& part : grid.split(QLatin1Char(';')))
        if (!part.isEmpty())
            gridFiles << part;
    const bool gridLoaded = abaAddGridMetricFiles(w, gridFiles);
    log.record(gridLoaded, QStringLiteral("grid metrics imported: %1 (%2 cells)")
                               .arg(QDir::toNativeSeparators(grid))
                               .arg(w.state->gridMetrics->rows.size()));
    for (const auto& [combo, key, fallback] : {std::tuple{w.gridPage.xCombo, "x", "center_x"},
                                                std::tuple{w.gridPage.yCombo, "y", "center_y"}}) {
        const int index = combo->findText(value(job, key, QString::fromLatin1(fallback)),
                                          Qt::MatchExactly | Qt::MatchCaseSensitive);
        // A column name that is not found keeps the combo's present choice and writes no log line.
        if (index >= 0)
            combo->setCurrentIndex(index);
    }
    const QString crs = value(job, "crs");
    if (!crs.isEmpty()) {
        w.mapPage.crsText->setText(crs);
        w.mapPage.crsText->setToolTip(crs);
    }

    const QString base = value(job, "base", QStringLiteral("ABA"));
    const bool uncertainty = value(job, "uncertainty", QStringLiteral("1")) == QStringLiteral("1");
    for (const QString& method : fitted) {
        const bool forest = method.contains(QStringLiteral("Forest"), Qt::CaseInsensitive);
        const QString tag = forest ? QStringLiteral("RandomForest") : QStringLiteral("OLS");
        // Takes the first mapping entry that contains " - " followed by the method; the loop stops
        // once entry is set.
        int entry = -1;
        for (int i = 0; i < w.mappingModelCombo->count() && entry < 0; ++i)
            if (w.mappingModelCombo->itemText(i).contains(QStringLiteral(" - ") + method))
                entry = i;
        log.record(entry >= 0, method + QStringLiteral(" is the mapping model"));
        // Without a mapping model the map, uncertainty and report of this method are skipped,
        // while the remaining methods still run.
        if (entry < 0)
            continue;
        w.mappingModelCombo->setCurrentIndex(entry);
        wait(200);
        const QString map = QDir(out).filePath(base + QLatin1Char('_') + tag + QStringLiteral("_map.tif"));
        // An older map is deleted first, so that the existence test after the click shows that
        // this run wrote the file, for example "ABA_OLS_map.tif".
        QFile::remove(map);
        w.mapPage.outputPath->setText(map);
        w.mapPage.applyButton->click();
        wait(500);
        log.record(QFileInfo::exists(map), method + QStringLiteral(" map written: ") + QDir::toNativeSeparators(map));

        if (uncertainty) {
            AbaUncertaintyPage& u = w.uncertaintyPage;
            w.rail->setCurrentRow(kUncertaintyRow);
            wait(300);
            u.standSource->setCurrentIndex(0);
            u.methodCombo->setCurrentIndex(forest ? 1 : 0);
            u.replicates->setValue(number(job, "replicates", "100"));
            wait(300);
            QElapsedTimer clock;
            clock.start();
            abaCalculateUncertainty(w, false);
            // Events are pumped in slices of up to 50 ms until the running flag drops or the time
            // limit is reached.
            while (w.state->uncertaintyRunning && clock.elapsed() < kUncertaintyLimitMs)
                QApplication::processEvents(QEventLoop::AllEvents, 50);
            log.record(w.state->uncertaintyResult->has_value(),
                       method + QStringLiteral(" uncertainty (") + u.methodCombo->currentText() +
                           QStringLiteral("): ") + firstCharacters(u.statusLabel->text(), 160));
        }

        w.rail->setCurrentRow(w.rail->count() - 1);
        wait(800);
        const QString html = abaWriteReports(w, out, base + QLatin1Char('_') + tag + QStringLiteral("_report"), false);
        QString pdf = html;
        // The PDF is expected beside the HTML under the same name: chop(5) removes ".html", so
        // "ABA_OLS_report.html" becomes "ABA_OLS_report.pdf".
        if (pdf.endsWith(QStringLiteral(".html"))) {
            pdf.chop(5);
            pdf += QStringLiteral(".pdf");
        }
        log.record(!html.isEmpty() && QFileInfo::exists(html) && QFileInfo::exists(pdf),
                   method + QStringLiteral(" report written: ") + QDir::toNativeSeparators(html) +
                       QStringLiteral(" and .pdf"));
    }

    watcher.stop();
    QPointer<AbaModelingWindow> window(&w);
    // Closing is delayed so that this function returns first; the QPointer covers a window
    // destroyed within those 200 ms.
    QTimer::singleShot(200, &w, [window] {
        if (window)
            window->reject();
    });
}

} // namespace tarvik
