// Finds a top-level window by title and owner through Xlib, and acts on it as a window manager
// would: sends WM_DELETE_WINDOW, reads its geometry, size hints and class, resizes it.
#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_display() {
    DisplayPtr dpy(XOpenDisplay(nullptr));
    // Windows of other programs on a shared display may vanish while we look at them.
    if (dpy)
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return dpy;
}

// Reads a whole property of one type; empty when it is absent.
std::vector<unsigned char> property(Display* dpy, Window w, Atom name, Atom type, int& format,
                                    unsigned long& items) {
    Atom actual;
    unsigned long after;
    unsigned char* data = nullptr;
    std::vector<unsigned char> out;
    items = 0;
    if (XGetWindowProperty(dpy, w, name, 0, 1024, False, type, &actual, &format, &items, &after, &data) ==
            Success &&
        data) {
        const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        out.assign(data, data + items * unit);
        XFree(data);
    }
    return out;
}

bool is_titled(Display* dpy, Window w, const std::string& title, long pid) {
    int format = 0;
    unsigned long n = 0;
    const auto name = property(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False),
                               XInternAtom(dpy, "UTF8_STRING", False), format, n);
    if (std::string(name.begin(), name.end()) != title)
        return false;
    // Several programs may show the same title on a shared test display.
    const auto owner = property(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, format, n);
    return n == 1 && static_cast<long>(*reinterpret_cast<const unsigned long*>(owner.data())) == pid;
}

std::vector<Window> children_of(Display* dpy, Window w) {
    Window root_ret, parent_ret, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy, w, &root_ret, &parent_ret, &children, &count) && children) {
        out.assign(children, children + count);
        XFree(children);
    }
    return out;
}

// Looks at the root's children and, for a reparenting window manager, one level inside its frames.
Window find_titled(Display* dpy, const std::string& title, long pid) {
    for (Window top : children_of(dpy, DefaultRootWindow(dpy))) {
        if (is_titled(dpy, top, title, pid))
            return top;
        for (Window inner : children_of(dpy, top))
            if (is_titled(dpy, inner, title, pid))
                return inner;
    }
    return None;
}

// A connection and the window found on it; w stays None when either is missing.
struct Titled {
    DisplayPtr dpy;
    Window w = None;
};

Titled open_titled(const std::string& title, long pid) {
    Titled t{open_display()};
    if (t.dpy)
        t.w = find_titled(t.dpy.get(), title, pid);
    return t;
}

// What the window manager sends when the user closes a window.
void ask_to_close(Display* dpy, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
}

bool close_titled(const std::string& title, long pid, bool only_find) {
    const auto [dpy, w] = open_titled(title, pid);
    if (w == None)
        return false;
    if (!only_find) {
        ask_to_close(dpy.get(), w);
        XFlush(dpy.get());
    }
    return true;
}

} // namespace

bool close_window_titled(const std::string& title, long pid) {
    return ::close_titled(title, pid, false);
}
bool window_titled_exists(const std::string& title, long pid) {
    return ::close_titled(title, pid, true);
}

std::optional<X11WindowState> window_state_titled(const std::string& title, long pid) {
    const auto [dpy, w] = open_titled(title, pid);
    Display* d = dpy.get();
    XWindowAttributes attrs;
    if (w == None || !XGetWindowAttributes(d, w, &attrs))
        return std::nullopt;
    X11WindowState s;
    s.viewable = attrs.map_state == IsViewable;
    s.width = attrs.width;
    s.height = attrs.height;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &s.x, &s.y, &child);
    s.root_width = DisplayWidth(d, DefaultScreen(d));
    s.root_height = DisplayHeight(d, DefaultScreen(d));

    int format = 0;
    unsigned long n = 0;
    const auto extents = property(d, w, XInternAtom(d, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, format, n);
    if (n == 4) {
        const auto* e = reinterpret_cast<const unsigned long*>(extents.data());
        s.frame_left = static_cast<int>(e[0]);
        s.frame_right = static_cast<int>(e[1]);
        s.frame_top = static_cast<int>(e[2]);
        s.frame_bottom = static_cast<int>(e[3]);
    }

    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, w, &hints, &supplied)) {
        s.has_min_size = (hints.flags & PMinSize) != 0;
        s.min_width = hints.min_width;
        s.min_height = hints.min_height;
        s.has_max_size = (hints.flags & PMaxSize) != 0;
        s.max_width = hints.max_width;
        s.max_height = hints.max_height;
    }
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
        s.instance_name = hint.res_name ? hint.res_name : "";
        s.class_name = hint.res_class ? hint.res_class : "";
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return s;
}

