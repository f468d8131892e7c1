// The window drawn offscreen against the stand-in service: start-up, the panel for each rule,
// the not-found message, failures part-way, the offline screen and the search box.
#include "app/layout.h"
#include "app/search_box.h"
#include "app/startup.h"
#include "app/state.h"
#include "service/client.h"
#include "standin.h"
#include "support.h"
#include "view/lookup.h"
#include "view/speech.h"
#include "view/state.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QtEndian>
#include <QtTest>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iostream>
#include <limits>
#include <sstream>

using namespace pogoda;
using namespace support;
using nlohmann::json;

namespace {

QColor px(const QImage& shot, int x, int y) {
    return shot.pixelColor(x, y);
}

bool any_label_containing(const QString& part) {
    for (auto* l : visible_labels())
        if (l->text().contains(part)) return true;
    return false;
}

QPushButton* button() {
    return w->findChild<QPushButton*>("cmd1");
}

// What a row does to the stand-in, or to the fixture, before the lookup or start-up it tests.
using Spoil = std::function<void(WindowFixture& f)>;
// What a row does to one of the program's files; false when it could not.
using SpoilFile = std::function<bool(const QString& file)>;
const SpoilFile removed = [](const QString& file) { return QFile::remove(file); };
const SpoilFile junk = [](const QString& file) {
    QFile f(file);
    return QFile::remove(file) && f.open(QIODevice::WriteOnly) && f.write("not an icon") > 0;
};
const SpoilFile a_folder = [](const QString& file) {
    return QFile::remove(file) && QDir().mkdir(file);
};
const SpoilFile untouched = [](const QString&) { return true; };
// Cut to `bytes`, or to that many short of its end where negative.
SpoilFile cut_to(qint64 bytes) {
    return [bytes](const QString& file) {
        QFile f(file);
        return f.resize(bytes < 0 ? f.size() + bytes : bytes);
    };
}
const SpoilFile emptied = cut_to(0);
// Bytes from `at` on, `count` of them, turned to others: the length and the layout kept, so
// that only decoding the picture finds it.
bool overwrite(QFile& f, qint64 at, qint64 count) {
    const QByteArray bytes = f.seek(at) ? f.read(count) : QByteArray();
    QByteArray other(bytes.size(), '\0');
    for (int i = 0; i < bytes.size(); ++i)
        other[i] = char(bytes[i] ^ 0x5a);
    return bytes.size() == count && f.seek(at) && f.write(other) == count;
}
// Inside the first image data of a PNG of the assets (past its IHDR and bKGD chunks).
const SpoilFile damaged_inside = [](const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadWrite) && overwrite(f, 200, 200);
};
// Every image of an ICO past its first 8 bytes (a PNG's signature, the start of a bitmap's
// header), where Qt finds none it can read.
const SpoilFile images_damaged = [](const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadWrite)) return false;
    const QByteArray head = f.read(6 + 16 * 255);
    const auto le32 = [&head](int at) {
        return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(head.constData()) + at);
    };
    const int count = head.size() >= 6 ? uchar(head[4]) | uchar(head[5]) << 8 : 0;
    for (int i = 0; i < count; ++i)
        if (!overwrite(f, le32(6 + 16 * i + 12) + 8, le32(6 + 16 * i + 8) - 8)) return false;
    return count > 0;
};
// Takes the capabilities that let root read any file from this thread's effective set, or
// gives them back from its permitted set; other threads keep theirs.
bool override_reading(bool allowed) {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &head, data) != 0) return false;
    for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        auto& set = data[cap / 32];
        const unsigned bit = 1u << cap % 32;
        set.effective = allowed ? set.effective | (set.permitted & bit) : set.effective & ~bit;
    }
    return syscall(SYS_capset, &head, data) == 0;
}
// Mode 000, which a user's program cannot open. Root can: for the rest of the row, the test's
// thread (the program's) reads as the file's owner without root's override, and the check
// below holds it to that.
const SpoilFile unreadable = [](const QString& file) {
    QFile f(file);
    return f.setPermissions({}) && override_reading(false) && !f.open(QIODevice::ReadOnly);
};
// every picture removed, icon.ico left: the file named is none
const SpoilFile only_the_icon = [](const QString&) {
    for (const auto& f : QDir().entryList({"*.png"}, QDir::Files))
        if (!QFile::remove(f)) return false;
    return true;
};

// What a lookup that failed part-way leaves on the panel.
enum class Left { previous_panel, panel_without_picture, panel_and_picture };

const auto not_found_box = BoxRecorder::information("    Nie znaleziono miasta    ");
const auto failed_box = BoxRecorder::information("    Nie udało się pobrać pogody    ");

} // namespace

Q_DECLARE_METATYPE(Spoil)
Q_DECLARE_METATYPE(SpoilFile)
Q_DECLARE_METATYPE(Left)

class TestWindow : public QObject, WindowFixture {
    Q_OBJECT

  private slots:
    void initTestCase() {
        QFontDatabase::addApplicationFont(POGODA_ASSETS "/fonts/Poppins-Regular.ttf");
        QVERIFY(QFontDatabase::families().contains("Poppins"));
    }

    void init() { QVERIFY(set_up()); }
    void cleanup() {
        QVERIFY(override_reading(true)); // where a row took it
        tear_down();
    }

    void startup_shows_konin() {
        QVERIFY(start());
        const QImage s = shot();
        QCOMPARE(s.size(), QSize(800, 400));
        QCOMPARE(w->windowTitle(), QString("Pogoda"));
        QCOMPARE(w->minimumSize(), QSize(800, 400));
        QCOMPARE(w->maximumSize(), QSize(800, 400));
        QVERIFY(!w->windowIcon().isNull());
        // every size of icon.ico, not just its first
        const auto sizes = w->windowIcon().availableSizes();
        QVERIFY2(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(256, 256)),
                 qPrintable(QString::number(sizes.size()) + " sizes"));
        for (QPoint p : {QPoint(2, 2), QPoint(499, 49), QPoint(600, 5), QPoint(799, 49)})
            QCOMPARE(px(s, p.x(), p.y()), QColor("#2C3A47"));
        for (QPoint p : {QPoint(0, 50), QPoint(799, 399), QPoint(100, 300)})
            QCOMPARE(px(s, p.x(), p.y()), QColor("#227093"));
        QCOMPARE(picture_mismatches(s, "cloudy1.png", {170, 130}, QColor("#227093")), 0);

