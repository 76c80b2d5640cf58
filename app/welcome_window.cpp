/*
 * Lays out a fixed-size frameless dialog from nested layouts and hand-painted widgets, and turns
 * clicks on it into one result, a resolved project. The two cards, the recent table and its
 * context menu all end in tryOpenProject, which stores file, folder and name before accepting, so
 * the getters carry a result once the dialog is accepted. Each project cell carries its project's
 * path as UserRole data, so row handlers need no second list beside the table. The table is
 * rebuilt whole after a removal or a failed open, which makes earlier row numbers and item
 * pointers stale. Window dragging is done in the mouse handlers, since there is no native title
 * bar.
 */
#include "app/welcome_window.h"

#include <QAbstractItemView>
#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/detail/home_widgets.h"
#include "app/project_file.h"
#include "app/recent_projects.h"
#include "app/resource_lookup.h"

namespace tarvik {

namespace detail {

// A null image is accepted here; paintEvent then falls back to a plain dark fill.
BackgroundWidget::BackgroundWidget(const QPixmap& image, QWidget* parent) : QWidget(parent), image_(image)
{
    // Every pixel is painted here, so nothing behind needs painting first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

BackgroundWidget::~BackgroundWidget() = default;

// Fills the widget the way a cover picture does: the image keeps its proportions, grows until both
// sides are covered, and loses equal strips on the two sides that stick out. For a 1400 by 900
// widget, an image scaled to 1600 by 900 is cut from x = (1600 - 1400) / 2 = 100.
void BackgroundWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The opaque-paint attribute promises Qt that the whole area gets painted, so a missing image
    // still needs a full fill; without it old pixels could show.
    if (image_.isNull()) {
        painter.fillRect(rect(), QColor(0x01, 0x07, 0x0b));
        return;
    }
    // Expanding makes the scaled picture at least as large as the widget in both directions, so
    // the offsets below do not go negative.
    const QPixmap scaled = image_.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QRect source((scaled.width() - width()) / 2, (scaled.height() - height()) / 2, width(), height());
    painter.drawPixmap(rect(), scaled, source);
}

HomeCloseButton::HomeCloseButton(QWidget* parent) : QPushButton(parent) {}

HomeCloseButton::~HomeCloseButton() = default;

// The base class paints first so that the hover and pressed backgrounds of the style sheet lie
// under the cross. The cross is placed from the centre: on a 44 by 38 button that is (22, 19), and
// the first stroke runs from (16.5, 13.5) to (27.5, 24.5).
void HomeCloseButton::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(245, 245, 245), 1.55);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QPointF c(width() / 2.0, height() / 2.0);
    painter.drawLine(c + QPointF(-5.5, -5.5), c + QPointF(5.5, 5.5));
    painter.drawLine(c + QPointF(5.5, -5.5), c + QPointF(-5.5, 5.5));
}

