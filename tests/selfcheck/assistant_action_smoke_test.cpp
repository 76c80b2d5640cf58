// The TarvikAI action smoke test on the offscreen platform: it passes on a
// freshly built window and leaves the editor and the status as it says; a
// window without what a step needs fails at that step with its reason; and the
// picture and tone helpers the steps use, at their limits.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QTreeWidget>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "assistant/assistant_chat.h"
#include "desktop/desktop_startup.h"
#include "editor/flow_editor.h"
#include "runtime/log.h"
#include "selfcheck/assistant_action_smoke_test.h"
#include "selfcheck/smoke_tests.h"
#include "support/test_support.h"
#include "window/assistant_window.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Runs the assistant smoke test against real windows, then tries helpers that its steps rely on
// with small inputs. The success case goes through both entries, one that takes a window builder
// and returns an exit code and one that takes a window and fills an error text; the failure cases
// use the second. Log checks work by position: the log size is taken before a run, and only text
// written after that point is searched or shown. The remaining tests work on a chat layout, small
// pictures and a generated tone, without a main window.
std::string logTail(std::uintmax_t from)
{
    return test::read_text_file(logs_directory() / "Tarvik.log").substr(from);
}

// Marks where new log text will start. A log that does not exist yet counts as 0, so the tail is
// then the whole file. The mark holds only while the log grows: substr throws std::out_of_range if
// the file has become shorter than that.
std::uintmax_t logSize()
{
    const fs::path path = logs_directory() / "Tarvik.log";
    return fs::exists(path) ? fs::file_size(path) : 0;
}

