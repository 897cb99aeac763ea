// Sends WM_DELETE_WINDOW to a top-level window, as a window manager's close button does.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

namespace {

bool close_titled(const std::string& title, long pid, bool only_find) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return false;
    // Windows of other programs on a shared display may vanish while we look at them.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    const Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False), del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    bool sent = false;
    Window root_ret, parent_ret, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent_ret, &children, &count)) {
        for (unsigned i = 0; i < count && !sent; ++i) {
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(dpy, children[i], net_name, 0, 1024, False, utf8, &type, &format, &n, &after,
                                   &data) == Success &&
                data) {
                long owner = -1;
                Atom pt;
                int pf;
                unsigned long pn, pa;
                unsigned char* pd = nullptr;
                if (XGetWindowProperty(dpy, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &pt, &pf, &pn, &pa, &pd) ==
                        Success &&
                    pd) {
                    if (pn == 1)
                        owner = static_cast<long>(*reinterpret_cast<unsigned long*>(pd));
                    XFree(pd);
                }
                // Several programs may show the same title on a shared test display.
                if (std::string(reinterpret_cast<char*>(data), n) == title && owner == pid && only_find) {
                    sent = true;
                } else if (std::string(reinterpret_cast<char*>(data), n) == title && owner == pid) {
                    XEvent ev{};
                    ev.xclient.type = ClientMessage;
                    ev.xclient.window = children[i];
                    ev.xclient.message_type = protocols;
                    ev.xclient.format = 32;
                    ev.xclient.data.l[0] = static_cast<long>(del);
                    ev.xclient.data.l[1] = CurrentTime;
                    XSendEvent(dpy, children[i], False, NoEventMask, &ev);
                    XFlush(dpy);
                    sent = true;
                }
                XFree(data);
            }
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(dpy);
    return sent;
}

} // namespace

bool close_window_titled(const std::string& title, long pid) { return ::close_titled(title, pid, false); }
bool window_titled_exists(const std::string& title, long pid) { return ::close_titled(title, pid, true); }
