/*
 * Rebuilds the content of the Properties dock for a layer item and shows it as a floating window.
 * The item's kind selects a section, which adds its rows to a shared form; the finished form is
 * then wrapped in a scroll area with an expand button, sized to the screen and raised. Each update
 * replaces the whole content, so what must outlast it, the expanded state, is kept on the dock
 * itself. Installing the panel connects this to the main window through a hook and named commands.
 */
#include "properties/properties_frame.h"

#include <algorithm>
#include <memory>

#include <QDockWidget>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include "properties/gui_properties.h"
#include "properties/property_sections.h"
#include "properties/scene_settings_page.h"
#include "properties/voxel_properties_dialog.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Names a dynamic property on the dock, which survives the replacement of its content.
constexpr const char* kExpandedProperty = "tarvikExpanded";

struct SectionKinds {
    const char* kind;
    PropertiesSection section;
};

// Several kinds may share a section, but each kind should appear once, since the lookup returns
// the first match.
const SectionKinds kSectionKinds[] = {
    {"virtualforest", PropertiesSection::VirtualForest},
    {"catalogsourcefootprints", PropertiesSection::CatalogOverlay},
    {"catalogcore", PropertiesSection::CatalogOverlay},
    {"catalogbuffer", PropertiesSection::CatalogOverlay},
    {"cloud", PropertiesSection::PointCloud},
    {"cloudsource", PropertiesSection::PointCloud},
    {"cloudcollection", PropertiesSection::PointCloud},
    {"raster", PropertiesSection::Raster},
    {"vector", PropertiesSection::Vector},
};

QRect availableArea(const QWidget* dock)
{
    // Falls back from the dock's own screen to the primary one, then to a fixed area, so the size
    // calculations have a usable rectangle even without a screen.
    if (const QScreen* screen = dock->screen())
        return screen->availableGeometry();
    if (const QScreen* primary = QGuiApplication::primaryScreen())
        return primary->availableGeometry();
    return {0, 0, 1600, 900};
}

QString expandText(bool expanded)
{
    return expanded ? QStringLiteral("Restore") : QStringLiteral("Expand");
}

} // namespace

PropertiesSection tarvikPropertiesSectionFor(const QString& kind)
{
    for (const SectionKinds& entry : kSectionKinds)
        if (kind == QLatin1String(entry.kind))
            return entry.section;
    return PropertiesSection::None;
}

// The width is the content's hint plus room for the scroll bar and margins, so the vertical bar
// does not cover the form. On a 1920 x 1080 area, hints of 500 and 17 give 545 x 720.
QSize tarvikPropertiesNormalSize(int contentHintWidth, int scrollBarHintWidth, const QRect& available)
{
    // Integer arithmetic: "60 % of the width" is its integer part.
    const int widest = std::max(460, available.width() * 60 / 100);
    // The upper limit is itself at least 460, as std::clamp needs its bounds in order. On a 700
    // pixel wide area 60 % is 420, so both bounds become 460.
    const int width = std::clamp(contentHintWidth + scrollBarHintWidth + 28, 460, widest);
    const int height = std::min(available.height() - 80, 720);
    return {width, height};
}

QRect tarvikPropertiesExpandedGeometry(const QRect& available, int normalWidth)
{
    // Expanding never makes the window narrower than normal. An area of 1920 x 1080 at the origin
    // and a normal width of 545 give 1440 x 1020 at (240, 30).
    const int width = std::max(normalWidth, available.width() * 75 / 100);
    return {available.left() + (available.width() - width) / 2, available.top() + 30, width,
            available.height() - 60};
}

// Expanding sets position and size; restoring only resizes, so the top left corner stays where it
// is.
void tarvikApplyPropertiesGeometry(QDockWidget* dock, const QRect& available, int normalWidth, int normalHeight,
                                   bool expanded)
{
    if (expanded)
        dock->setGeometry(tarvikPropertiesExpandedGeometry(available, normalWidth));
    else
        dock->resize(normalWidth, normalHeight);
}

// Expects content with its rows already added, because its size hint decides the normal width. The
// scroll area takes ownership of it.
void tarvikMakePropertiesExpandable(QDockWidget* dock, QWidget* content)
{
    // An unset property reads as false, so the first build starts at normal size and later ones
    // keep the user's choice.
    const bool expanded = dock->property(kExpandedProperty).toBool();

    auto* container = new QWidget(dock);
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(6, 4, 6, 0);
    header->addStretch();
    auto* expand = new QPushButton(expandText(expanded), container);
    expand->setObjectName(QStringLiteral("PropertiesExpand"));
    expand->setToolTip(QStringLiteral("Make the Properties window large, or bring it back to its normal size"));
    header->addWidget(expand);
    layout->addLayout(header);

    auto* scroll = new QScrollArea(container);
    scroll->setObjectName(QStringLiteral("LayerPropertiesScroll"));
    // Lets the form follow the window's width when it is expanded.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    // The old wrapper may hold the button whose click asked for this rebuild,
    // so it goes once the event that called us has finished.
    if (QWidget* previous = dock->widget())
        previous->deleteLater();
    dock->setWidget(container);
    // Floating comes before the geometry below, which is in screen coordinates and makes sense
    // only for a top-level window.
    dock->setFloating(true);
    dock->setAllowedAreas(Qt::NoDockWidgetArea);
    // The expanded size is far wider than a docked column may be.
    dock->setMaximumWidth(QWIDGETSIZE_MAX);

    const QRect available = availableArea(dock);
    const QSize normal =
        tarvikPropertiesNormalSize(content->sizeHint().width(), scroll->verticalScrollBar()->sizeHint().width(), available);
    tarvikApplyPropertiesGeometry(dock, available, normal.width(), normal.height(), expanded);

    // The guard turns null if the dock is destroyed. With the container as context, the connection
    // ends together with the button it captures.
    QPointer<QDockWidget> guard(dock);
    QObject::connect(expand, &QPushButton::clicked, container, [guard, expand, available, normal] {
        if (!guard)
            return;
        // The new state is stored on the dock, where the next rebuild reads it.
        const bool nowExpanded = !guard->property(kExpandedProperty).toBool();
        guard->setProperty(kExpandedProperty, nowExpanded);
        expand->setText(expandText(nowExpanded));
        tarvikApplyPropertiesGeometry(guard, available, normal.width(), normal.height(), nowExpanded);
    });
}

