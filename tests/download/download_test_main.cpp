// The download tests need a Qt event loop (requests, timers, the fixture
// server) and must never touch the user's settings or cache: one
// QCoreApplication for the program, with Qt's test paths and a private home.

#include <QCoreApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "support/test_shards.h"
#include "support/test_support.h"

int main(int argc, char** argv)
{
    tarvik::test::ScopedHome home;
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("MorthaneTest"));
    QCoreApplication::setApplicationName(QStringLiteral("TarvikDownloadTest"));
    testing::InitGoogleTest(&argc, argv);
    if (!tarvik::test::select_shard_suites())
        return 2;
    return RUN_ALL_TESTS();
}
