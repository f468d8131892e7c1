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

#include <cmath>

using namespace pogoda;
using namespace support;
using nlohmann::json;

namespace {

int darkest(const QImage& shot, const QRect& r) {
    int d = 255;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            d = std::min(d, qGray(shot.pixel(x, y)));
    return d;
}

// The contrast ratio of two colours, as WCAG reckons it.
double contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Makes NAME@2x.png (the second path) from NAME.png; false when it could not.
using MakeSharp = std::function<bool(const QString& plain, const QString& sharp)>;

} // namespace

Q_DECLARE_METATYPE(MakeSharp)

class TestDesktop : public QObject, WindowFixture {
    Q_OBJECT

  private slots:
    void initTestCase() {
        QFontDatabase::addApplicationFont(POGODA_ASSETS "/fonts/Poppins-Regular.ttf");
        // A style that failed to load would let the test pass under the default one.
        const QString style = qEnvironmentVariable("QT_STYLE_OVERRIDE");
        if (!style.isEmpty()) QCOMPARE(QApplication::style()->name().toLower(), style.toLower());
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
            for (int x = 0; x < plain.width(); ++x)
                differ += themed.pixel(x, y) != plain.pixel(x, y);
        QCOMPARE(differ, 0);
    }

    // The message boxes are the desktop's: our colours stay out of them.
    void message_box_keeps_the_themes_colours() {
        QVERIFY(start());
        int boxes = 0;
        QPalette seen;
        QString sheet;
        // the box itself, shown
        BoxRecorder recorder;
        recorder.also = [&](QMessageBox& box) {
            box.show();
            ++boxes;
            seen = box.palette();
            sheet = box.styleSheet();
        };
        label("Atlantyda");
        // a box never seen would leave a default palette, which is the application's
        QCOMPARE(boxes, 1);
        // the Active group, whether or not the box was active yet when it was read
        const QPalette app = QApplication::palette();
        for (auto role :
             {QPalette::Window, QPalette::WindowText, QPalette::Button, QPalette::ButtonText})
            QCOMPARE(seen.color(QPalette::Active, role), app.color(QPalette::Active, role));
        QVERIFY(sheet.isEmpty());
    }

    // On a screen of two device pixels per pixel the pictures come from their @2x files, at
    // the same size on screen; elsewhere from the 1x files.
    void pictures_are_sharp_at_any_scale_data() {
        // clang-format off
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QString>("bcolor");
        QTest::newRow("Konin, cloudy") << "Konin" << "cloudy1" << "#227093";
        QTest::newRow("Zielona Góra, sunny") << "Zielona Góra" << "sunny1" << "#ffba19";
        // clang-format on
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
        QLabel* shown = label_at(170, 130);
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
        // clang-format off
        QTest::addColumn<MakeSharp>("make"); // NAME@2x.png from NAME.png
        QTest::newRow("the 1x picture again") << MakeSharp([](const QString& plain, const QString& sharp) {
            return QFile::copy(plain, sharp);
        });
        QTest::newRow("four times the size") << MakeSharp([](const QString& plain, const QString& sharp) {
            return QImage(plain).scaled(QImage(plain).size() * 4).save(sharp);
        });
        // clang-format on
    }
    void a_sharp_picture_of_the_wrong_size_is_passed_over() {
        QFETCH(MakeSharp, make);
        for (const char* name : {"cloudy1", "search"}) {
            const QString plain = QString(name) + ".png", sharp = QString(name) + "@2x.png";
            QVERIFY(QFile::remove(sharp));
            QVERIFY(make(plain, sharp));
        }
        QVERIFY(start());
        QLabel* shown = label_at(170, 130);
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
        const QImage s = shot();
        QCOMPARE(picture_mismatches(s, file, at * dpr, QColor("white")), 0);
        // and white everywhere else, whatever the style's window colour
        QImage sharp(file);
        sharp.setDevicePixelRatio(1);
        QImage expect(s.size(), QImage::Format_RGB32);
        expect.fill(Qt::white);
        QPainter(&expect).drawImage(at * dpr, sharp);
        expect.setDevicePixelRatio(s.devicePixelRatio());
        QCOMPARE(s, expect);
    }

