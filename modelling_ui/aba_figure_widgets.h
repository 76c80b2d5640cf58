#pragma once
// The widgets that carry the figures of the area-based modelling window: the
// figure label (aspect-correct height, zoomable viewer, PNG export), the
// viewer's zoom view, and the report preview that serves its figure images
// from memory. GUI thread only.

#include <QGraphicsView>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTextBrowser>

#include <functional>

class QDialog;

namespace tarvik {

// A figure at full export resolution, shown scaled to the label's width.
class AbaFigureLabel : public QLabel {
public:
    explicit AbaFigureLabel(QWidget* parent);
    ~AbaFigureLabel() override;

    void setFigure(const QPixmap& figure);
    QPixmap figure() const { return figure_; }
    // Drops the figure and shows a text in its place.
    void setMessage(const QString& text);

    // Draws the figure again from the data it was made of (the report draws
    // it in its light style); empty when the page does not offer it.
    std::function<QImage()> renderer;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QPixmap figure_;
};

// The viewer's view: wheel zoom and zoom buttons, the total scale kept
// within 0.02 … 16.
class AbaZoomView : public QGraphicsView {
public:
    using QGraphicsView::QGraphicsView;
    ~AbaZoomView() override;
    void zoomBy(double factor);

protected:
    void wheelEvent(QWheelEvent* event) override;
};

// The modal zoomable viewer of a label's figure; nothing without a figure.
void abaShowFigureViewer(AbaFigureLabel* label);

// "figure" → "figure.png"; a name ending in ".png" in any case is kept.
QString abaPngFileName(const QString& chosen);
// Writes the figure as PNG under abaPngFileName(chosen); false when it could not.
bool abaSaveFigurePng(const QPixmap& figure, const QString& chosen);

// The report preview: image requests whose name is in `images` are answered
// from memory, so the preview never writes figures to disk.
class AbaReportBrowser : public QTextBrowser {
public:
    explicit AbaReportBrowser(QWidget* parent);
    ~AbaReportBrowser() override;

    QHash<QString, QImage> images;

    // Shows `html` whose figures are named in `figures`. The document holds
    // each figure as the pixmap it is drawn from, made once: every layout
    // and paint of the text asks for its figures again.
    void showReport(const QString& html, QHash<QString, QImage> figures);

    QVariant loadResource(int type, const QUrl& name) override;
};

} // namespace tarvik
