#pragma once
// Opens the modelling window from the main window and runs `checks` on it
// from a timer inside the opening call's local loop; the window is closed
// afterwards unless the checks closed it.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <vector>

#include "modelling_ui/aba_modeling_window.h"
#include "window/main_window.h"

namespace tarvik::test {

inline void openModelingWindowAndRun(TarvikMainWindow& main, const std::function<void(AbaModelingWindow&)>& checks)
{
    bool ran = false;
    QTimer::singleShot(0, &main, [&] {
        auto* window = dynamic_cast<AbaModelingWindow*>(main.modelingWindow.data());
        ASSERT_NE(window, nullptr);
        ran = true;
        checks(*window);
        if (main.modelingWindow)
            main.modelingWindow->reject();
    });
    main.runWindowCommand(QStringLiteral("showAreaBasedInventoryTool"), QString());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(main.modelingWindow.isNull());
}

// Writes a comma-separated table: the header line, then one line per row.
inline void writeCsv(const QString& path, const QStringList& header, const std::vector<QStringList>& rows)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write((header.join(QLatin1Char(',')) + QLatin1Char('\n')).toUtf8());
    for (const QStringList& row : rows)
        file.write((row.join(QLatin1Char(',')) + QLatin1Char('\n')).toUtf8());
}

// Opens the window, imports the plots table and chooses the response before
// the checks run.
inline void openModelingWindowWithPlots(TarvikMainWindow& main, const QString& path, const QString& response,
                                        const std::function<void(AbaModelingWindow&)>& checks)
{
    tarvikInstallModelingWindow(main);
    openModelingWindowAndRun(main, [&](AbaModelingWindow& w) {
        ASSERT_TRUE(abaLoadPlotTable(w, path));
        w.responseCombo->setCurrentText(response);
        checks(w);
    });
}

} // namespace tarvik::test
