// The decisions that need no window: number texts, degrees, panel rules, queries, answer reading.
#include "service/terminal.h"
#include "service/weather_data.h"
#include "support.h"
#include "view/answer.h"
#include "view/number_text.h"
#include "view/panel_rules.h"
#include "view/state.h"

#include <QtTest>

using nlohmann::json;
using namespace pogoda;

class TestPure : public QObject {
    Q_OBJECT
  private slots:
    void number_text_data() {
        // clang-format off
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("text");
        QTest::newRow("integer") << "998" << "998";
        QTest::newRow("negative integer") << "-7" << "-7";
        QTest::newRow("fraction") << "3.6" << "3.6";
        QTest::newRow("whole float keeps .0") << "10.0" << "10.0";
        QTest::newRow("trailing zero dropped") << "4.10" << "4.1";
        QTest::newRow("kelvin") << "285.93" << "285.93";
        QTest::newRow("exponent that reads whole") << "1e5" << "100000.0";
        QTest::newRow("small fixed") << "0.0001" << "0.0001";
        QTest::newRow("small exponent") << "0.00001" << "1e-05";
        QTest::newRow("large exponent") << "1.5e16" << "1.5e+16";
        QTest::newRow("negative zero") << "-0.0" << "-0.0";
        QTest::newRow("shortest round trip") << "0.30000000000000004" << "0.30000000000000004";
        QTest::newRow("integer above 2^53 exact") << "9007199254740993" << "9007199254740993";
        QTest::newRow("largest unsigned") << "18446744073709551615" << "18446744073709551615";
        QTest::newRow("2^64 becomes a double") << "18446744073709551616" << "1.8446744073709552e+19";
        QTest::newRow("string as itself") << "\"285.9\"" << "285.9";
        QTest::newRow("polish string") << "\"Mgła\"" << "Mgła";
        // clang-format on
    }
    void number_text() {
        QFETCH(QString, json);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(pogoda::number_text(json::parse(json.toStdString()), "x")),
                 text);
    }

    void number_text_rejects_other_values() {
        for (const char* v : {"true", "null", "{}", "[1]"})
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, pogoda::number_text(json::parse(v), "x"));
    }

    void degrees_data() {
        // clang-format off
        QTest::addColumn<QString>("kelvin");
        QTest::addColumn<int>("celsius");
        QTest::newRow("cut, not rounded") << "285.93" << 12;
        QTest::newRow("whole kelvin") << "284.0" << 11;
        QTest::newRow("just below") << "283.99" << 10;
        QTest::newRow("273.15 is 0") << "273.15" << 0;
        QTest::newRow("below zero") << "272.9" << -1;
        QTest::newRow("integer text") << "285" << 12;
        QTest::newRow("absolute zero") << "0" << -273;
        QTest::newRow("negative kelvin cut toward zero") << "-1.5" << -274;
        QTest::newRow("exponent") << "2.8593e2" << 12;
        // clang-format on
    }
    void degrees() {
        QFETCH(QString, kelvin);
        QFETCH(int, celsius);
        QCOMPARE(pogoda::degrees(kelvin.toStdString()), celsius);
    }

    void degrees_rejects_data() {
        // clang-format off
        QTest::addColumn<QString>("kelvin");
        QTest::newRow("word") << "abc";
        QTest::newRow("empty") << "";
        QTest::newRow("nan") << "nan";
        QTest::newRow("inf") << "inf";
        QTest::newRow("minus inf") << "-inf";
        QTest::newRow("trailing junk") << "285.9K";
        QTest::newRow("leading space") << " 285";
        QTest::newRow("overflows int") << "1.8446744073709552e+19";
        QTest::newRow("beyond double") << "1e400";
        QTest::newRow("hugely negative") << "-1e308";
        // clang-format on
    }
    void degrees_rejects() {
        QFETCH(QString, kelvin);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, pogoda::degrees(kelvin.toStdString()));
    }

    void panel_rule_data() {
        // clang-format off
        QTest::addColumn<QString>("category");
        QTest::addColumn<int>("c");
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("rule");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QString>("fcolor");
        QTest::newRow("Clear warm") << "Clear" << 25 << 12 << 1 << "#ffba19" << "sunny1.png" << "white";
        QTest::newRow("Clear at -5") << "Clear" << -5 << 12 << 1 << "#ffba19" << "sunny1.png" << "white";
        QTest::newRow("Haze at 11 is sunny") << "Haze" << 11 << 12 << 1 << "#ffba19" << "sunny1.png" << "white";
        QTest::newRow("Haze at 10 shows the word") << "Haze" << 10 << 12 << 6 << "white" << "" << "black";
        QTest::newRow("Clouds at 11 is warm") << "Clouds" << 11 << 12 << 2 << "#227093" << "cloudy1.png" << "white";
        QTest::newRow("Clouds at 10 is cold") << "Clouds" << 10 << 12 << 3 << "#7492b3" << "cloudcold.png" << "white";
        QTest::newRow("Clouds far below zero") << "Clouds" << -30 << 12 << 3 << "#7492b3" << "cloudcold.png" << "white";
        QTest::newRow("Rain at 11") << "Rain" << 11 << 12 << 4 << "#60789e" << "rain1.png" << "white";
        QTest::newRow("Rain at 5 shows the word") << "Rain" << 5 << 12 << 6 << "white" << "" << "black";
        QTest::newRow("Fog cold by day") << "Fog" << 3 << 12 << 5 << "white" << "cold.png" << "black";
        QTest::newRow("Fog at 6:00") << "Fog" << 3 << 6 << 5 << "white" << "cold.png" << "black";
        QTest::newRow("Fog at 19:59") << "Fog" << 10 << 19 << 5 << "white" << "cold.png" << "black";
        QTest::newRow("Fog at 20:00") << "Fog" << 3 << 20 << 6 << "white" << "" << "black";
        QTest::newRow("Fog at 5:59") << "Fog" << 3 << 5 << 6 << "white" << "" << "black";
        QTest::newRow("Fog warm") << "Fog" << 11 << 12 << 6 << "white" << "" << "black";
        QTest::newRow("Snow") << "Snow" << -3 << 12 << 6 << "white" << "" << "black";
        QTest::newRow("Mist") << "Mist" << 15 << 12 << 6 << "white" << "" << "black";
        QTest::newRow("case matters") << "clear" << 20 << 12 << 6 << "white" << "" << "black";
        QTest::newRow("whole text matters") << "Clear " << 20 << 12 << 6 << "white" << "" << "black";
        QTest::newRow("empty category") << "" << 20 << 12 << 6 << "white" << "" << "black";
        // clang-format on
    }
    void panel_rule() {
        QFETCH(QString, category);
        QFETCH(int, c);
        QFETCH(int, hour);
        QFETCH(int, rule);
        QFETCH(QString, colour);
        QFETCH(QString, picture);
        QFETCH(QString, fcolor);
        const auto r = pogoda::panel_rule(category.toStdString(), c, hour);
        QCOMPARE(r.number, rule);
        QCOMPARE(QString::fromStdString(r.bcolor), colour);
        QCOMPARE(QString::fromStdString(r.picture), picture);
        QCOMPARE(QString::fromStdString(r.fcolor), fcolor);
    }

    // Exact words, as the rules compare them; one without a picture keeps its own.
    void picture_name_data() {
        // clang-format off
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("name");
        QTest::newRow("Clear") << "Clear" << "Bezchmurnie";
        QTest::newRow("Clouds") << "Clouds" << "Pochmurno";
        QTest::newRow("Rain") << "Rain" << "Deszcz";
        QTest::newRow("Fog") << "Fog" << "Mgła";
        QTest::newRow("Haze") << "Haze" << "Zamglenie";
        QTest::newRow("lower case is another word") << "clouds" << "clouds";
        QTest::newRow("a word without a picture") << "Snow" << "Snow";
        QTest::newRow("empty") << "" << "";
        // clang-format on
    }
    void picture_name() {
        QFETCH(QString, category);
        QFETCH(QString, name);
        QCOMPARE(QString::fromStdString(pogoda::picture_name(category.toStdString())), name);
    }

    void city_query_data() {
        // clang-format off
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("query");
        QTest::newRow("plain") << "Konin" << "q=Konin";
        QTest::newRow("space and Polish letter") << "Zielona Góra" << "q=Zielona%20G%C3%B3ra";
        QTest::newRow("query syntax stays in the value") << "a&b=c#d" << "q=a%26b%3Dc%23d";
        QTest::newRow("empty") << "" << "q=";
        QTest::newRow("leading space kept") << " Konin" << "q=%20Konin";
        QTest::newRow("unreserved kept") << "A-z.0_9~" << "q=A-z.0_9~";
        QTest::newRow("plus and percent") << "+%" << "q=%2B%25";
        QTest::newRow("emoji") << "☀️" << "q=%E2%98%80%EF%B8%8F";
        // clang-format on
    }
    void city_query() {
        QFETCH(QString, city);
        QFETCH(QString, query);
        QCOMPARE(QString::fromStdString(pogoda::city_query(city.toStdString())), query);
    }

    void temperature_text_data() {
        // clang-format off
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("found");
        QTest::newRow("found") << R"({"main":{"temp":285.93}})" << true;
        QTest::newRow("404 answer") << R"({"cod":"404","message":"city not found"})" << false;
        QTest::newRow("401 answer") << R"({"cod":401,"message":"Invalid API key."})" << false;
        QTest::newRow("main without temp") << R"({"main":{"humidity":81}})" << false;
        QTest::newRow("main an array") << R"({"main":[285.93]})" << false;
        QTest::newRow("main a number") << R"({"main":3})" << false;
        QTest::newRow("answer an array") << R"([{"main":{"temp":1}}])" << false;
        QTest::newRow("answer a string") << R"("main")" << false;
        // clang-format on
    }
    void temperature_text() {
        QFETCH(QString, answer);
        QFETCH(bool, found);
        QCOMPARE(pogoda::temperature_text(json::parse(answer.toStdString())).has_value(), found);
    }

    void category_text() {
        QCOMPARE(
            pogoda::category_text(json::parse(R"({"weather":[{"main":"Rain"},{"main":"Fog"}]})")),
            std::string("Rain"));
        for (const char* bad : {R"({})", R"({"weather":[]})", R"({"weather":[{}]})",
                                R"({"weather":{"main":"Rain"}})", R"({"weather":[{"main":null}]})"})
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, pogoda::category_text(json::parse(bad)));
    }

    void panel_texts_data() {
        // clang-format off
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("fractional wind")
            << R"({"main":{"humidity":81,"pressure":998},"wind":{"speed":3.6}})"
            << QStringList{"Nov  07", "Wilgotność: 81%", "Ciśnienie: 998 hPa",
                           "Prędkość wiatru: 3.6 m/s", "-1°C"};
        QTest::newRow("whole wind")
            << R"({"main":{"humidity":81,"pressure":998},"wind":{"speed":4}})"
            << QStringList{"Nov  07", "Wilgotność: 81%", "Ciśnienie: 998 hPa",
                           "Prędkość wiatru: 4 m/s", "-1°C"};
        QTest::newRow("whole float wind")
            << R"({"main":{"humidity":81.0,"pressure":"998"},"wind":{"speed":10.0}})"
            << QStringList{"Nov  07", "Wilgotność: 81.0%", "Ciśnienie: 998 hPa",
                           "Prędkość wiatru: 10.0 m/s", "-1°C"};
        // clang-format on
    }
    void panel_texts() {
        QFETCH(QString, answer);
        QFETCH(QStringList, texts);
        const auto got = pogoda::panel_texts(json::parse(answer.toStdString()), "Nov", "07", -1);
        QStringList list;
        for (const auto& t : got)
            list << QString::fromStdString(t);
        QCOMPARE(list, texts);
    }

    void panel_texts_need_every_detail() {
        for (const char* bad : {R"({"main":{"pressure":998},"wind":{"speed":4}})",
                                R"({"main":{"humidity":81},"wind":{"speed":4}})",
                                R"({"main":{"humidity":81,"pressure":998}})",
                                R"({"main":{"humidity":81,"pressure":998},"wind":null})",
                                R"({"main":{"humidity":true,"pressure":998},"wind":{"speed":4}})"})
            QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                     pogoda::panel_texts(json::parse(bad), "Nov", "07", 1));
    }

    void date_text_data() {
        // clang-format off
        QTest::addColumn<int>("month");
        QTest::addColumn<int>("day");
        QTest::addColumn<QString>("month_text");
        QTest::addColumn<QString>("date_text");
        QTest::addColumn<QString>("said"); // what a screen reader says for the date
        QTest::newRow("1 January") << 1 << 1 << "Jan" << "01" << "1 stycznia";
        QTest::newRow("28 February") << 2 << 28 << "Feb" << "28" << "28 lutego";
        QTest::newRow("5 March") << 3 << 5 << "Mar" << "05" << "5 marca";
        QTest::newRow("9 April") << 4 << 9 << "Apr" << "09" << "9 kwietnia";
        QTest::newRow("31 May") << 5 << 31 << "May" << "31" << "31 maja";
        QTest::newRow("1 June") << 6 << 1 << "Jun" << "01" << "1 czerwca";
        QTest::newRow("15 July") << 7 << 15 << "Jul" << "15" << "15 lipca";
        QTest::newRow("10 August") << 8 << 10 << "Aug" << "10" << "10 sierpnia";
        QTest::newRow("30 September") << 9 << 30 << "Sep" << "30" << "30 września";
        QTest::newRow("12 October") << 10 << 12 << "Oct" << "12" << "12 października";
        QTest::newRow("7 November") << 11 << 7 << "Nov" << "07" << "7 listopada";
        QTest::newRow("31 December") << 12 << 31 << "Dec" << "31" << "31 grudnia";
        // clang-format on
    }
    void date_text() {
        QFETCH(int, month);
        QFETCH(int, day);
        QFETCH(QString, month_text);
        QFETCH(QString, date_text);
        QFETCH(QString, said);
        std::tm tm{};
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = 12;
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        const support::ScopedClock clock([t] { return t; });
        set_date_text();
        QCOMPARE(pogoda::month, month_text);
        QCOMPARE(pogoda::date, date_text);
        QCOMPARE(said_date, said);
        QCOMPARE(local_hour(), 12);
    }

    // What reaches the terminal: one line, cut at a character, no terminal commands.
    void one_line_data() {
        // clang-format off
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("max");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("plain text stays") << QByteArray("city not found") << 200 << QByteArray("city not found");
        QTest::newRow("newlines and tabs become spaces") << QByteArray("a\r\nb\tc") << 200 << QByteArray("a  b c");
        QTest::newRow("ESC and DEL become spaces") << QByteArray("\x1b[2Jx\x7f") << 200 << QByteArray(" [2Jx ");
        QTest::newRow("C1 CSI (U+009B) becomes a space") << QByteArray("a\xc2\x9b" "2Jb") << 200 << QByteArray("a 2Jb");
        QTest::newRow("U+0080, the first C1 control, becomes a space") << QByteArray("a\xc2\x80" "b") << 200 << QByteArray("a b");
        QTest::newRow("U+009F, the last C1 control, becomes a space") << QByteArray("a\xc2\x9f" "b") << 200 << QByteArray("a b");
        QTest::newRow("U+00A0, a no-break space, stays") << QByteArray("a\xc2\xa0" "b") << 200 << QByteArray("a\xc2\xa0" "b");
        QTest::newRow("Polish letters stay") << QByteArray("Łódź") << 200 << QByteArray("Łódź");
        QTest::newRow("cut after 3 characters, not bytes") << QByteArray("żółw") << 3 << QByteArray("żół...");
        QTest::newRow("exactly the limit is not cut") << QByteArray("abc") << 3 << QByteArray("abc");
        QTest::newRow("empty") << QByteArray("") << 200 << QByteArray("");
        // clang-format on
    }
    void one_line() {
        QFETCH(QByteArray, text);
        QFETCH(int, max);
        QFETCH(QByteArray, line);
        QCOMPARE(QByteArray::fromStdString(pogoda::one_line(text.toStdString(), max)), line);
    }
};

QTEST_GUILESS_MAIN(TestPure)
#include "test_pure.moc"
