// Pogoda: the current weather for one city at a time.
#include "app/startup.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("pogoda");
    return pogoda::run();
}
