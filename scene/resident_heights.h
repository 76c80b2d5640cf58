#pragma once
// Declaring the resident cloud's Z values to be heights above ground, for
// files that were normalised before they were opened.

namespace tarvik {

class QtSceneModel;

// Heights in the resident frame carry no vertical shift: they are metres
// times the load scale, as the height normalisation makes them. Loading put
// the file's values through the z shift (by default minus the mid
// elevation), so the shift is taken out here; the loaded values are kept as
// the cloud's elevations. Every point with a finite Z becomes a valid
// height. A cloud already holding heights is left as it is.
void tarvikDeclareResidentHeights(QtSceneModel& scene);

} // namespace tarvik
