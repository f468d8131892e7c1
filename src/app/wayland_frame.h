#pragma once
// Under Wayland, lets the compositor draw the window's frame where it offers to, which spares
// Qt 6.4 starting EGL (and Mesa's LLVM, about 50 MiB) just to draw a frame of its own.

namespace pogoda {

// Call once the QApplication exists, before the first window shows. `given_a_socket`: the
// compositor handed over WAYLAND_SOCKET, which serves Qt's connection only.
void frame_by_compositor(bool given_a_socket);

} // namespace pogoda
