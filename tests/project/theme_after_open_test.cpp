// Themes chosen after a point cloud was opened. Setting the application's
// style sheet walks every widget the sheet machinery has styled; it forgets a
// widget when the widget's destroyed() signal reaches it. A progress dialog
// of the open that cut all its connections on the way out stayed in that
// list after it was freed, and the next theme change touched freed memory.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QProgressDialog>
#include <QSet>

#include "app/theme.h"
#include "project/open_point_clouds.h"
#include "support/test_support.h"
#include "window_test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Listens on the destroyed() signal of every progress dialog that shows, as
// the style sheet machinery does.
class ProgressDialogWatch : public QObject {
public:
    ProgressDialogWatch() { qApp->installEventFilter(this); }
    ~ProgressDialogWatch() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && qobject_cast<QProgressDialog*>(watched) && !shown.contains(watched)) {
            shown.insert(watched);
            const QString name = watched->objectName();
            connect(watched, &QObject::destroyed, this, [this, name] { heard.append(name); });
            names.append(name);
        }
        return QObject::eventFilter(watched, event);
    }

    QSet<QObject*> shown;
    QStringList names;
    QStringList heard;
};

// Puts the application's look back as the other tests found it.
struct ThemeRestore {
    const QString sheet = qApp->styleSheet();
    ~ThemeRestore()
    {
        tarvikApplyTheme(QStringLiteral("Tarvik Dark"));
        qApp->setStyleSheet(sheet);
    }
};

TEST(OpenPointCloudFlow, ThemesSwitchSafelyAfterTheOpenDialogsAreGone)
{
    test::TempDir dir;
    const QStringList paths = test::copySamples(dir.path(), {"MixedConifer.laz"});
    if (paths.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    const ThemeRestore restore;
    tarvikApplyTheme(QStringLiteral("Studio Dark"));
    test::LoggedWindow w;
    w.window.resize(1200, 800);
    w.window.show();
    {
        ProgressDialogWatch watch;
        // The first open builds the spatial index (its own dialog), the
        // second reuses it; both load with a progress dialog.
        ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, paths, QString(), true));
        ASSERT_TRUE(tarvikOpenPointCloudPaths(w.window, paths, QStringLiteral("Plot"), true));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        EXPECT_TRUE(watch.names.contains(QStringLiteral("loadingPointCloudDialog"))) << watch.names.join(u',').toStdString();
        EXPECT_TRUE(watch.names.contains(QStringLiteral("spatialIndexDialog"))) << watch.names.join(u',').toStdString();
        // Every dialog that is gone said so to its listeners.
        EXPECT_EQ(watch.heard.size(), watch.names.size())
            << "shown: " << watch.names.join(u',').toStdString() << "; heard: " << watch.heard.join(u',').toStdString();
    }

    // Every theme, several times, with the window and its workflow editor open.
    w.window.showWorkflowEditor();
    QCoreApplication::processEvents();
    for (int round = 0; round < 3; ++round)
        for (const QString& theme : tarvikThemeNames()) {
            tarvikApplyTheme(theme);
            QCoreApplication::processEvents();
            EXPECT_EQ(qApp->styleSheet(), tarvikStyleSheet(theme)) << theme.toStdString();
            EXPECT_EQ(tarvikLightThemeActive(),
                      theme == QLatin1String("Studio Light") || theme == QLatin1String("Light"))
                << theme.toStdString();
        }
}

} // namespace
} // namespace tarvik
