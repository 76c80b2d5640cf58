// The main window's 3DEP state and its wrappers of the download engine.

#include <gtest/gtest.h>

#include <QTcpServer>

#include "window/main_window.h"

namespace tarvik {
namespace {

TEST(MainWindowUsgs3dep, ProjectCrsFallsBackToTheStoredOne)
{
    TarvikMainWindow window;
    EXPECT_TRUE(window.usgs3depProjectCrs().isEmpty());
    window.projectCrs = QStringLiteral("  EPSG:26912 ");
    EXPECT_EQ(window.usgs3depProjectCrs(), QStringLiteral("EPSG:26912"));
}

TEST(MainWindowUsgs3dep, ProductsQueryReplacesTheFoundEntries)
{
    // A port nobody listens on: the query fails without entries.
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    qputenv("TARVIK_3DEP_API", QStringLiteral("http://127.0.0.1:%1/api/v1/products").arg(port).toUtf8());
    TarvikMainWindow window;
    window.usgs3depEntries.resize(3);
    QString message;
    EXPECT_FALSE(window.queryUsgsTnmProducts({-104.5, 39.75, -104.25, 40.0}, &message));
    qunsetenv("TARVIK_3DEP_API");
    EXPECT_TRUE(window.usgs3depEntries.empty());
    EXPECT_TRUE(message.startsWith(QStringLiteral("The USGS service could not be reached: "))) << message.toStdString();
}

} // namespace
} // namespace tarvik
