#include "app/wayland_frame.h"

#include <QGuiApplication>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

namespace pogoda {
namespace {

// Whether the Wayland compositor announces the global `interface`. Asked on a connection of our
// own, through the libwayland-client that Qt's Wayland plugin has loaded; false when it cannot be
// asked.
bool compositor_offers(const char* interface) {
    void* lib = dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return false;
    const auto connect = reinterpret_cast<void* (*)(const char*)>(dlsym(lib, "wl_display_connect"));
    const auto marshal = reinterpret_cast<void* (*)(void*, uint32_t, const void*, ...)>(
        dlsym(lib, "wl_proxy_marshal_constructor"));
    const auto add_listener =
        reinterpret_cast<int (*)(void*, const void*, void*)>(dlsym(lib, "wl_proxy_add_listener"));
    const auto roundtrip = reinterpret_cast<int (*)(void*)>(dlsym(lib, "wl_display_roundtrip"));
    const auto destroy = reinterpret_cast<void (*)(void*)>(dlsym(lib, "wl_proxy_destroy"));
    const auto disconnect = reinterpret_cast<void (*)(void*)>(dlsym(lib, "wl_display_disconnect"));
    const void* registry_interface = dlsym(lib, "wl_registry_interface");
    struct Seen {
        const char* wanted;
        bool found = false;
    } seen{interface};
    // wl_registry's events: global and global_remove
    struct RegistryListener {
        void (*global)(void*, void*, uint32_t, const char*, uint32_t);
        void (*global_remove)(void*, void*, uint32_t);
    } static const listener = {
        [](void* data, void*, uint32_t, const char* name, uint32_t) {
            auto* s = static_cast<Seen*>(data);
            if (std::strcmp(name, s->wanted) == 0) s->found = true;
        },
        [](void*, void*, uint32_t) {},
    };
    void* display = nullptr;
    if (connect && marshal && add_listener && roundtrip && destroy && disconnect &&
        registry_interface && (display = connect(nullptr))) {
        // wl_display.get_registry is request 1; its one argument is the new object
        if (void* registry = marshal(display, 1, registry_interface, nullptr)) {
            if (add_listener(registry, &listener, &seen) == 0) roundtrip(display);
            destroy(registry);
        }
        disconnect(display);
    }
    dlclose(lib);
    return seen.found;
}

} // namespace

// Under Wayland, Qt 6.4 draws a window's frame only after starting EGL, and Mesa's EGL brings
// LLVM: about 50 MiB for a program that paints without OpenGL. It does so even where the
// compositor draws the frame itself (it offers xdg-decoration, as KWin and sway do), and Qt's own
// frame is then never shown: there it is turned off, which spares EGL, unless the user has chosen
// a decoration or a buffer integration. Where Qt's frame is the only one (weston, GNOME's
// Wayland), it stays.
void frame_by_compositor(bool given_a_socket) {
    if (!QGuiApplication::platformName().startsWith("wayland") || given_a_socket) return;
    for (const char* chosen : {"QT_WAYLAND_DISABLE_WINDOWDECORATION", "QT_WAYLAND_DECORATION",
                               "QT_WAYLAND_CLIENT_BUFFER_INTEGRATION"})
        if (qEnvironmentVariableIsSet(chosen)) return;
    if (compositor_offers("zxdg_decoration_manager_v1"))
        qputenv("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1"); // read when the first window shows
}

} // namespace pogoda
