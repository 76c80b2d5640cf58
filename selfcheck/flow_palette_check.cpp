/*
 * Reads the item texts out of the editor's palette list, compares them with a fixed list of names
 * and writes the outcome as text. The three steps are chained by the run function: only the first
 * touches widgets, the second works on plain strings, and the last writes the file. An editor that
 * is null or has no palette yields no entries, which travels on as a failed verdict.
 */
#include "selfcheck/flow_palette_check.h"

#include <QDir>
#include <QFileInfo>
#include <QListWidget>

#include <string>

#include "editor/flow_editor.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "window/main_window.h"

namespace tarvik {

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const QStringList& tarvikFlowPaletteExcludedNames()
{
    static const QStringList names = {
        QStringLiteral("Ground classification"),
        QStringLiteral("Vegetation classification"),
        QStringLiteral("Tree segmentation"),
        QStringLiteral("Tree structural analysis"),
        QStringLiteral("AlphaShape3D crowns"),
        QStringLiteral("AdTree reconstruction"),
        QStringLiteral("AdQSM reconstruction"),
        QStringLiteral("Forest structural metrics"),
        QStringLiteral("Time-series change detection"),
        QStringLiteral("Species classification"),
        QStringLiteral("Crown competition"),
        QStringLiteral("Occlusion analysis"),
        QStringLiteral("Stem taper profile"),
        QStringLiteral("Tree health"),
        QStringLiteral("Road detection"),
        QStringLiteral("Plugin Tool"),
        QStringLiteral("Export products"),
        QStringLiteral("Task"),
        QStringLiteral("Reusable input \u2014 Polygon/Vector"),
    };
    return names;
}

QStringList tarvikFlowPaletteEntries(const QWidget* editor)
{
    QStringList entries;
    if (!editor)
        return entries;
    // The search goes down through all levels; the marker item tells the palette from other lists
    // below the editor.
    for (const QListWidget* list : editor->findChildren<QListWidget*>()) {
        if (list->findItems(QStringLiteral("Input LAS/LAZ"), Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty())
            continue;
        // Every row is taken, hidden ones and duplicates included.
        for (int i = 0; i < list->count(); ++i)
            entries << list->item(i)->text();
        break;
    }
    return entries;
}

QString tarvikFlowPaletteReport(const QStringList& entries, bool& passed)
{
    QStringList listed;
    for (const QString& entry : entries)
        if (tarvikFlowPaletteExcludedNames().contains(entry))
            listed << entry;
    // Without the first condition a missing palette would pass, since an empty list holds no
    // excluded name.
    passed = !entries.isEmpty() && listed.isEmpty();

    QString text = QStringLiteral("TarvikFlow tools shown (%1):\n").arg(entries.size());
    for (const QString& entry : entries)
        text += QStringLiteral("  ") + entry + QLatin1Char('\n');
    text += QStringLiteral("Not airborne but listed: %1\n")
                .arg(listed.isEmpty() ? QStringLiteral("none") : listed.join(QStringLiteral(", ")));
    text += QStringLiteral("TARVIKFLOW PALETTE CHECK RESULT: %1\n").arg(passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    return text;
}

bool tarvikRunFlowPaletteCheck(TarvikMainWindow& window, const QString& resultFile)
{
    bool passed = false;
    const QString text = tarvikFlowPaletteReport(tarvikFlowPaletteEntries(window.workflowEditor), passed);

    // The verdict file is what the check is run for: one that cannot be
    // written fails it.
    std::string error;
    const QString folder = QFileInfo(resultFile).absolutePath();
    // mkpath also succeeds for a folder that exists; when it fails, `error` stays empty and the
    // log line carries no reason.
    const bool saved = QDir().mkpath(folder) && write_file_atomically(tarvikFsPath(resultFile), text.toStdString(), &error);
    if (!saved)
        write_log_line("ERROR", "The TarvikFlow palette check could not write " + resultFile.toStdString() +
                                    (error.empty() ? std::string() : ": " + error));
    return passed && saved;
}

} // namespace tarvik
