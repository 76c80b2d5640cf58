/*
 * Shows a figure scaled to its label while keeping the full-resolution pixmap for the viewer and
 * the PNG export. A null pixmap is the state that turns the label into a plain text label: sizing,
 * painting, double-click and context menu each test it. Double-click and menu open the same modal
 * viewer, whose wheel and zoom buttons share one clamped zoom function. Saving goes through a
 * helper that completes the file name. The report browser holds its images in memory twice, as a
 * map that answers requests and as pixmaps registered with the document.
 */
#include "modelling_ui/aba_figure_widgets.h"

#include <QContextMenuEvent>
#include <QDialog>
#include <QFileDialog>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <cmath>

namespace tarvik {

namespace {

// Turns physical pixels into device-independent ones: 300 pixels at a ratio of 1.5 give 200. A
// ratio that is not positive counts as 1. The clamp works on the double because casting one
// outside the int range is undefined.
int logicalSide(int pixels, double ratio)
{
    const double side = std::round(pixels / (ratio > 0.0 ? ratio : 1.0));
    return static_cast<int>(std::clamp(side, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

void saveFromDialog(QWidget* parent, const QPixmap& figure, const QString& dialogTitle, const QString& failureTitle,
                    const QString& failureText)
{
    const QString chosen = QFileDialog::getSaveFileName(parent, dialogTitle, QStringLiteral("figure.png"),
                                                        QStringLiteral("PNG image (*.png)"));
    if (chosen.isEmpty())
        return;
    if (!abaSaveFigurePng(figure, chosen))
        QMessageBox::warning(parent, failureTitle, failureText, QMessageBox::Ok);
}

} // namespace

AbaFigureLabel::AbaFigureLabel(QWidget* parent) : QLabel(parent)
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setToolTip(QStringLiteral(
        "Double-click to enlarge. In the viewer, wheel to zoom and drag to pan. Right-click for viewer or PNG export."));
    setCursor(Qt::PointingHandCursor);
}

AbaFigureLabel::~AbaFigureLabel() = default;

void AbaFigureLabel::setFigure(const QPixmap& figure)
{
    figure_ = figure;
    QLabel::setPixmap(figure);
    // QLabel adjusts the height-for-width flag of its policy to the text it shows, so the flag is
    // put back whenever a figure arrives.
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    updateGeometry();
    update();
}

void AbaFigureLabel::setMessage(const QString& text)
{
    // Clearing the pixmap is what makes the other methods treat the label as text; setText() then
    // replaces the pixmap held by the QLabel base as well.
    figure_ = QPixmap();
    setText(text);
    updateGeometry();
    update();
}

QSize AbaFigureLabel::sizeHint() const
{
    if (figure_.isNull())
        return QSize(520, 380);
    // The hint is the logical size fitted into 520 x 540 with its proportions kept. A 940 x 700
    // figure is limited by its width and gives about 520 x 387; a smaller figure is enlarged to
    // the same box.
    const double ratio = figure_.devicePixelRatio();
    const QSize logical(logicalSide(figure_.width(), ratio), logicalSide(figure_.height(), ratio));
    return logical.scaled(QSize(520, 540), Qt::KeepAspectRatio);
}

QSize AbaFigureLabel::minimumSizeHint() const
{
    return QSize(220, 180);
}

int AbaFigureLabel::heightForWidth(int width) const
{
    if (figure_.isNull())
        return 220;
    // The device pixel ratio cancels out, so raw pixels will do: a 620 x 440 figure at width 310
    // needs a height of 220. The clamp keeps very flat or very tall figures between 100 and 1800.
    const double height =
        static_cast<double>(figure_.height()) * width / std::max(figure_.width(), 1);
    return std::clamp(static_cast<int>(height), 100, 1800);
}

void AbaFigureLabel::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && !figure_.isNull()) {
        abaShowFigureViewer(this);
        event->accept();
        return;
    }
    QLabel::mouseDoubleClickEvent(event);
}

void AbaFigureLabel::paintEvent(QPaintEvent* event)
{
    if (figure_.isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    const QRect area = contentsRect();
    // The physical size serves only for its proportions here. The figure is centred horizontally
    // but kept at the top, so spare height gathers below it.
    const QSize size = figure_.size().scaled(area.size(), Qt::KeepAspectRatio);
    const QRect target(area.left() + (area.width() - size.width()) / 2, area.top(), size.width(), size.height());
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // The source rectangle is given in pixmap pixels and covers the whole figure, so each paint
    // scales from the full resolution and repeated resizing loses no quality.
    painter.drawPixmap(target, figure_, QRectF(QPointF(0, 0), QSizeF(figure_.size())));
}

void AbaFigureLabel::contextMenuEvent(QContextMenuEvent* event)
{
    if (figure_.isNull())
        return;
    QMenu menu(this);
    QAction* open = menu.addAction(QStringLiteral("Open zoomable figure\u2026"));
    QAction* save = menu.addAction(QStringLiteral("Save figure as PNG..."));
    // exec() returns null when the menu is dismissed, which matches neither action.
    QAction* chosen = menu.exec(event->globalPos());
    if (chosen == open)
        abaShowFigureViewer(this);
    else if (chosen == save)
        saveFromDialog(this, figure_, QStringLiteral("Save figure"), QStringLiteral("Save figure"),
                       QStringLiteral("The image could not be written to this location."));
}

AbaZoomView::~AbaZoomView() = default;

void AbaZoomView::zoomBy(double factor)
{
    // The view is only ever scaled evenly in both directions, so m11 stands for the total zoom.
    const double scale = transform().m11();
    if (!(scale > 0.0))
        return;
    // The limit applies to the total scale, and only the remaining step is applied: at scale 10 a
    // factor of 2 is cut to 16, so the view is scaled by 1.6. The member is called through this
    // because the local double hides its name.
    const double wanted = std::clamp(scale * factor, 0.02, 16.0);
    this->scale(wanted / scale, wanted / scale);
}

void AbaZoomView::wheelEvent(QWheelEvent* event)
{
    // Only the direction of the wheel counts. The two factors are inverses, so one step in and one
    // out return to the same scale unless a limit was reached.
    zoomBy(event->angleDelta().y() > 0 ? 1.2 : 1.0 / 1.2);
    event->accept();
}

QString abaPngFileName(const QString& chosen)
{
    if (chosen.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive))
        return chosen;
    return chosen + QStringLiteral(".png");
}

bool abaSaveFigurePng(const QPixmap& figure, const QString& chosen)
{
    return !figure.isNull() && figure.save(abaPngFileName(chosen), "PNG");
}

void abaShowFigureViewer(AbaFigureLabel* label)
{
    if (!label || label->figure().isNull())
        return;
    // The dialog lives on the stack and owns its layout, scene and view, so all of them go when
    // exec() has returned. That blocking call also keeps the references captured by the click
    // handlers valid.
    QDialog dialog(label);
    dialog.setObjectName(QStringLiteral("AbaFigureViewer"));
    dialog.setWindowTitle(QStringLiteral("Figure viewer \u2014 wheel to zoom, drag to pan"));
    dialog.resize(1150, 820);
    dialog.setWindowFlags(dialog.windowFlags() | Qt::WindowMaximizeButtonHint);
    auto* layout = new QVBoxLayout(&dialog);
    auto* buttons = new QHBoxLayout();
    const auto button = [&dialog, buttons](const QString& text) {
        auto* b = new QPushButton(text, &dialog);
        buttons->addWidget(b);
        return b;
    };
    QPushButton* zoomIn = button(QStringLiteral("Zoom +"));
    QPushButton* zoomOut = button(QStringLiteral("Zoom \u2212"));
    QPushButton* fit = button(QStringLiteral("Fit window"));
    QPushButton* actual = button(QStringLiteral("100%"));
    QPushButton* save = button(QStringLiteral("Save PNG\u2026"));
    buttons->addStretch(1);
    layout->addLayout(buttons);

    // One figure pixel is one scene unit, so "100%" shows the export resolution.
    QPixmap copy = label->figure();
    // Changes only this copy: the pixmap detaches from the one in the label, which keeps its ratio
    // for display.
    copy.setDevicePixelRatio(1.0);
    auto* scene = new QGraphicsScene(&dialog);
    scene->addPixmap(copy);
    auto* view = new AbaZoomView(scene, &dialog);
    view->setDragMode(QGraphicsView::ScrollHandDrag);
    view->setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    view->setRenderHint(QPainter::SmoothPixmapTransform, true);
    view->setBackgroundBrush(view->palette().brush(QPalette::Window));
    layout->addWidget(view, 1);

    // Computes the transform afresh from the scene's bounds instead of multiplying the current
    // one, so the result does not depend on earlier zooming.
    const auto fitView = [view, scene] { view->fitInView(scene->itemsBoundingRect(), Qt::KeepAspectRatio); };
    // 1.25 and 0.8 multiply to 1, so the two buttons undo each other.
    QObject::connect(zoomIn, &QPushButton::clicked, view, [view] { view->zoomBy(1.25); });
    QObject::connect(zoomOut, &QPushButton::clicked, view, [view] { view->zoomBy(0.8); });
    QObject::connect(actual, &QPushButton::clicked, view, [view] { view->resetTransform(); });
    QObject::connect(fit, &QPushButton::clicked, view, fitView);
    QObject::connect(save, &QPushButton::clicked, &dialog, [&dialog, label] {
        saveFromDialog(&dialog, label->figure(), QStringLiteral("Save full-resolution figure"),
                       QStringLiteral("Figure export"), QStringLiteral("Could not save this PNG."));
    });
    // Modal from the first show: exec() on a dialog already shown would not
    // make it modal any more.
    dialog.setModal(true);
    dialog.show();
    // Fitting has to follow show(), because only then has the layout given the view its real size;
    // an earlier fit would be computed for a provisional one.
    fitView();
    dialog.exec();
}

AbaReportBrowser::AbaReportBrowser(QWidget* parent) : QTextBrowser(parent) {}

AbaReportBrowser::~AbaReportBrowser() = default;

void AbaReportBrowser::showReport(const QString& html, QHash<QString, QImage> figures)
{
    // The map is filled before setHtml(), so an image request made while the text is being loaded
    // already finds its figure.
    images = std::move(figures);
    // The figures of the report shown before go with its text.
    document()->clear();
    setHtml(html);
    // The conversion the text's image handler makes of an image resource at
    // every request, made here once per figure.
    for (auto figure = images.constBegin(); figure != images.constEnd(); ++figure)
        document()->addResource(QTextDocument::ImageResource, QUrl(figure.key()), QPixmap::fromImage(figure.value()));
}

QVariant AbaReportBrowser::loadResource(int type, const QUrl& name)
{
    if (type == QTextDocument::ImageResource && !images.isEmpty()) {
        // The lookup compares the text of the URL, so a key in the map must be spelled exactly
        // like the image source in the HTML. Other names fall through to the normal loading.
        const auto found = images.constFind(name.toString());
        if (found != images.constEnd())
            return QVariant(found.value());
    }
    return QTextBrowser::loadResource(type, name);
}

} // namespace tarvik
