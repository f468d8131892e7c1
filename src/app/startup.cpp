#include "app/startup.h"

#include "app/search_box.h"
#include "view/first_paint.h"
#include "view/lookup.h"
#include "view/paint.h"
#include "view/window_state.h"

#include <QApplication>

#include <iostream>
#include <stdexcept>

namespace pogoda {

void create_window() {
    const QImage icon = load_picture("icon.ico");
    delete w.data();
    w = new QWidget;
    w->setObjectName("w");
    w->setWindowTitle("Pogoda");
    w->setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    w->setFixedSize(800, 400);
    // Keeps Qt from handing the focus to the entry when the window first becomes active,
    // which would clear the placeholder before anyone touched it.
    w->setFocus();
}

bool guarded_startup() {
    try {
        rect(0, 0, 800, 50, bar_colour);
        search_box_entry();
        set_date_text();
        label(default_city);
        search_box_button();
        return true;
    } catch (const std::exception& e) {
        std::cerr << "pogoda: offline: " << e.what() << std::endl;
        return false;
    }
}

void show_offline() {
    rect(0, 0, 800, 400, "white");
    imgx = load_picture("nointernet.png");
    picture_label(imgx, (800 - imgx.width()) / 2, (400 - imgx.height()) / 2)
        ->setAccessibleName("Brak połączenia z internetem");
}

int run() {
    try {
        load_fonts();
        create_window();
        if (!guarded_startup()) show_offline();
        report_first_paint();
        w->show();
    } catch (const std::exception& e) {
        std::cerr << "pogoda: " << e.what() << std::endl;
        delete w.data();
        return 1;
    }
    return QApplication::exec();
}

} // namespace pogoda