namespace {

// Makes a label that owns a fixed area and shows the named picture fitted inside it. An image of
// 340 by 396 in a label of 170 by 198 is halved; other proportions leave a margin on one pair of
// sides.
QLabel* imageLabel(QWidget* parent, const QString& imageName, const QSize& size)
{
    auto* label = new QLabel(parent);
    label->setFixedSize(size);
    label->setAlignment(Qt::AlignCenter);
    const QPixmap image(tarvikResourcePath(imageName));
    // With no readable image the label stays empty but keeps its fixed size, so the layout around
    // it does not shift.
    if (!image.isNull())
        label->setPixmap(image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return label;
}

} // namespace

// The callback is moved into the card and runs on a left press. An empty std::function is allowed
// and makes the card inert.
ProjectCard::ProjectCard(QWidget* parent, const QString& iconName, const QString& title,
                         const QString& subtitle, std::function<void()> callback)
    : QFrame(parent), callback_(std::move(callback))
{
    setObjectName(QStringLiteral("HomeProjectCard"));
    setCursor(Qt::PointingHandCursor);
    setMinimumSize(270, 235);
    setMaximumHeight(265);
    // The object name in the selector matters: QLabel derives from QFrame, so a plain QFrame rule
    // would also draw the border and background around the labels inside the card.
    setStyleSheet(QStringLiteral(
        "QFrame#HomeProjectCard{background-color:rgba(2,12,15,222);border:1px solid #638C14;border-radius:10px;} "
        "QFrame#HomeProjectCard:hover{background-color:rgba(13,31,28,238);border:1px solid #8BC626;}"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 18);
    layout->setSpacing(10);
    layout->addWidget(imageLabel(this, iconName, QSize(88, 88)), 0, Qt::AlignHCenter);
    auto* titleLabel = new QLabel(title, this);
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setStyleSheet(QStringLiteral("font-size:22px;font-weight:700;color:#FFFFFF;border:none;"));
    layout->addWidget(titleLabel);
    auto* subtitleLabel = new QLabel(subtitle, this);
    subtitleLabel->setAlignment(Qt::AlignCenter);
    subtitleLabel->setStyleSheet(QStringLiteral("font-size:17px;color:#D0D0D0;border:none;"));
    layout->addWidget(subtitleLabel);
    auto* accent = new QFrame(this);
    accent->setFixedSize(86, 2);
    accent->setStyleSheet(QStringLiteral("background:#79AE1C;border:none;"));
    layout->addWidget(accent, 0, Qt::AlignHCenter);
}

ProjectCard::~ProjectCard() = default;

// Acts on the press, not on the release. The callback may run dialogs and accept the window before
// it returns, but it must not delete the card, because the base handler is still called on it
// afterwards.
void ProjectCard::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && callback_)
        callback_();
    QFrame::mousePressEvent(event);
}

} // namespace detail

namespace {

// Height in pixels of the strip at the top of the window that starts a drag; a press at exactly y
// = 64 still counts.
constexpr int kDragBandHeight = 64;
// Name, folder, date, time and Remove. The click handler and the resize modes use the column
// numbers 0 to 4 directly, so a change here has to be made there too.
constexpr int kRecentColumns = 5;
constexpr int kRecentRowHeight = 52;
const char* const kVersionText = "0.1.8.11";

// A style sheet without a selector also applies to the child widgets, so the whole subtree lets
// the background picture show through unless a child sets its own style.
QWidget* transparentContainer(QWidget* parent)
{
    auto* widget = new QWidget(parent);
    widget->setStyleSheet(QStringLiteral("background:transparent;"));
    return widget;
}

QString documentsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

} // namespace

