/*
 * Hands one job to the modelling window through an environment variable and judges the outcome
 * from a text file on disk. The job file is read twice, for the project before the modelling
 * window opens and for the output folder afterwards. The modelling command between them has to
 * block until the job has ended, or the result would be read too early.
 */
#include "desktop/aba_report_job_mode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "app/project_file.h"
#include "modelling_ui/aba_modeling_window.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

QString readJobText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace

QString tarvikAbaJobModeValue(const QString& jobText, const QString& key)
{
    QString value;
    // No early exit, so a later line replaces an earlier value: "out=a" followed by a bare "out="
    // gives an empty value.
    for (const QString& piece : jobText.split(QLatin1Char('\n'))) {
        const QString line = piece.trimmed();
        if (line.startsWith(key))
            value = line.mid(key.size()).trimmed();
    }
    return value;
}

bool tarvikRunAbaReportJobMode(TarvikMainWindow& window, const QString& jobFile)
{
    const QString job = QFileInfo(jobFile).absoluteFilePath();
    // Set before the modelling window opens, because that window looks for it then.
    qputenv("TARVIK_ABA_REPORT_JOB", QFile::encodeName(job));

    const QString project = tarvikAbaJobModeValue(readJobText(job), QStringLiteral("project="));
    window.show();
    if (!project.isEmpty()) {
        QString file, folder, name, error;
        if (tarvikResolveProjectFile(project, file, folder, name, error))
            window.openProject(folder, file, name);
    }

    // The modelling window starts the job itself when it finds the variable,
    // and the job closes it after its last step.
    window.runWindowCommand(QStringLiteral("showAreaBasedInventoryTool"), QString());

    QString out = tarvikAbaJobModeValue(readJobText(job), QStringLiteral("out="));
    if (out.isEmpty())
        out = tarvikAreaBasedModelingFolder(window, QString());
    QFile result(QDir(out).filePath(QStringLiteral("aba_report_job.txt")));
    // A result file that cannot be opened counts as a failed job.
    if (!result.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    return QString::fromUtf8(result.readAll()).contains(QStringLiteral("RESULT PASS"));
}

} // namespace tarvik
