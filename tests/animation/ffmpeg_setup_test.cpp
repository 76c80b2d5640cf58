// Getting FFmpeg: the question and its "do not ask again", a chosen program
// that must run as FFmpeg before it is remembered.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include "animation/ffmpeg_setup.h"
#include "runtime/log.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Drives the FFmpeg question and the choice of a program, with a finder that reports nothing in
// place of a real search. The two dialog tests share one stored flag that turns the question off;
// each puts it in the state it needs first and removes it at the end. `settings()` opens the same
// store on each call, so a test can read back what the dialog wrote.
QSettings settings()
{
    return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
}

// An empty path means that no FFmpeg was found, so the question is due even on a machine that has
// one.
const auto noFfmpeg = [] { return fs::path(); };

TEST(FfmpegSetup, TheSkipSettingAsksNothing)
{
    test::ScopedHome home;
    settings().setValue(QStringLiteral("flight/ffmpegSkipPrompt"), true);
    bool boxSeen = false;
    // A modal box would block the call in its own event loop; the timer still fires there, records
    // the box and closes it, so the test fails instead of hanging.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            boxSeen = true;
            modal->close();
        }
    });
    watch.start(10);
    tarvikEnsureFfmpeg(nullptr, noFfmpeg);
    QTest::qWait(50);
    EXPECT_FALSE(boxSeen);
    settings().remove(QStringLiteral("flight/ffmpegSkipPrompt"));
}

TEST(FfmpegSetup, ContinueWithoutVideoCanStopTheQuestionForGood)
{
    test::ScopedHome home;
    settings().remove(QStringLiteral("flight/ffmpegSkipPrompt"));
    test::ModalAnswerer answer;
    QString buttons;
    // Queued before the call, which does not return until the box is answered. The check box is
    // ticked before the button is clicked, as the click ends the dialog.
    answer.then([&](QWidget& w) {
        auto& box = static_cast<QMessageBox&>(w);
        EXPECT_EQ(box.text(), QStringLiteral("Flight Through needs FFmpeg to create the video."));
        box.checkBox()->setChecked(true);
        for (QAbstractButton* b : box.buttons())
            if (b->text() == QStringLiteral("Continue without video"))
                b->click();
    });
    tarvikEnsureFfmpeg(nullptr, noFfmpeg);
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Flight Through"));
    EXPECT_TRUE(answer.seen()[0].buttons.contains(QStringLiteral("Download and install FFmpeg")));
    EXPECT_TRUE(settings().value(QStringLiteral("flight/ffmpegSkipPrompt")).toBool());
    settings().remove(QStringLiteral("flight/ffmpegSkipPrompt"));
}

TEST(FfmpegSetup, AChosenProgramMustRunAsFfmpegBeforeItIsRemembered)
{
    test::ScopedHome home;
    test::TempDir dir;
    const fs::path fake = dir.path() / "ffmpeg";
    // This file exists and can be started, but it exits with code 1: being an executable of the
    // right name is not enough.
    test::write_script(fake, "exit 1");
    QString error;
    EXPECT_FALSE(tarvikUseFfmpegProgram(QString::fromStdString(fake.string()), error));
    EXPECT_TRUE(error.contains(QStringLiteral("does not run as FFmpeg")));
    EXPECT_FALSE(fs::exists(app_data_directory() / "ffmpeg_path.txt"));
    EXPECT_FALSE(tarvikUseFfmpegProgram(QString::fromStdString((dir.path() / "missing").string()), error));

    const QString real = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    // Skipped only here, so the refusals above are checked on machines without FFmpeg too.
    if (real.isEmpty())
        GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(tarvikUseFfmpegProgram(real, error)) << error.toStdString();
    EXPECT_EQ(test::read_text_file(app_data_directory() / "ffmpeg_path.txt"), real.toStdString() + "\n");
}

TEST(FfmpegSetup, StatusRowTexts)
{
    EXPECT_EQ(tarvikFfmpegStatusText(true), QStringLiteral("FFmpeg: ready"));
    EXPECT_EQ(tarvikFfmpegStatusText(false),
              QStringLiteral("FFmpeg: not installed - required for the MP4 video; the PNG frames are always written"));
}

} // namespace
} // namespace tarvik