// Stacks title bar, content, recent panel and footer in one vertical layout. Widgets get a parent
// when they are made, so Qt deletes them with the window and no pointer has to be freed here.
TarvikWelcomeWindow::TarvikWelcomeWindow(QWidget*) : QDialog(nullptr)
{
    setObjectName(QStringLiteral("TarvikWelcomeWindow"));
    setWindowTitle(QStringLiteral("Tarvik"));
    setWindowIcon(QIcon(tarvikResourcePath(QStringLiteral("tarvik_app_icon.png"))));
    setModal(true);
    // Dropping the native frame also drops the system's close button and title bar, which is why
    // the window draws its own cross and moves itself. The flags are set before the first show, as
    // changing them on a visible window hides it.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setFixedSize(1400, 900);

    auto* windowLayout = new QVBoxLayout(this);
    windowLayout->setContentsMargins(0, 0, 0, 0);
    windowLayout->setSpacing(0);
    // The outer layout has no margins or spacing, so this widget covers the whole dialog with the
    // picture.
    auto* root =
        new detail::BackgroundWidget(QPixmap(tarvikResourcePath(QStringLiteral("home_background.png"))), this);
    root->setObjectName(QStringLiteral("HomeRoot"));
    root->setStyleSheet(QStringLiteral("QWidget#HomeRoot{background:transparent;color:#F4F6F5;"
                                       "font-family:'Segoe UI';} QLabel{background:transparent;}"));
    windowLayout->addWidget(root);

    auto* rootLayout = new QVBoxLayout(root);
    rootLayout->setContentsMargins(30, 14, 20, 10);
    rootLayout->setSpacing(0);

    // Title bar with the close button.
    auto* titleBar = new QWidget(root);
    titleBar->setFixedHeight(34);
    titleBar->setStyleSheet(QStringLiteral("background:transparent;border:none;"));
    auto* titleLayout = new QHBoxLayout(titleBar);
    titleLayout->setContentsMargins(0, 0, 4, 0);
    titleLayout->setSpacing(8);
    titleLayout->addStretch();
    auto* close = new detail::HomeCloseButton(titleBar);
    close->setFixedSize(44, 38);
    close->setCursor(Qt::PointingHandCursor);
    close->setToolTip(QStringLiteral("Close"));
    close->setFlat(true);
    // Tab cannot land on the button; for the keyboard, Escape rejects the dialog through QDialog.
    close->setFocusPolicy(Qt::NoFocus);
    close->setStyleSheet(QStringLiteral(
        "QPushButton{background:transparent;border:none;border-radius:5px;} "
        "QPushButton:hover{background-color:#3f4040;} QPushButton:pressed{background-color:#8c8787;}"));
    // Rejecting leaves the three project strings untouched. They are empty at this point unless an
    // open succeeded earlier.
    connect(close, &QPushButton::clicked, this, [this] { reject(); });
    titleLayout->addWidget(close, 0, Qt::AlignRight | Qt::AlignVCenter);
    rootLayout->addWidget(titleBar);

    // Content: the hero row and the two cards.
    auto* content = transparentContainer(root);
    auto* contentLayout = new QHBoxLayout(content);
    contentLayout->setContentsMargins(48, 0, 20, 18);
    contentLayout->setSpacing(25);
    auto* column = transparentContainer(content);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(18);
    contentLayout->addWidget(column, 1);

    auto* hero = transparentContainer(column);
    auto* heroLayout = new QHBoxLayout(hero);
    heroLayout->setContentsMargins(40, 0, 0, 0);
    heroLayout->setSpacing(22);
    QLabel* logo = detail::imageLabel(hero, QStringLiteral("home_main_logo.png"), QSize(170, 198));
    logo->setStyleSheet(QStringLiteral("background:transparent;border:none;"));
    heroLayout->addWidget(logo);
    auto* text = transparentContainer(hero);
    auto* textLayout = new QVBoxLayout(text);
    textLayout->setContentsMargins(0, 8, 0, 0);
    textLayout->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("<span style=\"color:#041636;\">Tarvik</span>"), text);
    title->setTextFormat(Qt::RichText);
    title->setStyleSheet(QStringLiteral("font-size:56px;font-weight:700;background:transparent;"));
    textLayout->addWidget(title);
    auto* product = new QLabel(QStringLiteral("Airborne LiDAR Toolkit"), text);
    product->setStyleSheet(QStringLiteral("font-size:25px;font-weight:400;color:#667080;"));
    textLayout->addWidget(product);
    auto* tagLine = new QLabel(
        QStringLiteral("PROCESS&nbsp;&nbsp;&nbsp; <span style='color:#128FEE'>|</span>&nbsp;&nbsp;&nbsp; "
                       "ANALYZE&nbsp;&nbsp;&nbsp; <span style='color:#128FEE'>|</span>&nbsp;&nbsp;&nbsp; "
                       "VISUALIZE&nbsp;&nbsp;&nbsp; <span style='color:#128FEE'>|</span>&nbsp;&nbsp;&nbsp; "
                       "UNDERSTAND"),
        text);
    tagLine->setTextFormat(Qt::RichText);
    tagLine->setStyleSheet(QStringLiteral("font-size:16px;font-weight:500;color:#273956;"));
    textLayout->addWidget(tagLine);
    textLayout->addStretch();
    heroLayout->addWidget(text, 1);
    columnLayout->addWidget(hero);

    auto* cards = transparentContainer(column);
    auto* cardsLayout = new QHBoxLayout(cards);
    cardsLayout->setContentsMargins(30, 0, 0, 0);
    cardsLayout->setSpacing(22);
    // The card is a descendant of this window and dies with it, so the captured this stays valid
    // for as long as the callback can run.
    cardsLayout->addWidget(new detail::ProjectCard(cards, QStringLiteral("home_new_project.png"),
                                                   QStringLiteral("NEW PROJECT"),
                                                   QStringLiteral("Create a new LiDAR\nanalysis project"),
                                                   [this] { newProject(); }));
    cardsLayout->addWidget(new detail::ProjectCard(cards, QStringLiteral("home_open_project.png"),
                                                   QStringLiteral("OPEN PROJECT"),
                                                   QStringLiteral("Open an existing\nTarvik project"),
                                                   [this] { openProject(); }));
    // The trailing stretch takes the spare width and keeps the two cards together at the left.
    cardsLayout->addStretch();
    columnLayout->addWidget(cards);
    columnLayout->addStretch();
    // This row alone has a stretch factor, so it takes the height that title bar, recent panel and
    // footer leave over.
    rootLayout->addWidget(content, 1);

    // Recent projects.
    auto* recent = transparentContainer(root);
    auto* recentLayout = new QHBoxLayout(recent);
    recentLayout->setContentsMargins(48, 0, 48, 25);
    auto* panel = new QFrame(recent);
    panel->setObjectName(QStringLiteral("HomeRecentPanel"));
    // The name in the selector keeps the border off the header label and the table inside, as both
    // are QFrame subclasses too.
    panel->setStyleSheet(QStringLiteral("QFrame#HomeRecentPanel{background-color:rgba(3,14,17,220);"
                                        "border:1px solid #354744;border-radius:10px;}"));
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->setSpacing(0);
    auto* header = new QLabel(QStringLiteral("RECENT PROJECTS"), panel);
    header->setFixedHeight(54);
    header->setContentsMargins(24, 0, 0, 0);
    header->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setStyleSheet(
        QStringLiteral("font-size:18px;font-weight:700;color:#80B91C;border-bottom:1px solid #263633;"));
    panelLayout->addWidget(header);
    // This call sets recentTable_, so it has to come before the line that adds the table to the
    // panel layout.
    setUpRecentTable(panel);
    panelLayout->addWidget(recentTable_);
    recentLayout->addWidget(panel);
    rootLayout->addWidget(recent);

    // Footer.
    auto* footer = transparentContainer(root);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(48, 8, 42, 0);
    auto* hint = new QLabel(QStringLiteral("Click a recent project to open it"), footer);
    hint->setStyleSheet(QStringLiteral("font-size:13px;color:#8F9C99;"));
    footerLayout->addWidget(hint);
    footerLayout->addStretch();
    auto* version = new QLabel(QStringLiteral("Tarvik   v%1").arg(QLatin1String(kVersionText)), footer);
    version->setStyleSheet(QStringLiteral("font-size:14px;color:#C0C0C0;"));
    footerLayout->addWidget(version);
    rootLayout->addWidget(footer);

    // Comes last because it needs the finished table. The list is therefore checked and filled
    // before the window is first shown.
    fillRecentProjects();
}

