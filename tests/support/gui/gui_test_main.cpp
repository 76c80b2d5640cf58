// The main of every GUI test program: one QApplication for the whole run, on
// the offscreen platform unless the caller chose another (Xvfb runs), with the
// user's home, settings and data folders moved into a private temporary folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>

#include "support/test_shards.h"
#include "support/test_support.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!tarvik::test::select_shard_suites())
        return 2;
    // Before the application object exists, so Qt reads the sandboxed folders.
    tarvik::test::ScopedHome home;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Morthane"));
    QApplication::setApplicationName(QStringLiteral("Tarvik"));
    return RUN_ALL_TESTS();
}
