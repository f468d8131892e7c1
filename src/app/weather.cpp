// Pogoda: the current weather for one city at a time.
#include "app/startup.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("pogoda"); // ~/.config/pogoda/
    // Qt puts this in the frame of a window whose title is empty, such as the message boxes
    QApplication::setApplicationDisplayName("Pogoda");
    return pogoda::run();
}
