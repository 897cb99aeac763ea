#include "software_gl.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <glib.h>

#include <cstring>
#include <string_view>

namespace yvo::shell {

namespace {

bool truthy(const char* v) {
    return v && *v && std::string_view(v) != "0" && std::string_view(v) != "false";
}

} // namespace

bool gl_is_software_only() {
    if (truthy(g_getenv("LIBGL_ALWAYS_SOFTWARE")))
        return true;
    // Device enumeration loads no driver (a few ms); initialising a display would start the
    // rasteriser itself (about 100 ms).
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!client || !std::strstr(client, "EGL_EXT_device_enumeration"))
        return false;
    auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string =
        reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (!query_devices || !query_string)
        return false;
    EGLDeviceEXT devices[32];
    EGLint count = 0;
    if (!query_devices(32, devices, &count))
        return false;
    for (EGLint i = 0; i < count; ++i) {
        const char* ext = query_string(devices[i], EGL_EXTENSIONS);
        if (!ext || !std::strstr(ext, "EGL_MESA_device_software"))
            return false; // a GPU (or a device we cannot tell): leave the web view's own choice
    }
    return true;
}

void choose_painting_for_gl() {
    if (g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"))
        return;
    if (gl_is_software_only())
        g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

} // namespace yvo::shell
