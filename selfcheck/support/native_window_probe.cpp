/*
 * Loads libX11 at run time and answers window questions over a private display connection. The
 * factory hands out a probe only after every function pointer is bound and the display is open, so
 * the query methods call through those pointers without testing them. The destructor also cleans
 * up a load that stopped halfway.
 */
#include "selfcheck/support/native_window_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <algorithm>
#include <type_traits>

namespace tarvik {

namespace {

class X11Probe final : public NativeWindowProbe {
public:
    ~X11Probe() override
    {
        // The display is closed first because closeDisplay_ points into the library that dlclose
        // may unmap.
        if (display_ && closeDisplay_)
            closeDisplay_(display_);
        if (library_)
            dlclose(library_);
    }

    bool load()
    {
        library_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!library_)
            return false;
        bool ok = true;
        // Binding goes on after a missing symbol and only clears ok; the display is not opened
        // unless all the names were found. The cast takes its type from the member passed in, so
        // each declaration below must match the Xlib signature.
        auto bind = [this, &ok](auto& target, const char* name) {
            target = reinterpret_cast<std::remove_reference_t<decltype(target)>>(dlsym(library_, name));
            ok = ok && target != nullptr;
        };
        bind(openDisplay_, "XOpenDisplay");
        bind(closeDisplay_, "XCloseDisplay");
        bind(defaultScreen_, "XDefaultScreen");
        bind(rootWindow_, "XRootWindow");
        bind(iconify_, "XIconifyWindow");
        bind(flush_, "XFlush");
        bind(attributes_, "XGetWindowAttributes");
        bind(internAtom_, "XInternAtom");
        bind(property_, "XGetWindowProperty");
        bind(free_, "XFree");
        bind(getImage_, "XGetImage");
        if (!ok)
            return false;
        display_ = openDisplay_(nullptr);
        return display_ != nullptr;
    }

    bool minimise(unsigned long window) override
    {
        const Status sent = iconify_(display_, window, defaultScreen_(display_));
        // No event loop serves this connection, so without the flush the request could stay in
        // Xlib's output buffer. The result says that the request was sent, not that the window is
        // already iconic.
        flush_(display_);
        return sent != 0;
    }

    bool state(unsigned long window, bool& iconic, bool& visible) override
    {
        XWindowAttributes attributes{};
        if (!attributes_(display_, window, &attributes))
            return false;
        // IsViewable needs the window and all its ancestors mapped; a mapped window under an
        // unmapped parent does not count.
        visible = attributes.map_state == IsViewable;
        iconic = false;
        const Atom wmState = internAtom_(display_, "WM_STATE", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // A window without WM_STATE still gives Success, but with no data, and so counts as not
        // iconic.
        if (property_(display_, window, wmState, 0, 2, False, wmState, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            // Xlib returns format 32 items as an array of long, even where long has 64 bits, hence
            // the cast.
            if (format == 32 && count >= 1)
                iconic = reinterpret_cast<const long*>(data)[0] == IconicState;
            free_(data);
        }
        return true;
    }

    bool capture(int x, int y, int width, int height, std::vector<std::uint32_t>& pixels) override
    {
        // A rectangle reaching past the screen is an X error that ends the
        // program: only the part on the screen is read, the rest stays black.
        const Window root = rootWindow_(display_, defaultScreen_(display_));
        XWindowAttributes screen{};
        if (!attributes_(display_, root, &screen))
            return false;
        // The buffer gets its full size in opaque black before the rectangle is tested, so a
        // rectangle wholly off the screen returns false with black pixels.
        pixels.assign(static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0)),
                      0xff000000u);
        const int left = std::max(x, 0), top = std::max(y, 0);
        const int right = std::min(x + width, screen.width), bottom = std::min(y + height, screen.height);
        if (width <= 0 || height <= 0 || right <= left || bottom <= top)
            return false;
        XImage* image = getImage_(display_, root, left, top, static_cast<unsigned>(right - left),
                                  static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
        if (!image)
            return false;
        for (int row = 0; row < bottom - top; ++row)
            for (int column = 0; column < right - left; ++column) {
                // Pixel reading and destroy_image go through the image's own function table and
                // need no symbol from the library.
                const unsigned long value = image->f.get_pixel(image, column, row);
                const unsigned long rm = image->red_mask ? image->red_mask : 1;
                const unsigned long gm = image->green_mask ? image->green_mask : 1;
                const unsigned long bm = image->blue_mask ? image->blue_mask : 1;
                // Scales a channel of any mask width to 0..255: with mask 0xf800 a stored 16 of 31
                // gives 16 * 255 / 31 = 131. A zero mask is replaced by 1 to avoid dividing by
                // zero.
                const auto r = static_cast<std::uint32_t>((value & rm) * 255 / rm);
                const auto g = static_cast<std::uint32_t>((value & gm) * 255 / gm);
                const auto b = static_cast<std::uint32_t>((value & bm) * 255 / bm);
                // Shifts back from the clipped part to the requested rectangle: for x = -10, left
                // is 0 and screen column 0 lands in buffer column 10.
                const std::size_t at = static_cast<std::size_t>(row + top - y) * static_cast<std::size_t>(width) +
                                       static_cast<std::size_t>(column + left - x);
                pixels[at] = 0xff000000u | (r << 16) | (g << 8) | b;
            }
        image->f.destroy_image(image);
        return true;
    }

private:
    void* library_ = nullptr;
    Display* display_ = nullptr;
    Display* (*openDisplay_)(const char*) = nullptr;
    int (*closeDisplay_)(Display*) = nullptr;
    int (*defaultScreen_)(Display*) = nullptr;
    Window (*rootWindow_)(Display*, int) = nullptr;
    Status (*iconify_)(Display*, Window, int) = nullptr;
    int (*flush_)(Display*) = nullptr;
    Status (*attributes_)(Display*, Window, XWindowAttributes*) = nullptr;
    Atom (*internAtom_)(Display*, const char*, Bool) = nullptr;
    int (*property_)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*, unsigned long*,
                     unsigned char**) = nullptr;
    int (*free_)(void*) = nullptr;
    XImage* (*getImage_)(Display*, Drawable, int, int, unsigned, unsigned, unsigned long, int) = nullptr;
};

} // namespace

std::unique_ptr<NativeWindowProbe> NativeWindowProbe::open()
{
    auto probe = std::make_unique<X11Probe>();
    if (!probe->load())
        return nullptr;
    return probe;
}

} // namespace tarvik
