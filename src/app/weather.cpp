// Pogoda: the current weather for one city at a time.
#include "app/process.h"
#include "app/startup.h"
#include "app/wayland_frame.h"
#include "service/http.h"

#include <QApplication>

int main(int argc, char** argv) {
    pogoda::set_up_process();
    // after the standard descriptors are taken, before Qt's threads and any libcurl call
    pogoda::start_http();
    // a socket handed over by the compositor serves one connection only: Qt's
    const bool given_a_socket = qEnvironmentVariableIsSet("WAYLAND_SOCKET");
    QApplication app(argc, argv);
    QApplication::setApplicationName("pogoda");
    // Qt puts this in the frame of a window whose title is empty, such as the message boxes
    QApplication::setApplicationDisplayName("Pogoda");
    // the Wayland app_id, which matches the window to its desktop entry and icon
    QGuiApplication::setDesktopFileName("invalid.pogoda.Pogoda");
    pogoda::frame_by_compositor(given_a_socket);
    return pogoda::run();
}
