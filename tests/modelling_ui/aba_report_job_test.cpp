// The unattended modelling report job: the job file's reading rules, and a
// whole job (a fit, its map, uncertainty and report) run against the
// window on a small fixture, ending in "RESULT PASS".

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>

#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_report_job.h"
#include "open_window.h"
#include "report/report_pdf.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

void writeText(const QString& path, const QString& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

TEST(AbaReportJob, ReadsKeysByItsRules)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("job.txt"));
    writeText(path, QStringLiteral("# comment=1\n  response = vol \n=orphan\nfolds=5\nfolds=3\nnot a key\nout=/x=y\n"));
    const QMap<QString, QString> job = abaReadReportJob(path);
    EXPECT_EQ(job.value(QStringLiteral("response")), QStringLiteral("vol"));
    EXPECT_EQ(job.value(QStringLiteral("folds")), QStringLiteral("3"));
    EXPECT_EQ(job.value(QStringLiteral("out")), QStringLiteral("/x=y"));
    EXPECT_EQ(job.size(), 3);
    EXPECT_TRUE(abaReadReportJob(dir.filePath(QStringLiteral("missing.txt"))).isEmpty());
}

TEST(AbaReportJob, RunsTheWholeWorkflowUnattended)
{
    QTemporaryDir dir;
    // Twelve plots on which volume follows zmean, zmax and zsd, and a 6 × 5 grid.
    QString plots = QStringLiteral("plot,zmean,zmax,zsd,volume\n");
    for (int i = 0; i < 12; ++i) {
        const double zmean = 5.0 + i, zmax = 12.0 + 1.5 * i + (i % 3), zsd = 2.0 + 0.3 * (i % 4);
        plots += QStringLiteral("P%1,%2,%3,%4,%5\n")
                     .arg(i)
                     .arg(zmean)
                     .arg(zmax)
                     .arg(zsd)
                     .arg(3.0 + 2.0 * zmean + 0.5 * zmax - zsd + 0.3 * std::sin(i));
    }
    writeText(dir.filePath(QStringLiteral("plots.csv")), plots);
    QString grid = QStringLiteral("center_x,center_y,zmean,zmax,zsd\n");
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 6; ++c)
            grid += QStringLiteral("%1,%2,%3,%4,%5\n")
                        .arg(500005 + 10 * c)
                        .arg(4000005 + 10 * r)
                        .arg(6.0 + c + 0.5 * r)
                        .arg(14.0 + 1.5 * c + r)
                        .arg(2.2 + 0.1 * r);
    writeText(dir.filePath(QStringLiteral("grid.csv")), grid);
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString jobFile = dir.filePath(QStringLiteral("job.txt"));
    writeText(jobFile, QStringLiteral("plots=%1\nresponse=volume\nmethods=RandomForest\nfolds=3\nrf_trees=40\n"
                                      "grid=%2\ncrs=EPSG:32617\nreplicates=20\nout=%3\n")
                           .arg(dir.filePath(QStringLiteral("plots.csv")), dir.filePath(QStringLiteral("grid.csv")), out));

    TarvikMainWindow main;
    main.projectFolderPath = dir.path();
    tarvikInstallModelingWindow(main);
    ASSERT_TRUE(static_cast<bool>(main.abaReportJobHook));
    qputenv("TARVIK_ABA_REPORT_JOB", jobFile.toUtf8());
    main.runWindowCommand(QStringLiteral("showAreaBasedInventoryTool"), QString());
    qunsetenv("TARVIK_ABA_REPORT_JOB");
    EXPECT_TRUE(main.modelingWindow.isNull()); // the job closed the window

    QFile result(QDir(out).filePath(QStringLiteral("aba_report_job.txt")));
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(result.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const bool browser = !find_report_browser().empty();
    int passes = 0;
    for (const QString& line : lines) {
        if (line.startsWith(QStringLiteral("PASS ")))
            ++passes;
        else if (line.startsWith(QStringLiteral("FAIL ")))
            EXPECT_TRUE(!browser && line.contains(QStringLiteral(" report written: "))) << line.toStdString();
    }
    // Plots, response, predictors, the fit, grid, mapping model, map,
    // bootstrap uncertainty and (with a browser) the report. One method keeps
    // the run short: each report embeds and prints full-resolution figures.
    EXPECT_EQ(passes, browser ? 9 : 8) << lines.join(QLatin1Char('\n')).toStdString();
    if (browser) {
        EXPECT_EQ(lines.last(), QStringLiteral("RESULT PASS"));
        EXPECT_TRUE(QFile::exists(QDir(out).filePath(QStringLiteral("ABA_RandomForest_report.pdf"))));
    }
    EXPECT_TRUE(QFile::exists(QDir(out).filePath(QStringLiteral("ABA_RandomForest_map.tif"))));
}

} // namespace
} // namespace tarvik
