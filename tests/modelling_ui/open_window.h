#pragma once
// Opens the modelling window from the main window and runs `checks` on it
// from a timer inside the opening call's local loop; the window is closed
// afterwards unless the checks closed it.

#include <gtest/gtest.h>

#include <QTimer>

#include <functional>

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

} // namespace tarvik::test