        auto* header = label_with("Konin");
        QVERIFY(header);
        QCOMPARE(header->pos(), QPoint(20, 8));
        QCOMPARE(header->size(), header->sizeHint());
        QCOMPARE(header->font().pointSize(), 18);
        QCOMPARE(header->palette().color(QPalette::WindowText), QColor("white"));
        QCOMPARE(header->palette().color(QPalette::Window), QColor("#2C3A47"));

        struct Expect {
            QString text;
            int points;
            QPoint pos;
        };
        const Expect labels[] = {{"Nov  07", 25, {330, 335}},
                                 {"Wilgotność: 81%", 11, {510, 135}},
                                 {"Ciśnienie: 998 hPa", 11, {510, 175}},
                                 {"Prędkość wiatru: 3.6 m/s", 11, {510, 215}},
                                 {"12°C", 40, {330, 150}}};
        for (const auto& e : labels) {
            auto* l = label_with(e.text);
            QVERIFY2(l, qPrintable(e.text));
            QCOMPARE(l->pos(), e.pos);
            QCOMPARE(l->size(), l->sizeHint()); // sized to its text
            QCOMPARE(l->font().family(), QString("Poppins"));
            QCOMPARE(QFontInfo(l->font()).family(), QString("Poppins"));
            QCOMPARE(l->font().pointSize(), e.points);
            QCOMPARE(l->palette().color(QPalette::WindowText), QColor("white"));
            QCOMPARE(l->palette().color(QPalette::Window), QColor("#227093"));
        }
        // the five labels come in the order a screen reader should read them: as the screen
        // reads, the temperature beside the picture first and the date at the bottom last
        QStringList order;
        for (auto* l : visible_labels())
            order << l->text();
        QCOMPARE(order.mid(order.size() - 5),
                 QStringList({"12°C", "Wilgotność: 81%", "Ciśnienie: 998 hPa",
                              "Prędkość wiatru: 3.6 m/s", "Nov  07"}));
        // the service saw the same request twice
        const auto t = server->targets();
        QCOMPARE(t.size(), std::size_t(2));
        QCOMPARE(t[0], t[1]);
    }

    void panel_rules_data() {
        // clang-format off
        QTest::addColumn<QString>("category");
        QTest::addColumn<double>("kelvin");
        QTest::addColumn<int>("hour");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QString>("picture"); // or the word shown instead
        QTest::addColumn<QString>("fcolor");
        QTest::addColumn<QString>("temperature");
        QTest::newRow("Clear at -5") << "Clear" << 268.15 << 12 << "#ffba19" << "sunny1.png" << "white" << "-5°C";
        QTest::newRow("Haze at 11") << "Haze" << 284.2 << 12 << "#ffba19" << "sunny1.png" << "white" << "11°C";
        QTest::newRow("Clouds at 11") << "Clouds" << 284.0 << 12 << "#227093" << "cloudy1.png" << "white" << "11°C";
        QTest::newRow("Clouds at 10") << "Clouds" << 283.99 << 12 << "#7492b3" << "cloudcold.png" << "white" << "10°C";
        QTest::newRow("Rain at 15") << "Rain" << 288.4 << 12 << "#60789e" << "rain1.png" << "white" << "15°C";
        QTest::newRow("Fog by day") << "Fog" << 276.2 << 12 << "#ffffff" << "cold.png" << "black" << "3°C";
        QTest::newRow("Fog at night") << "Fog" << 276.2 << 22 << "#ffffff" << "Fog" << "black" << "3°C";
        QTest::newRow("Haze at 10") << "Haze" << 283.15 << 12 << "#ffffff" << "Haze" << "black" << "10°C";
        QTest::newRow("Rain at 5") << "Rain" << 278.15 << 12 << "#ffffff" << "Rain" << "black" << "5°C";
        QTest::newRow("Snow") << "Snow" << 265.4 << 12 << "#ffffff" << "Snow" << "black" << "-8°C";
        QTest::newRow("272.9 K") << "Snow" << 272.9 << 12 << "#ffffff" << "Snow" << "black" << "-1°C";
        QTest::newRow("285.93 K") << "Clouds" << 285.93 << 12 << "#227093" << "cloudy1.png" << "white" << "12°C";
        // clang-format on
    }
    void panel_rules() {
        QFETCH(QString, category);
        QFETCH(double, kelvin);
        QFETCH(int, hour);
        QFETCH(QString, colour);
        QFETCH(QString, picture);
        QFETCH(QString, fcolor);
        QFETCH(QString, temperature);
        QVERIFY(start());
        const std::time_t t = local_time(2026, 11, 7, hour, 30, 0);
        const ScopedClock clock([t] { return t; });
        server->set_answers("Miasto", {answer(category.toStdString(), kelvin)});
        label("Miasto");
        const QImage s = shot();
        QCOMPARE(px(s, 5, 55), QColor(colour));
        QCOMPARE(px(s, 795, 395), QColor(colour));
        if (picture.endsWith(".png")) {
            QCOMPARE(picture_mismatches(s, picture, {170, 130}, QColor(colour)), 0);
            QVERIFY(!label_with(category));
        } else {
            auto* word = label_with(category);
            QVERIFY(word);
            QCOMPARE(word->pos(), QPoint(160, 130));
            QCOMPARE(word->font().pointSize(), 18);
            QCOMPARE(word->palette().color(QPalette::Window), QColor("white"));
            // no picture: the area left of the temperature is plain panel but for the word
            QCOMPARE(px(s, 200, 270), QColor(colour));
        }
        auto* temp = label_with(temperature);
        QVERIFY2(temp, qPrintable(temperature));
        QCOMPARE(temp->palette().color(QPalette::WindowText), QColor(fcolor));
        QCOMPARE(temp->palette().color(QPalette::Window), QColor(colour));
        QVERIFY(label_with("Miasto"));
        QVERIFY(!label_with("Konin"));
    }

    void not_found_keeps_the_old_panel() {
        QVERIFY(start());
        BoxRecorder boxes;
        label("Atlantyda");
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0], not_found_box);
        QVERIFY(label_with("Atlantyda"));
        QVERIFY(!label_with("Konin"));
        QVERIFY(label_with("12°C"));
        QCOMPARE(px(shot(), 5, 55), QColor("#227093"));
        QCOMPARE(server->requests(), 3); // the second request is not made
    }

    // The box says only "not found"; the terminal gets the status and the service's message.
    void not_found_says_why_on_stderr_data() {
        // clang-format off
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("line");
        const QString k = standin::sample_key;
        const QString long_message = QString(250, u'ł');
        QTest::newRow("a refused key") << "Konin" << "ffffffffffffffffffffffffffffffff" << 0 << ""
            << "pogoda: no weather for \"Konin\": HTTP 401: Invalid API key. Please see https://openweathermap.org/faq#error401 for more info.";
        QTest::newRow("an unknown city") << "Atlantyda" << k << 0 << ""
            << "pogoda: no weather for \"Atlantyda\": HTTP 404: city not found";
        QTest::newRow("a message quoting the key") << "Atlantyda" << k << 401
            << "{\"cod\":401,\"message\":\"Invalid API key " + k + ".\"}"
            << "pogoda: no weather for \"Atlantyda\": HTTP 401: Invalid API key ***.";
        QTest::newRow("a city typed as the key") << k << k << 0 << ""
            << "pogoda: no weather for \"***\": HTTP 404: city not found";
        QTest::newRow("a long message over lines") << "Atlantyda" << k << 500
            << "{\"message\":\"a\\nb" + long_message + "\"}"
            << "pogoda: no weather for \"Atlantyda\": HTTP 500: a b" + long_message.left(197) + "...";
        QTest::newRow("no message") << "Atlantyda" << k << 200 << "{\"cod\":200}"
            << "pogoda: no weather for \"Atlantyda\": HTTP 200";
        QTest::newRow("a message that is no text") << "Atlantyda" << k << 404 << "{\"message\":[1]}"
            << "pogoda: no weather for \"Atlantyda\": HTTP 404";
        // clang-format on
    }
    void not_found_says_why_on_stderr() {
        QFETCH(QString, city);
        QFETCH(QString, key);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, line);
        QVERIFY(start());
        Settings s = standin_settings(port);
        s.api_key = key.toStdString();
        use_client(std::make_unique<WeatherClient>(s));
        if (status) server->set_answers(city.toStdString(), {{status, body.toStdString()}});
        BoxRecorder boxes;
        CaptureStderr err;
        label(city);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0], not_found_box);
        QCOMPARE(err.str(), line + "\n");
    }

    void failure_part_way_leaves_what_was_painted_data() {
        // clang-format off
        QTest::addColumn<Spoil>("spoil");
        QTest::addColumn<QString>("missing"); // removed before the lookup; "" for none
        QTest::addColumn<Left>("left");
        const auto rain = answer("Rain", 288.4);
        json dry = json::parse(rain.body);
        dry["main"].erase("humidity");
        const Spoil none = [](WindowFixture&) {};
        QTest::newRow("first request fails") << Spoil([](WindowFixture& f) {
            f.server->set_answers("Gdańsk", {{200, "<html>"}});
        }) << "" << Left::previous_panel;
        QTest::newRow("picture missing") << none << "rain1.png" << Left::panel_without_picture;
        QTest::newRow("second request fails") << Spoil([rain](WindowFixture& f) {
            f.server->set_answers("Gdańsk", {rain, {502, "<html>"}});
        }) << "" << Left::panel_and_picture;
        QTest::newRow("second answer without humidity") << Spoil([rain, dry](WindowFixture& f) {
            f.server->set_answers("Gdańsk", {rain, {200, dry.dump()}});
        }) << "" << Left::panel_and_picture;
        // clang-format on
    }
    void failure_part_way_leaves_what_was_painted() {
        QFETCH(Spoil, spoil);
        QFETCH(QString, missing);
        QFETCH(Left, left);
        QVERIFY(start());
        spoil(*this);
        if (!missing.isEmpty()) QVERIFY(QFile::remove(missing));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, label("Gdańsk"));

        const QImage s = shot();
        QVERIFY(label_with("Gdańsk"));
        QVERIFY(!label_with("Konin"));
        if (left == Left::previous_panel) { // the previous city's panel, whole
            QCOMPARE(px(s, 5, 55), QColor("#227093"));
            QVERIFY(label_with("12°C"));
            return;
        }
        QCOMPARE(px(s, 5, 55), QColor("#60789e"));
        if (left == Left::panel_without_picture) {
            QImage blank(150, 150, QImage::Format_RGB32);
            blank.fill(QColor("#60789e"));
            QCOMPARE(s.copy(170, 130, 150, 150), blank);
        } else {
            QCOMPARE(picture_mismatches(s, "rain1.png", {170, 130}, QColor("#60789e")), 0);
        }
        for (const char* part : {"°C", "Wilgotność", "Ciśnienie", "Prędkość", "Nov"})
            QVERIFY2(!any_label_containing(part), part);
    }

    // Pictures are decoded once, but a file removed or replaced while running is noticed.
    void picture_files_are_read_as_they_are_now() {
        QVERIFY(start());
        label("Gdańsk");
        QVERIFY(QFile::remove("rain1.png"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, label("Gdańsk"));
        QVERIFY(QFile::copy("sunny1.png", "rain1.png"));
        label("Gdańsk");
        QCOMPARE(picture_mismatches(shot(), "sunny1.png", {170, 130}, QColor("#60789e")), 0);

        // spoilt in place, its size and time as they were: still noticed
        QFile f("rain1.png");
        const QDateTime modified = QFileInfo(f).lastModified();
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.write(QByteArray(64, 'x')) == 64 && f.flush());
        QVERIFY(f.setFileTime(modified, QFileDevice::FileModificationTime));
        f.close();
        QCOMPARE(QFileInfo("rain1.png").lastModified(), modified);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, label("Gdańsk"));
    }

    void offline_screen_data() {
        // clang-format off
        QTest::addColumn<Spoil>("spoil");
        // removed once the data folder is chosen; "" for none
        QTest::addColumn<QString>("missing");
        QTest::addColumn<QString>("says"); // on stderr
        const Spoil none = [](WindowFixture&) {};
        QTest::newRow("no service") << Spoil([](WindowFixture& f) {
            f.server->stop();
            use_standin(f.port);
        }) << "" << "cannot connect to 127.0.0.1";
        QTest::newRow("answer not JSON") << Spoil([](WindowFixture& f) {
            f.server->set_answers("Konin", {{200, "<html><body>502</body></html>"}});
        }) << "" << "not the weather";
        QTest::newRow("search.png missing") << none << "search.png" << "cannot load search.png";
        QTest::newRow("weather picture missing") << none << "cloudy1.png" << "cannot load cloudy1.png";
        QTest::newRow("temperature not a number") << Spoil([](WindowFixture& f) {
            json a = json::parse(standin::canned_answer("Konin").body);
            a["main"]["temp"] = "abc";
            f.server->set_answers("Konin", {{200, a.dump()}});
        }) << "" << "is not a number";
        QTest::newRow("no settings file") << Spoil([](WindowFixture& f) {
            qputenv("XDG_CONFIG_HOME", f.dir->dir.filePath("nothing-here").toUtf8());
            use_client(nullptr);
        }) << "" << "pogoda.ini";
        // clang-format on
    }
    void offline_screen() {
        QFETCH(Spoil, spoil);
        QFETCH(QString, missing);
        QFETCH(QString, says);
        spoil(*this);
        CaptureStderr err;
        // a file missing from the chosen data folder, not one that makes it another folder
        bool removed = true;
        QVERIFY(!start([&] {
            if (!missing.isEmpty()) removed = QFile::remove(missing);
        }));
        QVERIFY(removed);
        QVERIFY2(err.str().startsWith("pogoda: offline: "), qPrintable(err.str()));
        QVERIFY2(err.str().contains(says), qPrintable(err.str()));
        QVERIFY(!err.str().contains(standin::sample_key));

        // white but for the picture, centred, pixel for pixel
        const QImage s = shot();
        const QImage pic("nointernet.png");
        const QPoint at((800 - pic.width()) / 2, (400 - pic.height()) / 2);
        QImage expect(800, 400, QImage::Format_RGB32);
        expect.fill(Qt::white);
        QPainter(&expect).drawImage(at, pic);
        QCOMPARE(s, expect);
        QVERIFY(!button());

        // nothing is left under the picture, not even hidden, but the panel that holds the
        // focus, which paints nothing and tells the message when asked
        const auto left = w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        QCOMPARE(left.size(), 2);
        auto* picture = w->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
        auto* rest = w->findChild<QWidget*>("rest", Qt::FindDirectChildrenOnly);
        QVERIFY(picture && rest && rest != picture);
        QCOMPARE(rest->accessibleDescription(),
                 picture->accessibleName() + ". " + picture->accessibleDescription());
        QVERIFY(!e1);
        QCOMPARE(picture->geometry(), QRect(at, pic.size()));
        // what the picture says, whatever the cause, for a screen reader too
        QCOMPARE(picture->accessibleName(), QString("Nie udało się pobrać pogody"));
        QCOMPARE(picture->accessibleDescription(),
                 QString("Sprawdź połączenie z siecią i ustawienia w pliku "
                         "~/.config/pogoda/pogoda.ini, a potem uruchom Pogodę ponownie."));
        // the keyboard reaches nothing
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        for (auto key : {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Backtab}) {
            QTest::keyClick(w, key);
            QWidget* f = QApplication::focusWidget();
            QVERIFY2(!f || f == w || f == rest, f ? qPrintable(f->objectName()) : "");
        }
        QTest::keyClicks(w, "abc");
        QCOMPARE(shot(), expect);
    }

    void fatal_startup_data() {
        // clang-format off
        QTest::addColumn<QString>("file");
        QTest::addColumn<SpoilFile>("spoil");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<QString>("says"); // on stderr
        QTest::newRow("icon.ico missing") << "icon.ico" << removed << false << "pogoda: cannot load icon.ico";
        QTest::newRow("icon.ico not an icon") << "icon.ico" << junk << false << "pogoda: cannot load icon.ico";
        QTest::newRow("nointernet.png not a picture while offline")
            << "nointernet.png" << junk << true << "pogoda: cannot load nointernet.png";
        // clang-format on
    }
    void fatal_startup() {
        QFETCH(QString, file);
        QFETCH(SpoilFile, spoil);
        QFETCH(bool, offline);
        QFETCH(QString, says);
        QVERIFY(spoil(file));
        if (offline) {
            server->stop();
            use_standin(port);
        }
        CaptureStderr err;
        QCOMPARE(run(), 1);
        QVERIFY2(err.str().contains(says), qPrintable(err.str()));
        QVERIFY(w.isNull());
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
    }

    // The first request started before the window, as main starts it, then taken up by the
    // first lookup: under each fault, the service sees what it sees without it (every request
    // Konin's, in order), and the lines on stderr are the same, each once and in order. A
    // missing file starts nothing early, nor does one that cannot be read or is cut short; one
    // damaged where only decoding it finds it does, and start-up stops it.
    void early_request_data() {
        // clang-format off
        QTest::addColumn<Spoil>("spoil");       // before the early start
        QTest::addColumn<QString>("file");      // spoiled or removed before the early start
        QTest::addColumn<SpoilFile>("how");
        QTest::addColumn<QString>("mode");      // pogoda.ini's, "" for none
        QTest::addColumn<bool>("fatal");        // start-up ends (run() gives 1)
        QTest::addColumn<bool>("starts");       // a request starts before the window's build
        QTest::addColumn<int>("early");         // requests seen before it
        QTest::addColumn<int>("requests");      // requests seen in all
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("lines"); // each line's beginning, in order
        const Spoil none = [](WindowFixture&) {};
        const Spoil refused = [](WindowFixture& f) { f.server->stop(); };
        const Spoil silent = [](WindowFixture& f) { f.server->go_silent_on("Konin"); };
        const QString offline = "pogoda: offline: ";
        QTest::newRow("answered") << none << "" << untouched << "600" << false << true << 1 << 2 << true << QStringList{};
        QTest::newRow("answered, others read the settings") << none << "" << untouched << "644" << false << true << 1 << 2 << true
            << QStringList{"pogoda: its group and others can read "};
        QTest::newRow("refused") << refused << "" << untouched << "600" << false << true << 0 << 0 << false
            << QStringList{offline + "cannot connect to 127.0.0.1:"};
        QTest::newRow("silent service") << silent << "" << untouched << "600" << false << true << 1 << 1 << false
            << QStringList{offline + "weather service did not answer within 1 s"};
        QTest::newRow("no settings") << none << "" << untouched << "" << false << false << 0 << 0 << false
            << QStringList{offline + "no settings"};
        QTest::newRow("bad settings, others read them") << none << "" << untouched << "bad" << false << false << 0 << 0 << false
            << QStringList{offline + "cannot use "};
        QTest::newRow("search.png missing: nothing early") << none << "search.png" << removed << "600" << false << false << 0 << 0 << false
            << QStringList{offline + "cannot load search.png"};
        QTest::newRow("cloudy1.png missing: nothing early") << none << "cloudy1.png" << removed << "600" << false << false << 0 << 1 << false
            << QStringList{offline + "cannot load cloudy1.png"};
        const struct {
            const char* how;
            SpoilFile spoil;
        } spoiled[] = {{"of mode 000", unreadable}, {"a folder", a_folder}, {"empty", emptied},
                       {"cut in half", cut_to(250)}, {"without its last chunk", cut_to(-12)},
                       {"not a picture", junk}};
        for (const auto& [how, spoil] : spoiled)
            QTest::addRow("search.png %s: nothing early", how) << none << "search.png" << spoil << "600" << false << false << 0 << 0 << false
                << QStringList{offline + "cannot load search.png"};
        // the lookup asks, then cannot show the picture
        QTest::newRow("cloudy1.png not a picture: nothing early") << none << "cloudy1.png" << junk << "600" << false << false << 0 << 1 << false
            << QStringList{offline + "cannot load cloudy1.png"};
        QTest::newRow("cloudy1.png of mode 000: nothing early") << none << "cloudy1.png" << unreadable << "600" << false << false << 0 << 1 << false
            << QStringList{offline + "cannot load cloudy1.png"};
        QTest::newRow("cloudy1.png damaged inside") << none << "cloudy1.png" << damaged_inside << "600" << false << true << 1 << 1 << false
            << QStringList{offline + "cannot load cloudy1.png"};
        QTest::newRow("icon.ico missing: nothing early") << none << "icon.ico" << removed << "600" << true << false << 0 << 0 << false
            << QStringList{"pogoda: cannot load icon.ico"};
        QTest::newRow("icon.ico not an icon: nothing early") << none << "icon.ico" << junk << "644" << true << false << 0 << 0 << false
            << QStringList{"pogoda: cannot load icon.ico"};
        QTest::newRow("icon.ico of mode 000: nothing early") << none << "icon.ico" << unreadable << "600" << true << false << 0 << 0 << false
            << QStringList{"pogoda: cannot load icon.ico"};
        QTest::newRow("icon.ico cut inside its first image: nothing early") << none << "icon.ico" << cut_to(6 + 16 * 7 + 100) << "600" << true << false << 0 << 0 << false
            << QStringList{"pogoda: cannot load icon.ico"};
        // Qt takes the sizes it can read
        QTest::newRow("icon.ico cut short, its small sizes whole") << none << "icon.ico" << cut_to(50000) << "600" << false << true << 1 << 2 << true
            << QStringList{};
        QTest::newRow("icon.ico damaged inside each image, the service silent") << silent << "icon.ico" << images_damaged << "600" << true << true << 1 << 1 << false
            << QStringList{"pogoda: cannot load icon.ico"};
        QTest::newRow("icon.ico damaged inside each image, others read the settings") << none << "icon.ico" << images_damaged << "644" << true << true << 1 << 1 << false
            << QStringList{"pogoda: cannot load icon.ico"};
        // clang-format on
    }
    void early_request() {
        QFETCH(Spoil, spoil);
        QFETCH(QString, file);
        QFETCH(SpoilFile, how);
        QFETCH(QString, mode);
        QFETCH(bool, fatal);
        QFETCH(bool, starts);
        QFETCH(int, early);
        QFETCH(int, requests);
        QFETCH(bool, ok);
        QFETCH(QStringList, lines);
        QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        use_client(nullptr); // the program's own, from pogoda.ini
        if (!mode.isEmpty()) {
            QFile ini("pogoda.ini");
            QVERIFY(ini.open(QIODevice::WriteOnly));
            ini.write(QString("[service]\nbase_url = http://127.0.0.1:%1\napi_key = %2\n%3\n")
                          .arg(port)
                          .arg(standin::sample_key)
                          .arg(mode == "bad" ? "timeout_s = 0" : "timeout_s = 1")
                          .toUtf8());
            ini.close();
            QVERIFY(ini.setPermissions(mode == "600" ? QFile::ReadOwner | QFile::WriteOwner
                                                     : QFile::ReadOwner | QFile::WriteOwner |
                                                           QFile::ReadGroup | QFile::ReadOther));
        }
        spoil(*this);
        QVERIFY(file.isEmpty() || how(file));
        CaptureStderr err;
        start_first_lookup(installed_folder());
        QCOMPARE(weather_data_started(), starts);
        // where started, it reaches the service before any window is made, taken on as the
        // window's build takes it
        QTRY_COMPARE((advance_weather_data(), int(server->targets().size())), early);
        QVERIFY(!w);
        if (fatal) {
            QCOMPARE(run(), 1);
            use_client(nullptr); // as at the program's end: a running request is stopped
        } else {
            QCOMPARE(start(), ok);
        }
        const auto t = server->targets();
        QCOMPARE(int(t.size()), requests);
        for (const auto& target : t)
            QCOMPARE(
                QString::fromStdString(target),
                QString("/data/2.5/weather?q=Konin&appid=%1&lang=pl").arg(standin::sample_key));
        QStringList written;
        for (const QString& l : err.str().split('\n'))
            if (l.startsWith("pogoda: ")) written << l;
        QCOMPARE(written.size(), lines.size());
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(written[i].startsWith(lines[i]), qPrintable(written[i]));
        QVERIFY(!err.str().contains(standin::sample_key));
    }

    // The working directory is the data folder when it holds every file the program reads; the
    // installed folder when it does not and that one does; otherwise the working directory all
    // the same, so that the missing file brings the offline screen. INSTALLED says what the
    // installed folder holds: "" no folder at all, "all" every file, or all but one file.
    void data_folder_data() {
        // clang-format off
        QTest::addColumn<QString>("file");
        QTest::addColumn<SpoilFile>("spoil"); // done to the file in the working directory
        QTest::addColumn<bool>("installed"); // an installed folder is there
        QTest::addColumn<QString>("installed_without"); // a file it lacks; "" for none
        QTest::addColumn<bool>("here");
        QTest::newRow("every file: the working directory") << "" << untouched << true << "" << true;
        QTest::newRow("every file, nothing installed: the working directory")
            << "" << untouched << false << "" << true;
        for (const char* f : {"icon.ico", "nointernet.png", "search.png", "sunny1.png",
                              "cloudy1.png", "cloudcold.png", "rain1.png", "cold.png"}) {
            QTest::addRow("without %s: the installed folder", f) << f << removed << true << "" << false;
            QTest::addRow("without %s, nothing installed: the working directory", f)
                << f << removed << false << "" << true;
        }
        QTest::newRow("without search.png, the installed folder without cold.png: here")
            << "search.png" << removed << true << "cold.png" << true;
        QTest::newRow("a folder named cold.png: the installed folder")
            << "cold.png" << a_folder << true << "" << false;
        QTest::newRow("only a stray icon.ico: the installed folder")
            << "" << only_the_icon << true << "" << false;
        QTest::newRow("only a stray icon.ico, nothing installed: the working directory")
            << "" << only_the_icon << false << "" << true;
        QTest::newRow("without a sharp picture: the working directory")
            << "cold@2x.png" << removed << true << "" << true;
        // clang-format on
    }
    void data_folder() {
        QFETCH(QString, file);
        QFETCH(SpoilFile, spoil);
        QFETCH(bool, installed);
        QFETCH(QString, installed_without);
        QFETCH(bool, here);
        QTemporaryDir installed_dir;
        const QString folder = installed ? installed_dir.path() : installed_dir.path() + "/none";
        if (installed) {
            for (const auto& f : QDir().entryList({"*.png", "*.ico"}, QDir::Files))
                QVERIFY(QFile::copy(f, folder + "/" + f));
            if (!installed_without.isEmpty())
                QVERIFY(QFile::remove(folder + "/" + installed_without));
        }
        QVERIFY(spoil(file));
        QCOMPARE(find_data_folder(folder), here ? QString() : folder);
    }

    void not_found_at_startup_goes_on() {
        server->set_answers("Konin", {{404, R"({"cod":"404","message":"city not found"})"}});
        // each box as it comes: what it says, and whether the window stood shown under it
        QStringList boxes;
        BoxRecorder recorder;
        recorder.also = [&](QMessageBox& box) {
            const bool over = box.parentWidget() == w && w->isVisible();
            boxes << box.text() + (over ? " over the window" : " alone");
        };
        QVERIFY(start());
        // the box waits for the window, so that it does not stand alone before it
        QCOMPARE(boxes.size(), 0);
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0], not_found_box.text + " over the window");
        QVERIFY(button());
        QVERIFY(label_with("Konin"));
    }

    void long_name_leaves_the_search_box_usable() {
        QVERIFY(start());
        BoxRecorder boxes;
        const QString name(200, QChar(u'W'));
        label(name);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0], not_found_box);
        QVERIFY(label_with(name)->geometry().right() < 500);
        QCOMPARE(w->childAt(700, 25), e1.data());
        QCOMPARE(w->childAt(765, 25), button());
    }

    void date_is_the_lookups_date() {
        std::time_t t = local_time(2026, 11, 7, 23, 59, 50);
        const ScopedClock clock([&t] { return t; });
        QVERIFY(start());
        QVERIFY(label_with("Nov  07"));
        // the visible text stays as it is; a screen reader is given the date in Polish
        QCOMPARE(label_with("Nov  07")->accessibleName(), QString("7 listopada"));
        t = local_time(2026, 11, 8, 0, 0, 10);
        label("Łódź");
        QVERIFY(label_with("Nov  08"));
        QCOMPARE(label_with("Nov  08")->accessibleName(), QString("8 listopada"));
        QVERIFY(!label_with("Nov  07"));
    }

    void widgets_stay_bounded() {
        QVERIFY(start());
        BoxRecorder boxes;
        for (const char* city : {"Łódź", "Kraków", "Atlantyda", "Łódź"})
            label(city);
        const auto settled = w->children().size();
        server->act_out("test-html", standin::Fault::html);
        for (int i = 0; i < 30; ++i) {
            for (const char* city : {"Gdańsk", "Kraków", "Atlantyda", "Zakopane", "Wrocław"})
                label(city);
            try {
                label("test-html");
            } catch (const std::runtime_error&) {
            }
        }
        label("Łódź");
        QCOMPARE(w->children().size(), settled);
        QCOMPARE(boxes.boxes.size(), 31);
        for (const auto& box : boxes.boxes)
            QCOMPARE(box, not_found_box);
    }

    void search_box_entry() {
        QVERIFY(start());
        QVERIFY(e1);
        QCOMPARE(e1->text(), QString("Szukaj miasta"));
        QCOMPARE(e1->pos(), QPoint(620, 15));
        QCOMPARE(e1->accessibleName(), QString("Miasto"));
        QCOMPARE(e1->maxLength(), std::numeric_limits<int>::max()); // no limit
        QCOMPARE(e1->font().pointSize(), 12);
        QCOMPARE(QFontInfo(e1->font()).family(), QString("Carlito"));
        QFont body;
        body.setFamilies({"Calibri (Body)", "Calibri", "Carlito"});
        body.setPointSize(12);
        QCOMPARE(e1->width(), 21 * QFontMetrics(body).averageCharWidth()); // 21 characters
        const QImage s = shot();
        // typed text is white on the bar's colour, with no border around it
        QCOMPARE(px(s, e1->x() + 1, e1->y() + 1), QColor("#2C3A47"));
        QCOMPARE(px(s, e1->x() + e1->width() - 40, e1->y() + e1->height() - 1), QColor("#2C3A47"));
        QVERIFY(button());
        QCOMPARE(button()->pos(), QPoint(750, 10));
        QCOMPARE(button()->accessibleName(), QString("Szukaj"));
        QCOMPARE(picture_mismatches(s, "search.png", {750, 10}, QColor("#2C3A47")), 0);
        // the button was made after the entry, so it lies above it
        const auto kids = w->children();
        QVERIFY(kids.indexOf(button()) > kids.indexOf(e1.data()));
    }

    // The text's colour as drawn: the placeholder's, and that of text typed into the entry.
    // Where a glyph covers a pixel fully it is the text colour; every other pixel of the
    // entry lies between that and the bar's colour.
    void entry_text_is_white_data() {
        // clang-format off
        QTest::addColumn<QString>("typed"); // "" leaves the placeholder
        QTest::newRow("the placeholder") << "";
        QTest::newRow("typed text") << "Gdynia HIJKL lll"; // keyClicks types ASCII only
        // clang-format on
    }
    void entry_text_is_white() {
        QFETCH(QString, typed);
        QVERIFY(start());
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        if (!typed.isEmpty()) {
            QTest::mouseClick(e1, Qt::LeftButton);
            QTest::keyClicks(e1, typed);
            QCOMPARE(e1->text(), typed);
            w->setFocus(); // no caret in the picture
        }
        const QImage s = shot();
        const QColor bar("#2C3A47");
        QColor brightest = bar;
        int inked = 0;
        for (int y = e1->y(); y < e1->y() + e1->height(); ++y)
            for (int x = e1->x(); x < std::min(750, e1->x() + e1->width()); ++x) {
                const QColor c = px(s, x, y);
                if (c == bar) continue;
                ++inked;
                if (c.lightness() > brightest.lightness()) brightest = c;
                // on the line from the bar's colour to white: the same share of the way in
                // each channel
                const double r = (c.red() - bar.red()) / (255.0 - bar.red());
                const double g = (c.green() - bar.green()) / (255.0 - bar.green());
                const double b = (c.blue() - bar.blue()) / (255.0 - bar.blue());
                QVERIFY2(std::abs(r - g) < 0.03 && std::abs(r - b) < 0.03,
                         qPrintable(c.name() + QString(" at %1,%2").arg(x).arg(y)));
            }
        QVERIFY2(inked > 50, qPrintable(QString::number(inked)));
        QCOMPARE(brightest, QColor("white"));
    }

    void focus_changes_data() {
        // clang-format off
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("gains");
        QTest::addColumn<QString>("after");
        QTest::newRow("placeholder, gains focus") << "Szukaj miasta" << true << "";
        QTest::newRow("user text, gains focus") << "Gdańsk" << true << "";
        QTest::newRow("empty, loses focus") << "" << false << "Szukaj miasta";
        QTest::newRow("a space, loses focus") << " " << false << " ";
        QTest::newRow("user text, loses focus") << "Gdańsk" << false << "Gdańsk";
        // clang-format on
    }
    void focus_changes() {
        QFETCH(QString, before);
        QFETCH(bool, gains);
        QFETCH(QString, after);
        QVERIFY(start());
        e1->setText(before);
        QFocusEvent e(gains ? QEvent::FocusIn : QEvent::FocusOut, Qt::MouseFocusReason);
        QCoreApplication::sendEvent(e1, &e);
        QTRY_COMPARE(e1->text(), after);
    }

    // The text goes once the focus-in has been told, but before anything typed or pasted
    // reaches the entry, however quickly it follows.
    void input_right_after_focus_in_is_kept_data() {
        // clang-format off
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("text");
        QTest::newRow("Tab, then keys") << "keys" << "Zakopane";
        QTest::newRow("Tab, then a paste") << "paste" << "Łódź";
        QTest::newRow("Tab, then text from an input method") << "im" << "Kraków";
        // clang-format on
    }
    void input_right_after_focus_in_is_kept() {
        QFETCH(QString, how);
        QFETCH(QString, text);
        QVERIFY(start());
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        e1->setText("Szukaj miasta");
        QTest::keyClick(w, Qt::Key_Tab);
        QVERIFY(e1->hasFocus());
        // no event loop in between: the keys come before the deferred clear would
        if (how == "keys") QTest::keyClicks(e1, text);
        if (how == "paste") {
            QGuiApplication::clipboard()->setText(text);
            QTest::keySequence(e1, QKeySequence::Paste);
        }
        if (how == "im") {
            QInputMethodEvent im;
            im.setCommitString(text);
            QCoreApplication::sendEvent(e1, &im);
        }
        QCOMPARE(e1->text(), text);
        QTest::qWait(50);
        QCOMPARE(e1->text(), text);
    }

    // Tab goes to the entry, then to the button; Space there looks up what was typed, Return
    // nowhere starts anything, and a click leaves the focus in the entry.
    void keyboard_reaches_the_button() {
        QVERIFY(start());
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        QCOMPARE(button()->focusPolicy(), Qt::TabFocus);
        QTest::keyClick(w, Qt::Key_Tab);
        QVERIFY(e1->hasFocus());
        QTRY_COMPARE(e1->text(), QString(""));
        QTest::keyClicks(e1, "Zakopane");
        const int before = server->requests();
        QTest::keyClick(e1, Qt::Key_Return);
        QTest::keyClick(e1, Qt::Key_Tab);
        QVERIFY(button()->hasFocus());
        QCOMPARE(e1->text(), QString("Zakopane"));
        QTest::keyClick(button(), Qt::Key_Return);
        QTest::keyClick(button(), Qt::Key_Enter);
        QCOMPARE(server->requests(), before);
        QTest::keyClick(button(), Qt::Key_Space);
        QCOMPARE(server->requests(), before + 2);
        QVERIFY(label_with("-8°C"));
        QCOMPARE(QString::fromStdString(server->targets().back()).section('&', 0, 0),
                 "/data/2.5/weather?q=Zakopane");
        QVERIFY(button()->hasFocus());
        // on round to the entry; leaving it empty by Tab brings the placeholder back
        QTest::keyClick(button(), Qt::Key_Tab);
        QVERIFY(e1->hasFocus());
        QTRY_COMPARE(e1->text(), QString(""));
        QTest::keyClick(e1, Qt::Key_Tab);
        QVERIFY(button()->hasFocus());
        QCOMPARE(e1->text(), QString("Szukaj miasta"));
        QTest::keyClick(button(), Qt::Key_Backtab);
        QVERIFY(e1->hasFocus());
        // a click on the button leaves the focus, and the text, in the entry
        QTest::keyClicks(e1, "Warszawa");
        QTest::mouseClick(button(), Qt::LeftButton);
        QVERIFY(e1->hasFocus());
        QCOMPARE(e1->text(), QString("Warszawa"));
        QVERIFY(label_with("Warszawa"));
        QVERIFY(label_with("10°C"));
    }

    void entry_does_not_take_the_focus_at_startup() {
        QVERIFY(start());
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        QVERIFY(!e1->hasFocus());
        QCOMPARE(e1->text(), QString("Szukaj miasta"));
        QTest::mouseClick(e1, Qt::LeftButton);
        QVERIFY(e1->hasFocus());
        QCOMPARE(e1->text(), QString(""));
    }

    // What a screen reader is told once the window is active: the last text given before then,
    // once, and on Qt before 6.8 the notification that carried it hidden again, out of flat
    // review's way.
    void told_once_active_data() {
        QTest::addColumn<QStringList>("later");
        QTest::addColumn<QStringList>("told");
        const QString konin = "Konin, 12°C. Pochmurno. Wilgotność: 81%. Ciśnienie: 998 hPa. "
                              "Prędkość wiatru: 3.6 m/s. ";
        QTest::newRow("one") << QStringList{"Nie udało się pobrać pogody. Sprawdź"}
                             << QStringList{"Nie udało się pobrać pogody. Sprawdź"};
        QTest::newRow("a later text in its place: the stale weather not told")
            << QStringList{konin, "Nie udało się pobrać pogody. Sprawdź"}
            << QStringList{"Nie udało się pobrać pogody. Sprawdź"};
        QTest::newRow("three: the last")
            << QStringList{"one", "two", "three"} << QStringList{"three"};
    }
    void told_once_active() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
        QSKIP("an announcement goes out through the platform's bridge alone (tests/orca.sh)");