TEST(TarvikAIActionSmokeTest, PassesOnAFreshWindowAndLeavesTheDefaultTemplateWithoutCatalog)
{
    const std::uintmax_t start = logSize();
    EXPECT_EQ(tarvikTarvikAIActionSmokeTest(tarvikBuildMainWindow), 0) << logTail(start);
    EXPECT_NE(logTail(start).find("[INFO] TarvikAI generic action bridge smoke test passed"), std::string::npos)
        << logTail(start);

    // The entry above hands back only an exit code, so a second window is built here whose state
    // can be examined after the run.
    std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
    // Filled beforehand, so the empty text below proves that a passing run clears it.
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(tarvikRunTarvikAIActionSmokeTest(*window, error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    ASSERT_NE(window->workflowEditor, nullptr);
    EXPECT_FALSE(window->workflowEditor->runWithCatalog());
    EXPECT_EQ(window->assistantPanel->statusLabel->text(), QStringLiteral("Not connected"));
    // The default template, as the editor loads it on its own.
    const WorkflowGraph after = window->workflowEditor->graph;
    // Replaces the editor's graph, which is why the graph left by the run was copied first.
    window->workflowEditor->loadDefaultTemplate();
    EXPECT_EQ(after.nodes.size(), window->workflowEditor->graph.nodes.size());
    EXPECT_EQ(after.links.size(), window->workflowEditor->graph.links.size());
}

TEST(TarvikAIActionSmokeTest, AWindowWithoutWhatAStepNeedsFailsAtThatStepWithItsReason)
{
    struct Case {
        const char* what;
        std::function<void(TarvikMainWindow&)> breakWindow;
        const char* error;
    };
    const Case cases[] = {
        {"no export button",
         [](TarvikMainWindow& w) { delete w.assistantPanel->findChild<QPushButton*>(QStringLiteral("TarvikAIExportChat")); },
         "Export chat control is missing"},
        {"no status label",
         [](TarvikMainWindow& w) {
             delete w.assistantPanel->statusLabel;
             // Nulled after the delete, so the step meets a null pointer and not a dangling one.
             w.assistantPanel->statusLabel = nullptr;
         },
         "Connected status is not green"},
        {"no workflow editor",
         [](TarvikMainWindow& w) {
             delete w.workflowEditor;
             w.workflowEditor = nullptr;
         },
         "TarvikAI CHM pipeline could not be configured"},
        {"a Layers tree of single selection",
         [](TarvikMainWindow& w) { w.layerTree->setSelectionMode(QAbstractItemView::SingleSelection); },
         "The Layers tree does not allow selecting several layers at once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new window for each case, because the damage done by breakWindow is not undone.
        std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
        c.breakWindow(*window);
        QString error;
        EXPECT_FALSE(tarvikRunTarvikAIActionSmokeTest(*window, error));
        // The exact text shows that the run stopped at the intended step and not at some other
        // one.
        EXPECT_EQ(error, QString::fromUtf8(c.error));
    }

    // Every step has a reason of its own, so a failure names one step.
    const auto& steps = tarvikAIActionSmokeSteps();
    // Adding or removing a step means changing this number. The loops below then compare each pair
    // once, by text and not by pointer.
    EXPECT_EQ(steps.size(), 50u);
    for (std::size_t i = 0; i < steps.size(); ++i)
        for (std::size_t j = i + 1; j < steps.size(); ++j)
            EXPECT_STRNE(steps[i].error, steps[j].error);

}

TEST(TarvikAIActionSmokeTest, NewestBubbleSkipsTheThinkingRowAndRowsWithoutLabels)
{
    QWidget chat;
    auto* layout = new QVBoxLayout(&chat);
    auto* thinking = new QWidget(&chat);
    new QLabel(QStringLiteral("Thinking..."), thinking);
    layout->addWidget(thinking);
    layout->addStretch(1);
    // Only the thinking row and the stretch exist so far, so its "Thinking..." label must not be
    // returned.
    EXPECT_EQ(tarvikAINewestBubbleText(*layout, thinking), QString());

    auto addRow = [&](const QString& text) {
        auto* row = new QWidget(&chat);
        if (!text.isEmpty()) {
            auto* column = new QWidget(row);
            // The label sits one level below the row, and the time label follows it, so the search
            // has to look into nested widgets and pick the text, not "12:00".
            new QLabel(text, column);
            new QLabel(QStringLiteral("12:00"), column);
        }
        // The stretch counts as a layout item, so count() - 2 is the index of the thinking row and
        // the new row lands just before it. "older" goes in at 0 with two items present, "newest"
        // at 1 with three.
        layout->insertWidget(layout->count() - 2, row);
    };
    addRow(QStringLiteral("older"));
    addRow(QStringLiteral("newest"));
    EXPECT_EQ(tarvikAINewestBubbleText(*layout, thinking), QStringLiteral("newest"));
    addRow(QString()); // a row without a label
    EXPECT_EQ(tarvikAINewestBubbleText(*layout, thinking), QStringLiteral("newest"));
    // With the last argument true, the search does not fall back to an older row: the newest row
    // has no label, so the result is empty.
    EXPECT_EQ(tarvikAINewestBubbleText(*layout, thinking, true), QString());
}

TEST(TarvikAIActionSmokeTest, VoiceNoteColourLimitsAreInclusive)
{
    // 100 pixels: `dark` of the dark band, `message` of the message colour,
    // the rest white.
    auto picture = [](int dark, int message) {
        QImage image(10, 10, QImage::Format_RGB32);
        image.fill(Qt::white);
        // Fills row by row, so pixel 12 is at x 2, y 1. The two counts together must not exceed
        // 100. Both colours are shifted to the edge of their tolerance, 10 and 14, one channel up
        // and another down.
        for (int i = 0; i < dark; ++i)
            image.setPixelColor(i % 10, i / 10, QColor(32 + 10, 35 - 10, 39));
        for (int i = dark; i < dark + message; ++i)
            image.setPixelColor(i % 10, i / 10, QColor(36 - 14, 90 + 14, 131));
        return image;
    };
    struct Case {
        int dark, message;
        bool withoutBand, inColour;
    };
    const Case cases[] = {
        {5, 50, true, true},   // exactly 5 % dark, exactly half in colour
        {6, 50, false, true},  // one dark pixel too many
        {0, 49, true, false},  // one coloured pixel short
        {0, 100, true, true},
    };
    for (const Case& c : cases) {
        // The raw counts are checked before the verdicts, so a failure tells a colour match gone
        // wrong from a limit gone wrong. White pixels count in the total of 100 but in neither
        // colour.
        const VoiceNoteColourCounts counts = tarvikCountVoiceNoteColours(picture(c.dark, c.message));
        EXPECT_EQ(counts.pixels, 100);
        EXPECT_EQ(counts.darkBand, c.dark);
        EXPECT_EQ(counts.messageColour, c.message);
        EXPECT_EQ(tarvikVoiceNoteWithoutDarkBand(counts), c.withoutBand) << c.dark << " " << c.message;
        EXPECT_EQ(tarvikVoiceNoteInMessageColour(counts), c.inColour) << c.dark << " " << c.message;
    }
    // Just outside the tolerances counts as neither.
    QImage outside(1, 1, QImage::Format_RGB32);
    // Only red is off, by 11 where 10 is allowed, so a single channel is enough to rule a pixel
    // out.
    outside.setPixelColor(0, 0, QColor(32 + 11, 35, 39));
    EXPECT_EQ(tarvikCountVoiceNoteColours(outside).darkBand, 0);
    outside.setPixelColor(0, 0, QColor(36, 90 + 15, 131));
    EXPECT_EQ(tarvikCountVoiceNoteColours(outside).messageColour, 0);
}

TEST(TarvikAIActionSmokeTest, TestToneIsOneSecondOf440HzWithinItsAmplitude)
{
    const QByteArray pcm = tarvikAIActionTestTone();
    // 16000 samples of two bytes each. Asserted, because the loop below reads that many bytes
    // without checking again.
    ASSERT_EQ(pcm.size(), 32000);
    int peak = 0;
    int crossings = 0;
    std::int16_t previous = 0;
    for (int i = 0; i < 16000; ++i) {
        std::int16_t sample = 0;
        // Copied bytewise, since a byte array gives no promise that its data may be read as 16-bit
        // integers in place.
        std::memcpy(&sample, pcm.constData() + 2 * i, 2);
        if (i == 0)
            EXPECT_EQ(sample, 0);
        // Sample 300 lies 300 * 440 / 16000 = 8.25 periods in, a quarter past a whole period,
        // where a sine peaks.
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
        // Counts upward crossings only, one per period; the start at 0 has no earlier sample and
        // is not counted.
        crossings += (i > 0 && previous < 0 && sample >= 0) ? 1 : 0;
        previous = sample;
    }
    // The crest at sample 300 falls exactly on the amplitude.
    EXPECT_EQ(peak, 12000);
    // For a sine rising from 0, the 440th crossing would fall on sample 16000, just past the end,
    // so 439 is a correct count too.
    EXPECT_NEAR(crossings, 440, 1);
}

} // namespace
} // namespace tarvik
