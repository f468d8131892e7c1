// The window under other desktops than the one it was made on: a dark Qt style, and a screen
// with two device pixels per pixel. Run by CTest once as it is, once under Adwaita-Dark and
// once at QT_SCALE_FACTOR=2.
#include "app/startup.h"
#include "app/state.h"
#include "service/weather_data.h"
#include "standin.h"
#include "support.h"
#include "view/lookup.h"
#include "view/state.h"

#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QtTest>

using namespace pogoda;
using namespace support;
using nlohmann::json;

namespace {

int darkest(const QImage& shot, const QRect& r) {
    int d = 255;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) d = std::min(d, qGray(shot.pixel(x, y)));
    return d;
}

} // namespace

class TestDesktop : public QObject, WindowFixture {
    Q_OBJECT

private slots:
    void initTestCase() {
        QFontDatabase::addApplicationFont(POGODA_ASSETS "/fonts/Poppins-Regular.ttf");
        // A style that failed to load would let the test pass under the default one.
        const QString style = qEnvironmentVariable("QT_STYLE_OVERRIDE");
        if (!style.isEmpty())
            QCOMPARE(QApplication::style()->name().toLower(), style.toLower());
        const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR");
        if (!scale.isEmpty()) QCOMPARE(qApp->devicePixelRatio(), scale.toDouble());
    }

    void init() { QVERIFY(set_up()); }
    void cleanup() { tear_down(); }

    // The word of the last rule sits on white in black, whatever the theme's text colour.
    void category_word_is_black_on_white() {
        QVERIFY(start());
        server->set_answers("Zakopane", {answer("Snow", 265.4)});
        label("Zakopane");
        auto* word = label_with("Snow");
        QVERIFY(word);
        QCOMPARE(word->palette().color(word->foregroundRole()), QColor("black"));
        const QImage s = shot();
        const qreal dpr = w->devicePixelRatioF();
        const QRect ink(word->geometry().topLeft() * dpr, word->geometry().size() * dpr);
        QVERIFY2(darkest(s, ink) < 40, "the word is not drawn in black");
        QCOMPARE(s.pixelColor(ink.topLeft()), QColor("white"));
    }

    // Every colour on screen is the design's: the same window under the default style and
    // under the one this run was started with, pixel for pixel.
    void window_does_not_take_the_themes_colours() {
        QVERIFY(start());
        server->set_answers("Zakopane", {answer("Snow", 265.4)});
        label("Zakopane");
        const QImage themed = shot();
        const QString was = QApplication::style()->name(); // setStyle deletes the old one
        const QPalette palette = QApplication::palette();
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        QApplication::setPalette(QApplication::style()->standardPalette());
        QCoreApplication::processEvents(); // the widgets take the new palette
        const QImage plain = shot();
        QApplication::setStyle(QStyleFactory::create(was));
        QApplication::setPalette(palette);
        QCOMPARE(themed.size(), plain.size());
        int differ = 0;
        for (int y = 0; y < plain.height(); ++y)
            for (int x = 0; x < plain.width(); ++x) differ += themed.pixel(x, y) != plain.pixel(x, y);
        QCOMPARE(differ, 0);
    }

    // The message boxes are the desktop's: our colours stay out of them.
    void message_box_keeps_the_themes_colours() {
        QVERIFY(start());
        int boxes = 0;
        QPalette seen;
        QString sheet;
        QTimer closer;
        closer.setInterval(20);
        connect(&closer, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                ++boxes;
                seen = box->palette();
                sheet = box->styleSheet();
                box->done(0);
            }
        });
        closer.start();
        label("Atlantyda");
        // a box never seen would leave a default palette, which is the application's
        QCOMPARE(boxes, 1);
        // the Active group, whether or not the box was active yet when it was read
        const QPalette app = QApplication::palette();
        for (auto role : {QPalette::Window, QPalette::WindowText, QPalette::Button,
                          QPalette::ButtonText})
            QCOMPARE(seen.color(QPalette::Active, role), app.color(QPalette::Active, role));
        QVERIFY(sheet.isEmpty());
    }

    // On a screen of two device pixels per pixel the pictures come from their @2x files, at
    // the same size on screen; elsewhere from the 1x files.
    void pictures_are_sharp_at_any_scale_data() {
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QString>("bcolor");
        QTest::newRow("Konin, cloudy") << "Konin" << "cloudy1" << "#227093";
        QTest::newRow("Zielona Góra, sunny") << "Zielona Góra" << "sunny1" << "#ffba19";
    }
    void pictures_are_sharp_at_any_scale() {
        QFETCH(QString, city);
        QFETCH(QString, picture);
        QFETCH(QString, bcolor);
        QVERIFY(start());
        label(city);
        const qreal dpr = w->devicePixelRatioF();
        const QString file = dpr > 1 ? picture + "@2x.png" : picture + ".png";
        QVERIFY2(QFile::exists(file), qPrintable(file));
        const QImage s = shot();
        QCOMPARE(s.size(), QSize(800, 400) * dpr);
        QCOMPARE(picture_mismatches(s, file, QPoint(170, 130) * dpr, QColor(bcolor)), 0);
        QLabel* shown = nullptr;
        for (auto* l : w->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (l->isVisible() && l->pos() == QPoint(170, 130)) shown = l;
        QVERIFY(shown);
        QCOMPARE(shown->size(), QSize(150, 150));
        // the magnifier too
        auto* button = w->findChild<QPushButton*>("cmd1");
        QVERIFY(button);
        QCOMPARE(button->size(), QImage("search.png").size());
        const QString search = dpr > 1 ? "search@2x.png" : "search.png";
        QCOMPARE(picture_mismatches(s, search, QPoint(750, 10) * dpr, QColor("#2C3A47")), 0);
    }

    // A NAME@2x.png of another size would move everything around it: the 1x file is used.
    void a_sharp_picture_of_the_wrong_size_is_passed_over_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("the 1x picture again") << "same";
        QTest::newRow("four times the size") << "larger";
    }
    void a_sharp_picture_of_the_wrong_size_is_passed_over() {
        QFETCH(QString, how);
        for (const char* name : {"cloudy1", "search"}) {
            const QString plain = QString(name) + ".png", sharp = QString(name) + "@2x.png";
            QVERIFY(QFile::remove(sharp));
            if (how == "same") QVERIFY(QFile::copy(plain, sharp));
            else QVERIFY(QImage(plain).scaled(QImage(plain).size() * 4).save(sharp));
        }
        QVERIFY(start());
        QLabel* shown = nullptr;
        for (auto* l : w->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (l->isVisible() && l->pos() == QPoint(170, 130)) shown = l;
        QVERIFY(shown);
        QCOMPARE(shown->size(), QSize(150, 150));
        QCOMPARE(shown->pixmap().size(), QSize(150, 150));
        QCOMPARE(w->findChild<QPushButton*>("cmd1")->size(), QImage("search.png").size());
    }

    void offline_picture_is_centred_at_any_scale() {
        server->stop();
        QVERIFY(!start());
        const qreal dpr = w->devicePixelRatioF();
        const QImage pic("nointernet.png");
        const QPoint at((800 - pic.width()) / 2, (400 - pic.height()) / 2);
        const QString file = dpr > 1 ? "nointernet@2x.png" : "nointernet.png";
        QCOMPARE(picture_mismatches(shot(), file, at * dpr, QColor("white")), 0);
    }

    void window_has_no_maximise_button() {
        QVERIFY(start());
        QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(w->windowFlags() & Qt::WindowCloseButtonHint);
        QVERIFY(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    }
};

QTEST_MAIN(TestDesktop)
#include "test_desktop.moc"
