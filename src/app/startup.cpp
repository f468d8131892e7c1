#include "app/startup.h"

#include "app/first_paint.h"
#include "app/layout.h"
#include "app/search_box.h"
#include "app/state.h"
#include "view/lookup.h"
#include "view/paint.h"
#include "view/state.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>

#include <iostream>
#include <stdexcept>

namespace pogoda {

using namespace app_layout;

namespace {

// A window of fixed size has no fullscreen or maximised state: one that a window manager
// sets anyway is taken back at once, and the window keeps its size.
class StaysFixed : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* o, QEvent* e) override {
        constexpr Qt::WindowStates larger = Qt::WindowFullScreen | Qt::WindowMaximized;
        auto* wd = qobject_cast<QWidget*>(o);
        if (e->type() == QEvent::WindowStateChange && wd && (wd->windowState() & larger))
            QMetaObject::invokeMethod(
                wd, [wd, larger] { wd->setWindowState(wd->windowState() & ~larger); },
                Qt::QueuedConnection);
        return QObject::eventFilter(o, e);
    }
};

} // namespace

QString find_data_folder() {
    if (QFileInfo(icon_file).isFile()) return ""; // the working directory
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../share/pogoda");
}

void load_fonts() {
    const QDir fonts(data_file(fonts_folder));
    for (const auto& f : fonts.entryList({"*.ttf"}, QDir::Files))
        QFontDatabase::addApplicationFont(fonts.filePath(f));
}

void create_window() {
    data_folder = find_data_folder();
    load_picture(icon_file); // fails here, before any window, when it cannot be read
    delete w.data();
    w = new QWidget;
    w->setObjectName("w");
    w->setWindowTitle(title);
    // every size the file holds, for the frame, the task bar and the window switcher
    w->setWindowIcon(QIcon(data_file(icon_file)));
    w->setFixedSize(window_width, window_height);
    // A window of fixed size has nothing to maximise to.
    w->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                      Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    w->installEventFilter(new StaysFixed(w));
    // Keeps Qt from handing the focus to the entry when the window first becomes active,
    // which would clear the placeholder before anyone touched it.
    w->setFocus();
}

bool guarded_startup() {
    try {
        place_rect(new QWidget(w), top_bar, bar_colour);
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
    // Only the picture is left: what a sheet would cover goes, so that neither Tab nor a screen
    // reader finds it, and the window itself is the white sheet.
    qDeleteAll(w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    QPalette sheet = w->palette();
    sheet.setColor(QPalette::Window, QColor(offline_colour));
    w->setPalette(sheet);
    w->setAutoFillBackground(true);
    imgx = load_picture(offline_file);
    const QSize size = imgx.deviceIndependentSize().toSize();
    auto* picture = new QLabel(w);
    place_picture(picture, imgx,
                  {(window_width - size.width()) / 2, (window_height - size.height()) / 2});
    picture->setAccessibleName(offline_name);
}

int run() {
    try {
        create_window();
        load_fonts();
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
