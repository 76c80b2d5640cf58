// Frame-rate steps of the checks: verdicts on a graphics card, measurements
// with the renderer's name on a renderer that draws on the processor.

#include <gtest/gtest.h>

#include <QFile>

#include "selfcheck/support/check_renderer.h"
#include "selfcheck/support/check_result_log.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

// The same steps are recorded twice, under a graphics card's name and under that of llvmpipe,
// Mesa's software renderer. Only the name handed to FrameRateSteps decides whether a missed goal
// becomes FAIL or INFO.
TEST(CheckRenderer, AMissedGoalIsAFailureOnHardwareAndAMeasurementOnSoftware)
{
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.path().string());
    {
        CheckResultLog log(folder, QStringLiteral("hardware.txt"));
        FrameRateSteps steps(log, QStringLiteral("NVIDIA GeForce RTX 3060/PCIe/SSE2"));
        // The first argument says whether the goal was met; the text goes into the log line
        // unchanged, and the numbers in it are not evaluated here.
        steps.record(true, QStringLiteral("orbiting stays smooth (31.0 frames a second, at least 20)"));
        steps.record(false, QStringLiteral("panning stays smooth (4.2 frames a second, at least 20)"));
        // One missed goal is enough to fail the whole log, although the step before it passed.
        EXPECT_FALSE(log.passed());
        EXPECT_EQ(log.lines(), (QStringList{"PASS orbiting stays smooth (31.0 frames a second, at least 20)",
                                            "FAIL panning stays smooth (4.2 frames a second, at least 20)"}));
    }
    CheckResultLog log(folder, QStringLiteral("software.txt"));
    FrameRateSteps steps(log, QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)"));
    steps.record(true, QStringLiteral("orbiting stays smooth (31.0 frames a second, at least 20)"));
    steps.record(false, QStringLiteral("panning stays smooth (4.2 frames a second, at least 20)"));
    steps.record(false, QStringLiteral("zooming stays smooth (1.9 frames a second, at least 20)"));
    EXPECT_TRUE(log.passed());
    // Three steps make four lines, because the notice about the renderer is added before the first
    // missed goal. The assertion protects the at() calls below.
    ASSERT_EQ(log.lines().size(), 4);
    EXPECT_EQ(log.lines().at(0), QStringLiteral("PASS orbiting stays smooth (31.0 frames a second, at least 20)"));
    // Said once, before the first measurement it concerns.
    EXPECT_TRUE(log.lines().at(1).startsWith(
        QLatin1String("INFO the 3D view draws with the software renderer llvmpipe (LLVM 15.0.6, 256 bits)")));
    EXPECT_EQ(log.lines().at(2), QStringLiteral("INFO panning stays smooth (4.2 frames a second, at least 20) [below "
                                                "the goal on the software renderer llvmpipe (LLVM 15.0.6, 256 bits)]"));
    // The second missed goal follows the first directly, without another notice in between.
    EXPECT_TRUE(log.lines().at(3).startsWith(QLatin1String("INFO zooming stays smooth (1.9 frames")));
    // The log object is still alive here, so the result line must be in the file before the log is
    // destroyed.
    QFile file(log.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().endsWith("\nRESULT PASS\n"));
}

} // namespace
} // namespace tarvik