TarvikWelcomeWindow::~TarvikWelcomeWindow() = default;

// Creates the table with no rows and connects its signals. The panel passed as parent owns the
// table; recentTable_ is a plain pointer to it and must not be deleted.
void TarvikWelcomeWindow::setUpRecentTable(QWidget* parent)
{
    auto* table = new QTableWidget(0, kRecentColumns, parent);
    recentTable_ = table;
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->setShowGrid(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    // The list is made for the mouse: without a focus policy neither Tab nor a click gives it the
    // keyboard.
    table->setTabKeyNavigation(false);
    table->setFocusPolicy(Qt::NoFocus);
    table->setCursor(Qt::PointingHandCursor);
    // Without mouse tracking cellEntered would come only while a button is held, and the hover
    // tint would not follow the pointer.
    table->setMouseTracking(true);
    table->setMinimumHeight(180);
    table->setMaximumHeight(240);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Scrolling by pixel lets the step below be given in pixels: 28 is a little over half of a 52
    // pixel row, so two steps move slightly more than one project.
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->verticalScrollBar()->setSingleStep(28);
    // Makes a right click arrive as customContextMenuRequested, which is connected below.
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView* columns = table->horizontalHeader();
    // Setting a mode for one section needs that section to exist; the five columns were made in
    // the constructor call above. The folder column takes the remaining width, the others follow
    // their text.
    columns->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(1, QHeaderView::Stretch);
    columns->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(3, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(4, QHeaderView::ResizeToContents);
    table->setStyleSheet(QStringLiteral(
        "QTableWidget{background:transparent;border:none;color:#F0F0F0;font-size:16px;"
        "selection-background-color:rgba(73,112,22,150);selection-color:#FFFFFF;} "
        "QTableWidget::item{border-bottom:1px solid #20312F;padding:8px;background:transparent;} "
        "QTableWidget::item:selected{background:#4c5c57;border-top:1px solid #b7bab3;"
        "border-bottom:1px solid #b7bab3;}"));
    table->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical{background:rgba(3,14,17,180);width:14px;margin:14px 0 14px 0;border:none;} "
        "QScrollBar::handle:vertical{background:#4c5c57;min-height:30px;border-radius:6px;} "
        "QScrollBar::handle:vertical:hover{background:#b7bab3;} "
        "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;background:transparent;} "
        "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}"));

    connect(table, &QTableWidget::cellEntered, this, [this](int row, int) { tintHoveredRow(row); });
    // A click on Remove (column 4) forgets the project, a click elsewhere in the row opens it.
    // Both paths may rebuild the table during the signal; that is fine here because row and column
    // are plain numbers and are not used again afterwards.
    connect(table, &QTableWidget::cellClicked, this, [this](int row, int column) {
        recentTable_->selectRow(row);
        if (column == 4)
            removeRecentProject(row);
        else
            openRecentRow(row);
    });
    connect(table, &QTableWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { showRecentMenu(position); });
}

