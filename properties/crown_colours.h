#pragma once
// Colouring and opacity of a tree-crown layer: the 3D alpha-shape surfaces of
// the trees, seven floats per vertex (x, y, z, red, green, blue, alpha), with
// the tree ID (meshArrayE) and opacity weight (meshArrayA) of every vertex.

#include <QStringList>

namespace tarvik {

struct VectorLayerRecord;

// A crown layer has surfaces and no feature with a 2D geometry.
bool tarvikIsCrownLayer(const VectorLayerRecord& layer);

// The attributes crowns can be coloured by: every non-text attribute except
// "tree_id", "colour" and "transparency", in attribute order.
QStringList tarvikCrownColourAttributes(const VectorLayerRecord& layer);

// Colours the vertices: 0 each tree's "colour" attribute (black when it has
// none), 1 the palette over the tree IDs, 2 and up the palette over the
// (colorBy - 2)-th colour attribute. Vertices of a tree without a value or a
// colour are drawn light grey; an attribute equal for all trees gives the
// palette's middle. Alpha is kept.
void tarvikRecolorTreeCrowns(VectorLayerRecord& layer, int colorBy, int palette);

// Every vertex's alpha becomes its weight times `opacity`, within 0..1.
void tarvikSetCrownOpacity(VectorLayerRecord& layer, float opacity);

} // namespace tarvik
