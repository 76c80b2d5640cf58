#pragma once
// Compiled-in records of the five tree-form sets, written by
// forest/tools/gen_tree_forms.py into tree_form_data.cpp.

#include "forest/tree_form.h"

namespace tarvik::detail {

extern const TreeForm kTreeFormsDefaultData[77];
extern const TreeForm kTreeFormsEastData[1077];
extern const TreeForm kTreeFormsWestData[1240];
extern const TreeForm kTreeFormsOnData[530];
extern const TreeForm kTreeFormsBcData[128];

} // namespace tarvik::detail
