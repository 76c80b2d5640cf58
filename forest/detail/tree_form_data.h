#pragma once
// Compiled-in records of the five tree-form sets. The build writes their
// definitions from forest/tree_forms.csv (forest/tools/gen_tree_forms.cmake);
// the sizes here are the sets' fixed record counts, so a table with a row too
// many or too few does not compile.

#include "forest/tree_form.h"

namespace tarvik::detail {

extern const TreeForm kTreeFormsDefaultData[77];
extern const TreeForm kTreeFormsEastData[1077];
extern const TreeForm kTreeFormsWestData[1240];
extern const TreeForm kTreeFormsOnData[530];
extern const TreeForm kTreeFormsBcData[128];

} // namespace tarvik::detail
