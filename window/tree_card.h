#pragma once
// The floating attribute card of a tree picked in the 3D view: the metrics of
// a segmented tree, or the model of a placed tree of the virtual forest.

#include <QStringList>

#include <cstdint>

class QFrame;

namespace tarvik {

class TarvikMainWindow;
struct TarvikTreeAttribute;

// The card's "%1: %2" rows of a segmented tree; x and y are converted to
// source coordinates with the cloud's load transform.
QStringList tarvikTreeCardRows(const TarvikTreeAttribute& tree, double shiftX, double shiftY, double scale);

// Builds and shows the card near the cursor; null when the ID is neither in
// the tree list nor among the placed objects.
QFrame* tarvikShowTreeCard(TarvikMainWindow& window, std::uint32_t treeId);

} // namespace tarvik