// The note spans both form columns and belongs to the form's widget; the returned pointer is for
// later changes, not for deletion.
QLabel* tarvikAddPropertiesNote(QFormLayout* form, const QString& text)
{
    auto* note = new QLabel(text, form->parentWidget());
    note->setStyleSheet(QStringLiteral("color:#9fa8b2;"));
    note->setWordWrap(true);
    form->addRow(note);
    return note;
}

// Positions the dock only when it is hidden, so a rebuild of an open window leaves it where the
// user put it. The dock must not be null.
void tarvikShowPropertiesDock(TarvikMainWindow& window)
{
    QDockWidget* dock = window.propertiesDock;
    if (!dock->isVisible())
        dock->move(window.frameGeometry().topLeft() + QPoint(55, 90));
    dock->show();
    dock->raise();
    dock->activateWindow();
}

// Does nothing without a dock or an item, so the previous content stays.
void tarvikUpdateProperties(TarvikMainWindow& window, QTreeWidgetItem* item)
{
    QDockWidget* dock = window.propertiesDock;
    if (!dock || !item)
        return;
    auto* content = new QWidget(dock);
    auto* form = new QFormLayout(content);
    const QString kind = item->data(0, Qt::UserRole).toString();
    // Layer names are the user's text, not markup.
    auto* title = new QLabel(QStringLiteral("<b>%1</b>").arg(item->text(0).toHtmlEscaped()), content);
    title->setObjectName(QStringLiteral("PropertiesTitle"));
    form->addRow(title);

    // Editors rebuild from a copy: the layer tree may have replaced its items
    // by the time a handler runs.
    std::shared_ptr<QTreeWidgetItem> copy(item->clone());
    TarvikMainWindow* w = &window;
    // The rebuild callback shares ownership of the copy, which lives as long as some handler holds
    // the callback. Each rebuild clones that copy again.
    const PropertiesSectionContext context{window, item, content, form, item->data(0, Qt::UserRole + 1).toInt(),
                                           [w, copy] { tarvikUpdateProperties(*w, copy.get()); }};
    const PropertiesSection section = tarvikPropertiesSectionFor(kind);
    // Each section appends to the same form, which keeps the title above its rows and the OK
    // button below them.
    switch (section) {
    case PropertiesSection::VirtualForest:
        tarvikAddVirtualForestSection(context);
        break;
    case PropertiesSection::CatalogOverlay:
        tarvikAddCatalogOverlaySection(context);
        break;
    case PropertiesSection::PointCloud:
        tarvikAddPointCloudSection(context);
        break;
    case PropertiesSection::Raster:
        tarvikAddRasterSection(context);
        break;
    case PropertiesSection::Vector:
        tarvikAddVectorSection(context);
        break;
    case PropertiesSection::None:
        form->addRow(new QLabel(QString::fromLatin1(kPropertiesFallbackText), content));
        break;
    }
    if (section != PropertiesSection::VirtualForest) {
        auto* ok = new QPushButton(QStringLiteral("OK"), content);
        ok->setObjectName(QStringLiteral("PropertiesOk"));
        // OK only hides the dock; nothing is applied here.
        QObject::connect(ok, &QPushButton::clicked, dock, [dock] { dock->hide(); });
        form->addRow(ok);
    }
    // Wrapping waits until the rows are in, since it measures them, and showing comes after the
    // new content is in place.
    tarvikMakePropertiesExpandable(dock, content);
    tarvikShowPropertiesDock(window);
}

// The callbacks keep a plain pointer to the window, so they must not be called after it is
// destroyed.
void tarvikInstallPropertiesPanel(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    window.updatePropertiesHook = [w](QTreeWidgetItem* item) { tarvikUpdateProperties(*w, item); };
    window.windowCommands.insert(QStringLiteral("showGuiProperties"), [w] { tarvikShowGuiProperties(*w); });
    window.windowCommands.insert(QStringLiteral("show3dSceneSettings"), [w] { tarvikShow3dSceneSettings(*w); });
    tarvikInstallVoxelPropertiesDialog(window);
}

} // namespace tarvik
