#pragma once
// The web-tile layer lives below the GUI libraries (the console tools use it
// too); this name stays for the map code that includes it from here.
#include "imagery/web_tiles.h"