// Builds the table afresh from the validated list, in the order in which that list comes back.
void TarvikWelcomeWindow::fillRecentProjects()
{
    if (recentTable_ == nullptr)
        return;
    QTableWidget* table = recentTable_;
    // Removing the rows is not enough: the placeholder's span over row 0 has to go as well, or the
    // first real project would show nothing but its name column.
    table->clearSpans();
    table->setRowCount(0);

    const QIcon treeIcon(tarvikResourcePath(QStringLiteral("home_tree_icon.png")));
    const QIcon calendarIcon(tarvikResourcePath(QStringLiteral("home_calendar_icon.png")));
    // The C locale gives English month names and AM/PM whatever the system language is; 14:30 is
    // shown as 02:30 PM.
    const QLocale english = QLocale::c();
    for (const TarvikRecentProject& project : tarvikValidateRecentProjects()) {
        const int row = table->rowCount();
        table->insertRow(row);
        table->setRowHeight(row, kRecentRowHeight);
        // Stores the project file in the cell so that a later click can find it from the row
        // number. The table owns the item after setItem; the returned pointer is for styling it
        // straight away and dies when the rows are cleared.
        auto cell = [&](int column, const QString& text) {
            auto* item = new QTableWidgetItem(text);
            item->setData(Qt::UserRole, project.file);
            table->setItem(row, column, item);
            return item;
        };
        cell(0, project.name)->setIcon(treeIcon);
        cell(1, QDir::toNativeSeparators(project.folder))->setForeground(QColor(0xb7, 0xb7, 0xb7));
        QTableWidgetItem* date = cell(2, english.toString(project.lastOpened, QStringLiteral("MMM dd, yyyy")));
        date->setIcon(calendarIcon);
        date->setForeground(QColor(0xc0, 0xc0, 0xc0));
        cell(3, english.toString(project.lastOpened, QStringLiteral("hh:mm AP")))
            ->setForeground(QColor(0xc0, 0xc0, 0xc0));
        QTableWidgetItem* remove = cell(4, QStringLiteral("Remove"));
        remove->setForeground(QColor(0x9a, 0xa7, 0xa1));
        remove->setTextAlignment(Qt::AlignCenter);
        remove->setToolTip(QStringLiteral(
            "Remove this project from the Home list. The project folder and its files are not touched."));
    }

    // The placeholder carries no UserRole path, so opening, removing and the context menu do
    // nothing on it. Having no item flags, it cannot be selected, and the span lets its text use
    // the full width instead of being held to the first column.
    if (table->rowCount() == 0) {
        table->insertRow(0);
        table->setRowHeight(0, kRecentRowHeight);
        auto* placeholder = new QTableWidgetItem(QStringLiteral("No recent projects yet"));
        placeholder->setForeground(QColor(0x74, 0x83, 0x7c));
        placeholder->setFlags(Qt::NoItemFlags);
        table->setItem(0, 0, placeholder);
        table->setSpan(0, 0, 1, kRecentColumns);
    }
}

