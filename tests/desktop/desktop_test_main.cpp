// The main of the desktop start-up tests: like the shared GUI test main, but
// the one application object is the program's own, with the slow-event trace
// switched on by an empty "TARVIK_CATALOG_TRACE" and the dialog filter
// installed, as the program has them.

#include <gtest/gtest.h>

#include <QStandardPaths>

#include <cstdlib>

#include "app/tarvik_application.h"
#include "support/test_shards.h"
#include "support/test_support.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!tarvik::test::select_shard_suites())
        return 2;
    tarvik::test::ScopedHome home;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::setenv("TARVIK_CATALOG_TRACE", "", 1);
    QStandardPaths::setTestModeEnabled(true);
    tarvik::TarvikApplication app(argc, argv);
    app.installEventFilter(new tarvik::StandardDialogButtonsFilter(&app));
    QApplication::setOrganizationName(QStringLiteral("Morthane"));
    QApplication::setApplicationName(QStringLiteral("Tarvik"));
    return RUN_ALL_TESTS();
}
