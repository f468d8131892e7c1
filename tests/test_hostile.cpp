// Strange answers from the weather service: each gives the outcome the program's design gives
// (the panel, the not-found message, or a failure of the lookup, which at start-up is the
// offline screen), and never a crash, a hang or undefined behaviour.
#include "app/startup.h"
#include "app/state.h"
#include "service/weather_data.h"
#include "standin.h"
#include "support.h"
#include "view/lookup.h"
#include "view/state.h"

#include <QLabel>
#include <QtTest>

using namespace pogoda;
using nlohmann::json;

namespace {

const std::string konin = standin::canned_answer("Konin").body; // 12°C

// The answers below are Konin's at 18°C, which start-up never shows: a lookup that shows 18°C
// painted its own labels.
const std::string warm = [] {
    json a = json::parse(konin);
    a["main"]["temp"] = 291.45;
    return a.dump();
}();

// The warm answer with one member replaced (a JSON text) or removed (an empty one).
std::string with(const std::string& pointer, const std::string& value) {
    json a = json::parse(warm);
    const json::json_pointer p(pointer);
    if (value.empty())
        a[p.parent_pointer()].erase(p.back());
    else
        a[p] = json::parse(value);
    return a.dump();
}

// The warm answer as text with one piece of it swapped for another.
std::string swapped(const std::string& from, const std::string& to) {
    std::string text = warm;
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("no " + from + " in the answer");
    return text.replace(at, from.size(), to);
}

// The warm answer grown to exactly `size` bytes by a member the lookup does not read.
std::string of_size(std::size_t size) {
    const std::size_t bare = with("/base", R"("")").size();
    return with("/base", "\"" + std::string(size - bare, 'x') + "\"");
}

std::string deep(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// The text of the label shown at the temperature's place, on top of whatever is under it.
QString temperature_shown() {
    auto* l = support::label_at(330, 150);
    return l ? l->text() : QString();
}

bool label_shown(const QString& text) {
    for (auto* l : w->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        if (!l->isHidden() && l->text() == text) return true;
    return false;
}

// What a lookup of an answer comes to: the panel, the not-found message, or a failure (at
// start-up, the offline screen).
enum class Outcome { works, not_found, failure };

const auto not_found_box = support::BoxRecorder::information("    Nie znaleziono miasta    ");

} // namespace

Q_DECLARE_METATYPE(Outcome)

class TestHostile : public QObject {
    Q_OBJECT
    std::unique_ptr<standin::Standin> server;
    QString old_cwd;

  private slots:
    void initTestCase() {
        old_cwd = QDir::currentPath();
        QDir::setCurrent(POGODA_ASSETS);
        server = std::make_unique<standin::Standin>();
        support::use_standin(server->start());
    }
    void cleanup() { take_down_window(); }
    void cleanupTestCase() {
        use_client(nullptr);
        server.reset();
        QDir::setCurrent(old_cwd);
    }

    void answers_data() {
        // clang-format off
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<Outcome>("outcome");
        // where it works: the temperature, then any other text the panel shows
        QTest::addColumn<QStringList>("shown");
        auto row = [](const char* name, const std::string& body, Outcome outcome,
                      const QStringList& shown = {}) {
            QTest::newRow(name) << QByteArray::fromStdString(body) << outcome << shown;
        };
        row("temp a numeric string", with("/main/temp", R"("293.35")"), Outcome::works, {"20°C"});
        row("temp a word", with("/main/temp", R"("abc")"), Outcome::failure);
        // the service's text on the terminal line: no key, no control characters
        row("temp the access key", with("/main/temp", std::string("\"") + standin::sample_key + "\""),
            Outcome::failure);
        row("temp escapes and a newline", with("/main/temp", R"("\u001b[31mX\u001b]0;T\u0007\nFAKE")"),
            Outcome::failure);
        row("temp true", with("/main/temp", "true"), Outcome::failure);
        row("temp null", with("/main/temp", "null"), Outcome::failure);
        row("temp an object", with("/main/temp", R"({"k":285})"), Outcome::failure);
        row("temp \"nan\"", with("/main/temp", R"("nan")"), Outcome::failure);
        row("temp \"inf\"", with("/main/temp", R"("inf")"), Outcome::failure);
        row("temp 1e400", R"({"main":{"temp":1e400}})", Outcome::failure);
        row("temp -1e308", with("/main/temp", "-1e308"), Outcome::failure);
        row("temp 2^64", with("/main/temp", "18446744073709551616"), Outcome::failure);
        row("temp 2^63 kelvin", with("/main/temp", "9223372036854775808"), Outcome::failure);
        row("temp missing", with("/main/temp", ""), Outcome::not_found);
        row("main an array", with("/main", "[285.93]"), Outcome::not_found);
        row("answer an array", "[]", Outcome::not_found);
        row("answer a number", "3", Outcome::not_found);
        row("weather empty", with("/weather", "[]"), Outcome::failure);
        row("weather missing", with("/weather", ""), Outcome::failure);
        row("weather an object", with("/weather", R"({"main":"Clouds"})"), Outcome::failure);
        row("weather[0] without main", with("/weather/0", R"({"id":803})"), Outcome::failure);
        row("weather[0].main a number", with("/weather/0/main", "5"), Outcome::works, {"18°C", "5"});
        row("weather[0].main null", with("/weather/0/main", "null"), Outcome::failure);
        row("humidity missing", with("/main/humidity", ""), Outcome::failure);
        row("pressure an array", with("/main/pressure", "[998]"), Outcome::failure);
        row("wind null", with("/wind", "null"), Outcome::failure);
        row("wind speed missing", with("/wind/speed", ""), Outcome::failure);
        row("nested 100,000 deep", deep(100000), Outcome::not_found);
        row("nested 100,000 deep inside", swapped(R"("clouds":{"all":75})", R"("clouds":)" + deep(100000)),
            Outcome::works, {"18°C"});
        row("invalid UTF-8 in a string", swapped(R"("name":"Konin")", "\"name\":\"K\xC3\x28nin\""),
            Outcome::failure);
        row("900 KiB string in a member not read", with("/base", "\"" + std::string(900 << 10, 'x') + "\""),
            Outcome::works, {"18°C"});
        row("900 KiB category", with("/weather/0/main", "\"" + std::string(900 << 10, 'x') + "\""),
            Outcome::works, {"18°C"});
        row("byte-order mark", "\xEF\xBB\xBF" + warm, Outcome::works, {"18°C"});
        row("exactly 1 MiB", of_size(1 << 20), Outcome::works, {"18°C"});
        row("1 MiB and one byte", of_size((1 << 20) + 1), Outcome::failure);
        // JSON has no comments
        row("a comment before the value", "/* Konin */" + warm, Outcome::failure);
        row("a comment after the value", warm + " // Konin", Outcome::failure);
        row("text after the JSON value", warm + " {}", Outcome::failure);
        row("two values", warm + warm, Outcome::failure);
        row("empty", "", Outcome::failure);
        // clang-format on
    }
    void answers() {
        QFETCH(QByteArray, body);
        QFETCH(Outcome, outcome);
        QFETCH(QStringList, shown);
        server->set_answers("Konin", {{200, body.toStdString()}});

        // At start-up.
        support::BoxRecorder boxes;
        bool started;
        QString err;
        {
            support::CaptureStderr capture;
            started = start_up();
            err = capture.str();
        }
        QCOMPARE(started, outcome != Outcome::failure);
        // a box at start-up waits for the window
        QTest::qWait(50);
        QTRY_COMPARE(boxes.boxes.size(), outcome == Outcome::not_found ? 1 : 0);
        if (outcome == Outcome::not_found) QCOMPARE(boxes.boxes[0], not_found_box);
        if (!started) QVERIFY2(err.startsWith("pogoda: offline: "), qPrintable(err));
        QVERIFY2(!err.contains(standin::sample_key), qPrintable(err));
        for (QChar ch : err.chopped(err.endsWith('\n') ? 1 : 0))
            QVERIFY2(ch.category() != QChar::Other_Control, qPrintable(err));
        if (!shown.isEmpty()) QCOMPARE(temperature_shown(), shown[0]);

        // From the search box, on a window that works.
        server->set_answers("Konin", {{200, konin}});
        take_down_window();
        QVERIFY(start_up());
        server->set_answers("Miasto", {{200, body.toStdString()}});
        boxes.boxes.clear();
        bool failed = false;
        try {
            label("Miasto");
        } catch (const std::exception&) {
            failed = true;
        }
        QCOMPARE(failed, outcome == Outcome::failure);
        QCOMPARE(boxes.boxes.size(), outcome == Outcome::not_found ? 1 : 0);
        if (outcome == Outcome::not_found) QCOMPARE(boxes.boxes[0], not_found_box);
        if (!shown.isEmpty()) QCOMPARE(temperature_shown(), shown[0]);
        for (const auto& text : shown)
            QVERIFY2(label_shown(text), qPrintable(text));
    }
};

QTEST_MAIN(TestHostile)
#include "test_hostile.moc"