    // The keyboard focus shows: an underline under the entry in its text colour, and a ring
    // around the button that stands out from the bar. Without the focus, nothing of either.
    void focus_shows() {
        QVERIFY(start());
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        auto* button = w->findChild<QPushButton*>("cmd1");
        QVERIFY(button);
        const qreal dpr = w->devicePixelRatioF();
        const auto device = [dpr](const QRect& r) {
            return QRect(r.topLeft() * dpr, r.size() * dpr);
        };
        const int line = 2 * dpr; // device pixels in 2 px
        const QColor bar("#2C3A47");
        const QImage plain = shot();

        QTest::keyClick(w, Qt::Key_Tab);
        QVERIFY(e1->hasFocus());
        QTRY_COMPARE(e1->text(), QString(""));
        QTest::keyClicks(e1, "Zakopane");
        const QImage entry_focused = shot();
        // the underline: the entry's lowest 2 px, white from end to end (the button covers
        // its right end)
        const QRect entry = device(e1->geometry());
        const int open_right = std::min(entry.right(), device(button->geometry()).left() - 1);
        for (int y = entry.bottom() - line + 1; y <= entry.bottom(); ++y)
            for (int x = entry.left(); x <= open_right; ++x)
                QVERIFY2(entry_focused.pixelColor(x, y) == QColor("white"),
                         qPrintable(QString("%1,%2").arg(x).arg(y)));
        QCOMPARE(entry_focused.pixelColor(entry.left(), entry.bottom() + 1), bar);

        QTest::keyClick(e1, Qt::Key_Tab);
        QVERIFY(button->hasFocus());
        const QImage button_focused = shot();
        // the text stands where it stood with the focus (the caret, after it, aside)
        const int text_width = QFontMetrics(e1->font()).horizontalAdvance("Zakop") * dpr;
        const QRect text(entry.left(), entry.top(), text_width, entry.height() - line);
        QCOMPARE(button_focused.copy(text), entry_focused.copy(text));
        for (int y = entry.bottom() - line + 1; y <= entry.bottom(); ++y)
            QCOMPARE(button_focused.pixelColor(entry.left() + 1, y), bar);
        // the ring: every pixel of the button's outer 2 px
        const QRect ring = device(button->geometry());
        const QRect inside = ring.adjusted(line, line, -line, -line);
        for (int y = ring.top(); y <= ring.bottom(); ++y)
            for (int x = ring.left(); x <= ring.right(); ++x) {
                if (inside.contains(x, y)) continue;
                const QColor c = button_focused.pixelColor(x, y);
                QVERIFY2(contrast(c, bar) >= 3, qPrintable(QString("%1,%2: %3 at %4:1")
                                                               .arg(x)
                                                               .arg(y)
                                                               .arg(c.name())
                                                               .arg(contrast(c, bar))));
            }
        // the magnifier inside it, and the bar around it, as they were
        QCOMPARE(button_focused.copy(inside), plain.copy(inside));
        const QRect around = ring.adjusted(-line, -line, line, line);
        for (int x = around.left(); x <= around.right(); ++x) {
            QCOMPARE(button_focused.pixelColor(x, around.top()), bar);
            QCOMPARE(button_focused.pixelColor(x, around.bottom()), bar);
        }

        // Tab round, leaving the entry empty (the placeholder comes back), then another
        // window takes the focus: the window looks as it did before it had any
        QTest::keyClick(button, Qt::Key_Tab);
        QVERIFY(e1->hasFocus());
        QTest::keyClick(e1, Qt::Key_Tab);
        QVERIFY(button->hasFocus());
        QWidget other;
        other.setGeometry(0, 0, 50, 50);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!button->hasFocus());
        QCOMPARE(e1->text(), QString("Szukaj miasta"));
        QCOMPARE(shot(), plain);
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