// Rows outside the table and rows without a path are ignored silently. The path is copied out of
// the item first, because the refill deletes that item.
void TarvikWelcomeWindow::removeRecentProject(int row)
{
    if (recentTable_ == nullptr || row < 0 || row >= recentTable_->rowCount())
        return;
    const QTableWidgetItem* first = recentTable_->item(row, 0);
    const QString path = first != nullptr ? first->data(Qt::UserRole).toString() : QString();
    if (path.isEmpty())
        return;
    // Forgetting comes before the refill, which reads the stored list again; in the other order
    // the removed project would still be shown.
    tarvikForgetRecentProject(path);
    fillRecentProjects();
}

// Takes the path as a local copy: a failed open rebuilds the table and deletes the item it came
// from while tryOpenProject is still running.
void TarvikWelcomeWindow::openRecentRow(int row)
{
    if (recentTable_ == nullptr || row < 0 || row >= recentTable_->rowCount())
        return;
    const QTableWidgetItem* first = recentTable_->item(row, 0);
    const QString path = first != nullptr ? first->data(Qt::UserRole).toString() : QString();
    if (!path.isEmpty())
        tryOpenProject(path);
}

void TarvikWelcomeWindow::showRecentMenu(const QPoint& position)
{
    if (recentTable_ == nullptr)
        return;
    // rowAt gives -1 below the last row, so a right click on empty space opens no menu.
    const int row = recentTable_->rowAt(position.y());
    if (row < 0 || row >= recentTable_->rowCount())
        return;
    const QTableWidgetItem* first = recentTable_->item(row, 0);
    if (first == nullptr || first->data(Qt::UserRole).toString().isEmpty())
        return;
    QMenu menu(this);
    QAction* open = menu.addAction(QStringLiteral("Open project"));
    QAction* remove = menu.addAction(QStringLiteral("Remove from this list"));
    // Blocks until the menu closes. The position belongs to the viewport, so it is mapped from
    // there and not from the table, whose frame could shift it. A dismissed menu gives null, which
    // matches neither action.
    QAction* chosen = menu.exec(recentTable_->viewport()->mapToGlobal(position));
    if (chosen == open)
        openRecentRow(row);
    else if (chosen == remove)
        removeRecentProject(row);
}

// Goes through the whole table on each hover change, so the row left behind is cleared without
// having to be remembered. Selected cells are skipped and keep the selection colours; the null
// test is needed for the placeholder row, which has an item in column 0 alone.
void TarvikWelcomeWindow::tintHoveredRow(int row)
{
    const QColor tint(40, 62, 34, 110);
    for (int r = 0; r < recentTable_->rowCount(); ++r) {
        for (int c = 0; c < recentTable_->columnCount(); ++c) {
            QTableWidgetItem* item = recentTable_->item(r, c);
            if (item == nullptr || item->isSelected())
                continue;
            item->setBackground(r == row ? QBrush(tint) : QBrush(Qt::transparent));
        }
    }
}

