// Tarvik: the desktop program. Also runs the shared command-line tools when
// started with --tool, without opening a window.
#include "desktop/desktop_startup.h"

int main(int argc, char** argv)
{
    return tarvik::tarvikDesktopMain(argc, argv);
}