#else
        const QString konin = "Konin, 12°C. Pochmurno. Wilgotność: 81%. Ciśnienie: 998 hPa. "
                              "Prędkość wiatru: 3.6 m/s. ";
        QFETCH(QStringList, later);
        QFETCH(QStringList, told);
        // what shows as the notification, and so is read
        struct Heard : QObject {
            QStringList texts;
            bool eventFilter(QObject* o, QEvent* e) override {
                if (e->type() == QEvent::Show && o->objectName() == "told")
                    texts << qobject_cast<QWidget*>(o)->accessibleName();
                return false;
            }
        } heard;
        qApp->installEventFilter(&heard);
        QVERIFY(start());
        // the panel that holds the focus at start-up tells the weather with the focus; without
        // it, as on the offline screen, the text waits for the window
        auto* rest = w->findChild<QWidget*>("rest");
        QVERIFY(rest);
        QVERIFY(rest->accessibleDescription().startsWith(konin));
        delete rest;
        for (const auto& text : later)
            pogoda::announce(text);
        QCoreApplication::processEvents();
        QCOMPARE(heard.texts, QStringList{});
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        QTRY_COMPARE(heard.texts.size(), told.size());
        QTest::qWait(50); // nothing more comes
        qApp->removeEventFilter(&heard);
        QCOMPARE(heard.texts.size(), told.size());
        for (int i = 0; i < told.size(); ++i)
            QVERIFY2(heard.texts[i].startsWith(told[i]), qPrintable(heard.texts[i]));
        auto* notification = w->findChild<QWidget*>("told");
        QVERIFY(notification);
        QTRY_VERIFY(notification->isHidden());
