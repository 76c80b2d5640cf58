#pragma once
// What a watchdog thread may ask the X window system about a top-level window
// without touching any widget: its minimised and mapped states, a minimise
// request as the title-bar button sends it, and the screen pixels of a
// rectangle. It opens its own display connection (libX11 loaded at run time),
// so it may be used from one thread other than the GUI thread; it is not
// available without an X display.

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvik {

class NativeWindowProbe {
public:
    // Null when libX11 or the display cannot be opened.
    static std::unique_ptr<NativeWindowProbe> open();
    virtual ~NativeWindowProbe() = default;

    // Asks the window manager to iconify `window` (an X window id).
    virtual bool minimise(unsigned long window) = 0;
    // The window's iconic (window-manager state) and viewable (mapped) states.
    virtual bool state(unsigned long window, bool& iconic, bool& visible) = 0;
    // The screen pixels of the rectangle as 0xAARRGGBB, row by row.
    virtual bool capture(int x, int y, int width, int height, std::vector<std::uint32_t>& pixels) = 0;
};

} // namespace tarvik
