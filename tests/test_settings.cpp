// pogoda.ini: what is accepted, and what a bad file says (never the key).
#include "service/settings.h"

#include <QtTest>

#include <fstream>

using namespace pogoda;

namespace {
const std::string key = "0123456789abcdef0123456789abcdef";
}

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void good_data() {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("base_url");
        QTest::addColumn<long>("timeout");
        const QString k = QString::fromStdString(key);
        QTest::newRow("key only, defaults") << "[service]\napi_key = " + k + "\n"
                                            << "https://api.openweathermap.org" << 10L;
        QTest::newRow("all three") << "[service]\nbase_url=http://127.0.0.1:8080\napi_key=" + k +
                                          "\ntimeout_s=3\n"
                                   << "http://127.0.0.1:8080" << 3L;
        QTest::newRow("trailing slash dropped") << "[service]\nbase_url = https://example.org/\napi_key = " + k
                                                << "https://example.org" << 10L;
        QTest::newRow("white space and CRLF trimmed") << "[service]\r\n  api_key =\t " + k + "  \r\n"
                                                      << "https://api.openweathermap.org" << 10L;
        QTest::newRow("comments, BOM and other sections")
            << "\xEF\xBB\xBF; my settings\n[other]\napi_key = nope\n# note\n[service]\napi_key = " + k
            << "https://api.openweathermap.org" << 10L;
        QTest::newRow("IPv6 host with port") << "[service]\nbase_url = http://[::1]:9000\napi_key = " + k
                                             << "http://[::1]:9000" << 10L;
    }
    void good() {
        QFETCH(QString, ini);
        QFETCH(QString, base_url);
        QFETCH(long, timeout);
        const Settings s = parse_settings(ini.toStdString(), "pogoda.ini");
        QCOMPARE(QString::fromStdString(s.base_url), base_url);
        QCOMPARE(s.api_key, key);
        QCOMPARE(s.timeout_s, timeout);
    }

    void bad_data() {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("names");
        const QString k = QString::fromStdString(key);
        QTest::newRow("empty file") << "" << "api_key";
        QTest::newRow("key outside [service]") << "api_key = " + k << "api_key";
        QTest::newRow("key too short") << "[service]\napi_key = 0123456789abcdef" << "api_key";
        QTest::newRow("key upper case") << "[service]\napi_key = " + k.toUpper() << "api_key";
        QTest::newRow("key with a space inside") << "[service]\napi_key = 0123456789abcdef 123456789abcdef" << "api_key";
        QTest::newRow("ftp base") << "[service]\nbase_url = ftp://example.org\napi_key = " + k << "base_url";
        QTest::newRow("base with a path") << "[service]\nbase_url = https://example.org/data\napi_key = " + k << "base_url";
        QTest::newRow("base without host") << "[service]\nbase_url = https://\napi_key = " + k << "base_url";
        QTest::newRow("base with a query") << "[service]\nbase_url = http://a?x=1\napi_key = " + k << "base_url";
        QTest::newRow("timeout zero") << "[service]\ntimeout_s = 0\napi_key = " + k << "timeout_s";
        QTest::newRow("timeout fraction") << "[service]\ntimeout_s = 2.5\napi_key = " + k << "timeout_s";
        QTest::newRow("timeout word") << "[service]\ntimeout_s = ten\napi_key = " + k << "timeout_s";
        QTest::newRow("line without =") << "[service]\napi_key " + k << "line 2";
        QTest::newRow("broken section") << "[service\napi_key = " + k << "line 1";
    }
    void bad() {
        QFETCH(QString, ini);
        QFETCH(QString, names);
        try {
            parse_settings(ini.toStdString(), "/home/ala/.config/pogoda/pogoda.ini");
            QFAIL("accepted a bad file");
        } catch (const std::runtime_error& e) {
            const QString msg = e.what();
            QVERIFY2(msg.contains("/home/ala/.config/pogoda/pogoda.ini"), e.what());
            QVERIFY2(msg.contains(names), e.what());
            QVERIFY2(!msg.contains("0123456789abcdef"), e.what());
        }
    }

    // The working directory's file wins; without one, the user's configuration folder is read.
    void where_the_file_is_read() {
        QTemporaryDir home, cwd;
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
        QCoreApplication::setApplicationName("pogoda");
        const QString old = QDir::currentPath();
        QDir::setCurrent(cwd.path());

        try {
            load_settings();
            QFAIL("no file, yet settings");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString(e.what()).contains(home.path() + "/pogoda/pogoda.ini"), e.what());
        }
        QDir().mkpath(home.path() + "/pogoda");
        std::ofstream(home.path().toStdString() + "/pogoda/pogoda.ini")
            << "[service]\napi_key = " << key << "\ntimeout_s = 7\n";
        QCOMPARE(load_settings().timeout_s, 7L);
        std::ofstream("pogoda.ini") << "[service]\napi_key = " << key << "\ntimeout_s = 2\n";
        QCOMPARE(load_settings().timeout_s, 2L);

        QDir::setCurrent(old);
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