#endif
    }

    void button_looks_up_the_entry_as_it_stands() {
        QVERIFY(start());
        BoxRecorder boxes;
        QTest::mouseClick(button(), Qt::LeftButton); // never touched: the placeholder itself
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0], not_found_box);
        QCOMPARE(QString::fromStdString(server->targets().back()).section('&', 0, 0),
                 "/data/2.5/weather?q=Szukaj%20miasta");

        e1->setText(" Gdańsk");
        QTest::mouseClick(button(), Qt::LeftButton);
        QCOMPARE(QString::fromStdString(server->targets().back()).section('&', 0, 0),
                 "/data/2.5/weather?q=%20Gda%C5%84sk");
        e1->setText("Gdańsk");
        QTest::mouseClick(button(), Qt::LeftButton);
        QVERIFY(label_with("15°C"));
        QCOMPARE(e1->text(), QString("Gdańsk")); // a lookup leaves the entry alone

        const int before = server->requests();
        QTest::keyClick(e1, Qt::Key_Return);
        QCOMPARE(server->requests(), before); // Return starts nothing
    }

    // Past Qt's default limit of 32,767 characters; the stand-in refuses so long an address.
    void pasted_long_name_is_looked_up_whole() {
        QVERIFY(start());
        BoxRecorder boxes;
        CaptureStderr err;
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        const QString name = QString(99'999, u'W') + u'ż';
        QGuiApplication::clipboard()->setText(name);
        QTest::mouseClick(e1, Qt::LeftButton);
        QCOMPARE(e1->text(), QString(""));
        QTest::keySequence(e1, QKeySequence::Paste);
        QCOMPARE(e1->text().size(), 100'000);
        QCOMPARE(e1->text(), name);
        QTest::mouseClick(button(), Qt::LeftButton);
        QVERIFY(label_with(name)); // the header: label() was given the whole name
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0], failed_box);
        QVERIFY2(err.str().startsWith("pogoda: search failed: "), qPrintable(err.str()));
    }

    void failed_search_says_so_and_goes_on() {
        QVERIFY(start());
        BoxRecorder boxes;
        CaptureStderr err;
        server->act_out("test-html", standin::Fault::html);
        e1->setText("test-html");
        QTest::mouseClick(button(), Qt::LeftButton);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0], failed_box);
        QVERIFY2(err.str().startsWith(
                     "pogoda: search failed: the service answered HTTP 200 with a web page"),
                 qPrintable(err.str()));
        QCOMPARE(err.str().count('\n'), 1);
        QVERIFY(label_with("test-html"));
        QVERIFY(label_with("12°C")); // Konin's panel stays

        e1->setText("Zakopane");
        QTest::mouseClick(button(), Qt::LeftButton);
        QVERIFY(label_with("-8°C"));
        QCOMPARE(boxes.boxes.size(), 1);
    }
};

QTEST_MAIN(TestWindow)
#include "test_window.moc"