bool resize_window_titled(const std::string& title, long pid, int width, int height) {
    const auto [dpy, w] = open_titled(title, pid);
    if (w == None)
        return false;
    XResizeWindow(dpy.get(), w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(dpy.get());
    return true;
}

int count_windows_titled(const std::string& title, long pid) {
    const DisplayPtr dpy = open_display();
    if (!dpy)
        return 0;
    int n = 0;
    for (Window top : children_of(dpy.get(), DefaultRootWindow(dpy.get()))) {
        if (is_titled(dpy.get(), top, title, pid))
            ++n;
        for (Window inner : children_of(dpy.get(), top))
            n += is_titled(dpy.get(), inner, title, pid);
    }
    return n;
}

namespace {

bool is_viewable_of_class(Display* dpy, Window w, const std::string& cls) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable)
        return false;
    XClassHint hint{};
    if (!XGetClassHint(dpy, w, &hint))
        return false;
    const bool same = hint.res_class && cls == hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return same;
}

// The top-level windows on the screen whose WM_CLASS class is `cls`, whichever program shows them.
std::vector<Window> viewable_of_class(Display* dpy, const std::string& cls) {
    std::vector<Window> out;
    for (Window top : children_of(dpy, DefaultRootWindow(dpy))) {
        if (is_viewable_of_class(dpy, top, cls))
            out.push_back(top);
        for (Window inner : children_of(dpy, top))
            if (is_viewable_of_class(dpy, inner, cls))
                out.push_back(inner);
    }
    return out;
}

} // namespace

int count_viewable_windows_of_class(const std::string& cls) {
    const DisplayPtr dpy = open_display();
    return dpy ? static_cast<int>(viewable_of_class(dpy.get(), cls).size()) : 0;
}

int close_windows_of_class(const std::string& cls) {
    const DisplayPtr dpy = open_display();
    if (!dpy)
        return 0;
    const auto windows = viewable_of_class(dpy.get(), cls);
    for (Window w : windows)
        ask_to_close(dpy.get(), w);
    XFlush(dpy.get());
    return static_cast<int>(windows.size());
}

bool press_key_in_window_titled(const std::string& title, long pid, const std::string& key) {
    const auto [dpy, w] = open_titled(title, pid);
    const KeySym sym = XStringToKeysym(key.c_str());
    if (w == None || sym == NoSymbol)
        return false;
    // As a user does: the window gets the keyboard, then the key is pressed on it. A sent key event
    // is not enough, GTK takes keys only in a window that has the keyboard.
    XSetInputFocus(dpy.get(), w, RevertToParent, CurrentTime);
    XSync(dpy.get(), False);
    const KeyCode code = XKeysymToKeycode(dpy.get(), sym);
    XTestFakeKeyEvent(dpy.get(), code, True, CurrentTime);
    XTestFakeKeyEvent(dpy.get(), code, False, CurrentTime);
    XFlush(dpy.get());
    return true;
}

bool press_keys_in_window_of_class(const std::string& cls, const std::vector<std::string>& keys) {
    const DisplayPtr dpy = open_display();
    if (!dpy)
        return false;
    const auto windows = viewable_of_class(dpy.get(), cls);
    if (windows.size() != 1)
        return false;
    XSetInputFocus(dpy.get(), windows[0], RevertToParent, CurrentTime);
    XSync(dpy.get(), False);
    // At a typist's pace: the window takes the keyboard first, and each key is its own event.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& key : keys) {
        const KeyCode code = XKeysymToKeycode(dpy.get(), XStringToKeysym(key.c_str()));
        if (code == 0)
            return false;
        XTestFakeKeyEvent(dpy.get(), code, True, CurrentTime);
        XTestFakeKeyEvent(dpy.get(), code, False, CurrentTime);
        XSync(dpy.get(), False);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}
