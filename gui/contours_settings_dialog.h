#pragma once
// The forms that edit contour settings: the parameter rows of the standalone
// Contours tool and the properties dialog of a workflow's Contours node.

#include <QString>

class QCheckBox;
class QDoubleSpinBox;
class QFormLayout;
class QSpinBox;
class QWidget;

namespace tarvik {

struct WorkflowNode;

// Sets up the boxes (interval 0.01 to 10000 m at 5, base -100000 to 100000 at
// 0, iterations 1 to 8 at 1) and adds the rows "Interval", "Base elevation",
// the smoothing check box and "Smoothing iterations" to `form`, in that order.
// The interval and base are elevations of the DTM, in its z unit, which
// `zUnit` names ("m", "ft") as their suffix.
void tarvikAddContourParamRows(QFormLayout* form, QDoubleSpinBox* interval, QDoubleSpinBox* base,
                               QCheckBox* smooth, QSpinBox* iterations, const QString& zUnit = QStringLiteral("m"));

// Modal "Contours" dialog over the node's enabled flag, interval, base,
// smoothing iterations and display flag; `zUnit` names the z unit of the DTM
// the node contours, as in the rows above. True when the user pressed OK; the
// node is changed only then.
bool tarvikEditContoursNode(QWidget* parent, WorkflowNode& node, const QString& zUnit = QStringLiteral("m"));

} // namespace tarvik