// Asks for the name first and checks it at once, so that nobody picks a folder for a name that
// cannot be used. The text goes on as typed; createProjectIn cleans it itself.
void TarvikWelcomeWindow::newProject()
{
    bool ok = false;
    const QString typed =
        QInputDialog::getText(this, QStringLiteral("Create New Project"), QStringLiteral("Project name:"),
                              QLineEdit::Normal, QStringLiteral("New_Tarvik_Project"), &ok);
    if (!ok)
        return;
    if (tarvikSanitizeProjectName(typed).isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Create New Project"), QStringLiteral("Enter a valid project name."));
        return;
    }
    const QString parent = QFileDialog::getExistingDirectory(this, QStringLiteral("Choose Project Location"),
                                                             documentsFolder(), QFileDialog::ShowDirsOnly);
    // A cancelled folder dialog gives an empty string, and the window simply stays open.
    if (parent.isEmpty())
        return;
    createProjectIn(typed, parent);
}

// Checks the name again because it can be called without the dialogs of newProject. Folder and
// file share the cleaned name: Survey under /data gives /data/Survey and, inside it, Survey.tarvk.
bool TarvikWelcomeWindow::createProjectIn(const QString& name, const QString& parentFolder)
{
    const QString clean = tarvikSanitizeProjectName(name);
    if (clean.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Create New Project"), QStringLiteral("Enter a valid project name."));
        return false;
    }
    const QString root = QDir(parentFolder).filePath(clean);
    // No is the default button, so pressing Enter does not take over a folder that may hold other
    // data.
    if (QFileInfo::exists(root)) {
        const auto answer = QMessageBox::question(
            this, QStringLiteral("Project Folder Exists"),
            QStringLiteral("The project folder already exists. Use this folder?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return false;
    }
    QString error;
    // The folders come first because the project file is written inside root.
    if (!tarvikCreateProjectFolders(root, error)) {
        QMessageBox::critical(this, QStringLiteral("Create New Project"), error);
        return false;
    }
    const QString file = QDir(root).filePath(clean + QStringLiteral(".tarvk"));
    if (!tarvikWriteProjectFile(file, clean, root, error)) {
        QMessageBox::critical(this, QStringLiteral("Create New Project"), error);
        return false;
    }
    // A new project takes the same route as an existing one, so remembering it and accepting the
    // window happen in one place.
    return tryOpenProject(file);
}

void TarvikWelcomeWindow::openProject()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open Tarvik Project"), documentsFolder(),
                                                      QStringLiteral("Tarvik Project (*.tarvk)"));
    if (!path.isEmpty())
        tryOpenProject(path);
}

// The members are written after the resolver has succeeded, through locals, so a failed attempt
// cannot leave a half-filled result behind.
bool TarvikWelcomeWindow::tryOpenProject(const QString& path)
{
    QString file, folder, name, error;
    if (!tarvikResolveProjectFile(path, file, folder, name, error)) {
        QMessageBox::warning(this, QStringLiteral("Open Project"), error);
        // A path that failed may come from the list itself; the refill validates the entries
        // again, so a dead one can disappear.
        fillRecentProjects();
        return false;
    }
    projectFile_ = file;
    projectFolder_ = folder;
    projectName_ = name;
    // The resolved file is remembered and not the argument, which may be a folder. accept() comes
    // last because it ends the modal loop, and the results must be in place by then.
    tarvikRememberRecentProject(file);
    accept();
    return true;
}

// Remembers where inside the frame the cursor grabbed the window. With the window at (100, 50), a
// press at (400, 70) stores (300, 20); moving the cursor to (450, 90) then puts the window at
// (150, 70).
void TarvikWelcomeWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && event->position().y() <= kDragBandHeight) {
        dragging_ = true;
        dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
        event->accept();
        return;
    }
    QDialog::mousePressEvent(event);
}

void TarvikWelcomeWindow::mouseMoveEvent(QMouseEvent* event)
{
    // A move event reports no single button, so the held ones are tested with buttons(). This also
    // stops the drag if the release went elsewhere.
    if (dragging_ && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - dragOffset_);
        event->accept();
        return;
    }
    QDialog::mouseMoveEvent(event);
}

// Ends the drag on a left release anywhere, not just in the top band, as the cursor may have left
// it.
void TarvikWelcomeWindow::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        dragging_ = false;
    QDialog::mouseReleaseEvent(event);
}

} // namespace tarvik
