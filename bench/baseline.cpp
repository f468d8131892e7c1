// The floor for the start-up and memory figures: the same 800x400 window with the same widgets,
// fonts and pictures as Pogoda showing Konin, but no settings, no network and no JSON.
#include "view/first_paint.h"
#include "view/paint.h"
#include "view/window_state.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

int main(int argc, char** argv) {
    using namespace pogoda;
    QApplication app(argc, argv);
    load_fonts();
    w = new QWidget;
    w->setWindowTitle("Pogoda");
    w->setWindowIcon(QIcon(QPixmap::fromImage(load_picture("icon.ico"))));
    w->setFixedSize(800, 400);
    w->setFocus();
    rect(0, 0, 800, 50, "#2C3A47");
    img1 = load_picture("search.png");
    auto* e = new QLineEdit(w);
    e->setFrame(false);
    e->setStyleSheet("QLineEdit { color: white; background: #2C3A47; border: none; }");
    e->setFont(font({"Calibri (Body)", "Calibri", "Carlito"}, 12));
    e->resize(21 * QFontMetrics(e->font()).averageCharWidth(),
              QFontMetrics(e->font()).height() + 4);
    e->insert("Szukaj miasta");
    e->move(620, 15);
    rect(0, 0, 500, 50, "#2C3A47");
    text_label("Konin", font({"Microsoft JhengHei UI Light", "Microsoft JhengHei UI"}, 18),
               "#2C3A47", "white", 20, 8);
    rect(0, 50, 800, 350, "#227093");
    img = load_picture("cloudy1.png");
    picture_label(img, 170, 130);
    const QStringList poppins = {"Poppins"};
    text_label("Dec  16", font(poppins, 25), "#227093", "white", 330, 335);
    text_label("Wilgotność: 81%", font(poppins, 11), "#227093", "white", 510, 135);
    text_label("Ciśnienie: 998 hPa", font(poppins, 11), "#227093", "white", 510, 175);
    text_label("Prędkość wiatru: 3.6 m/s", font(poppins, 11), "#227093", "white", 510, 215);
    text_label("12°C", font(poppins, 40), "#227093", "white", 330, 150);
    auto* b = new QPushButton(w);
    b->setIcon(QIcon(QPixmap::fromImage(img1)));
    b->setIconSize(img1.size());
    b->setStyleSheet("QPushButton { border: none; background: transparent; padding: 0; }");
    b->resize(img1.size());
    b->move(750, 10);
    report_first_paint();
    w->show();
    return QApplication::exec();
}
