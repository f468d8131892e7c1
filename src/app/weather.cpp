// Pogoda: the current weather for one city at a time.
#include "app/process.h"
#include "app/startup.h"
#include "app/wayland_frame.h"
#include "service/http.h"
#include "service/weather_data.h"

#include <QApplication>

int main(int argc, char** argv) {
    pogoda::set_up_process();
    // after the standard descriptors are taken, before Qt's threads and any libcurl call
    pogoda::start_http();
    // the window's build runs while its first request is looked up, connected and answered
    pogoda::start_first_lookup();
    // a socket handed over by the compositor serves one connection only: Qt's
    const bool given_a_socket = qEnvironmentVariableIsSet("WAYLAND_SOCKET");
    QApplication app(argc, argv);
    pogoda::advance_weather_data();
    QApplication::setApplicationName("pogoda");
    // Qt puts this in the frame of a window whose title is empty, such as the message boxes
    QApplication::setApplicationDisplayName("Pogoda");
    // the Wayland app_id, which matches the window to its desktop entry and icon
    QGuiApplication::setDesktopFileName("invalid.pogoda.Pogoda");
    pogoda::frame_by_compositor(given_a_socket);
    pogoda::advance_weather_data();
    return pogoda::run();
}
