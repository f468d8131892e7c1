// The floor for memory under Wayland: a bare Qt window of Pogoda's size and title, empty, shown,
// saying when its first screen is painted as the program does.
#include "app/first_paint.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget w;
    w.setWindowTitle("Pogoda");
    w.setFixedSize(800, 400);
    pogoda::report_first_paint();
    w.show();
    return QApplication::exec();
}
