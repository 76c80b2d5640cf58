/*
 * Shows one tree's attributes as a popup near the cursor. The id is looked up among the segmented
 * trees of the scene model first, and among the placed forest objects only when none of those has
 * it; both ways end in the same card builder and differ in their rows, source line and its colour.
 * Positions are held in the local frame and turned back into source coordinates for display. The
 * card is a child of the main window and deletes itself when closed, so callers must not use the
 * returned pointer after that.
 */
#include "window/tree_card.h"

#include <QCursor>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "canopy/tree_attributes.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Shared by both kinds of card. The caller's rule for TreeCardSource is appended to it, and its ID
// selector outranks the plain QLabel rule here, so the source line keeps its own colour and size.
const char* const kStyleBase =
    "QFrame{background:#181f24;border:1px solid #3a4149;border-radius:8px;}"
    "QLabel{color:#c7cdd3;background:transparent;font-family:'Segoe UI';font-size:11px;}"
    "QLabel#TreeCardTitle{color:#eef3f8;font-weight:600;font-size:13px;}"
    "QToolButton#TreeCardClose{color:#f2f5f7;background:transparent;border:0;border-radius:9px;font-size:16px;"
    "font-weight:600;padding:0;}"
    "QToolButton#TreeCardClose:hover{background:#a83f48;color:white;}";

QString fixed(double v, int decimals) {
    return QLocale::c().toString(v, 'f', decimals);
}

QString row(const char* name, const QString& value) {
    // Both places are filled in one call, so a model name that itself contains %1 is not
    // substituted again.
    return QStringLiteral("%1: %2").arg(QString::fromUtf8(name), value);
}

// Inverse of local = (source + shift) x scale: local 50 with shift -1000 and scale 0.5 gives 50 /
// 0.5 + 1000 = 1100. The lower bound on the scale avoids a division by zero.
double toSource(double local, double shift, double scale) {
    return local / std::max(scale, 1e-15) - shift;
}

QFrame* buildCard(TarvikMainWindow& window, const QString& title, const QString& closeTip, const QStringList& rows,
                  const QString& source, const char* sourceRule) {
    // A Qt popup closes by itself on a click outside it, so the close button is not the only way
    // out.
    auto* card = new QFrame(&window, Qt::Popup | Qt::FramelessWindowHint);
    card->setObjectName(QStringLiteral("TreeCard"));
    card->setAttribute(Qt::WA_DeleteOnClose);
    card->setStyleSheet(QString::fromLatin1(kStyleBase) + QString::fromLatin1(sourceRule));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(13, 10, 13, 10);
    layout->setSpacing(3);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(6);
    auto* titleLabel = new QLabel(title, card);
    titleLabel->setObjectName(QStringLiteral("TreeCardTitle"));
    header->addWidget(titleLabel, 1);
    auto* close = new QToolButton(card);
    close->setObjectName(QStringLiteral("TreeCardClose"));
    close->setText(QStringLiteral("×"));
    close->setFixedSize(20, 20);
    if (!closeTip.isEmpty())
        close->setToolTip(closeTip);
    QObject::connect(close, &QToolButton::clicked, card, &QWidget::close);
    header->addWidget(close);
    layout->addLayout(header);
    for (const QString& text : rows)
        layout->addWidget(new QLabel(text, card));
    auto* sourceLabel = new QLabel(source, card);
    sourceLabel->setObjectName(QStringLiteral("TreeCardSource"));
    layout->addWidget(sourceLabel);
    // The size is settled only after all labels are in, and the offset below keeps the card's
    // corner clear of the pointer.
    card->adjustSize();
    card->move(QCursor::pos() + QPoint(14, 10));
    card->show();
    card->raise();
    return card;
}

} // namespace

QStringList tarvikTreeCardRows(const TarvikTreeAttribute& t, double shiftX, double shiftY, double scale) {
    QStringList rows;
    rows << row("Height", fixed(t.HMAX, 1) + QStringLiteral(" m"));
    rows << row("Crown radius", fixed(t.CRAD, 2) + QStringLiteral(" m"));
    // Optional metrics get a row only when positive, which leaves out zero and NaN alike.
    if (t.crown_diameter > 0.0f)
        rows << row("Crown width", fixed(t.crown_diameter, 2) + QStringLiteral(" m"));
    if (t.CPA > 0.0f)
        rows << row("Crown area", fixed(t.CPA, 1) + QStringLiteral(" m2"));
    if (t.CBH > 0.0f)
        rows << row("Crown base ht.", fixed(t.CBH, 1) + QStringLiteral(" m"));
    if (t.CL > 0.0f)
        rows << row("Crown length", fixed(t.CL, 1) + QStringLiteral(" m"));
    // An infinite volume would pass the first test, hence the second. The alpha shape flag wins
    // when both method flags are set.
    if (t.CV > 0.0f && std::isfinite(t.CV))
        rows << row("Crown volume", fixed(t.CV, 2) + QStringLiteral(" m3") +
                                        (t.volume_from_alpha_shape    ? QStringLiteral(" (alpha shape)")
                                         : t.volume_from_convex_hull ? QStringLiteral(" (convex hull)")
                                                                     : QString()));
    if (std::fabs(t.lean_deg) > 0.1f)
        rows << row("Lean", fixed(t.lean_deg, 1) + QStringLiteral(" deg"));
    rows << row("Condition", QString::fromUtf8(tree_condition_name(t.condition)));
    rows << row("X (source)", fixed(toSource(t.x, shiftX, scale), 2));
    rows << row("Y (source)", fixed(toSource(t.y, shiftY, scale), 2));
    return rows;
}

QFrame* tarvikShowTreeCard(TarvikMainWindow& window, std::uint32_t treeId) {
    const QtSceneModel& scene = *window.sceneModel;
    const PointCloudLoadTransform& t = scene.transform;
    const auto tree = std::find_if(scene.trees.begin(), scene.trees.end(),
                                   [treeId](const TarvikTreeAttribute& a) { return a.tree_id == treeId; });
    if (tree != scene.trees.end())
        return buildCard(window, QStringLiteral("Tree #%1").arg(treeId),
                         QStringLiteral("Close tree attributes and clear selection"),
                         tarvikTreeCardRows(*tree, t.shift_x, t.shift_y, t.scale),
                         QStringLiteral("Source: ITD (segmented from LiDAR)"),
                         "QLabel#TreeCardSource{color:#7cb51b;font-size:9px;}");
    const auto& placements = scene.forestScene.placements;
    const auto placed = std::find_if(placements.begin(), placements.end(), [treeId](const ForestPlacement& p) {
        // Zero and negative ids are refused before the cast, because a negative one would wrap to
        // a large unsigned number and might match.
        return p.treeId > 0 && static_cast<std::uint32_t>(p.treeId) == treeId;
    });
    if (placed == placements.end())
        return nullptr;
    const auto& models = scene.forestScene.models;
    QString model = QStringLiteral("imported model");
    // An index past the model list or a model without a name keeps the general wording.
    if (placed->modelIndex < models.size() && !models[placed->modelIndex].name.isEmpty())
        model = models[placed->modelIndex].name;
    const QStringList rows{row("Model", model), row("X (source)", fixed(toSource(placed->x, t.shift_x, t.scale), 2)),
                           row("Y (source)", fixed(toSource(placed->y, t.shift_y, t.scale), 2))};
    return buildCard(window, QStringLiteral("Placed tree #%1").arg(treeId), QString(), rows,
                     QStringLiteral("Source: placed 3D model (no LiDAR tree metrics)"),
                     "QLabel#TreeCardSource{color:#e0a63c;font-size:9px;}");
}

} // namespace tarvik
