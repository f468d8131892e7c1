// The weather request against the stand-in service on 127.0.0.1 (on a thread of its own).
#include "service/weather_data.h"
#include "standin.h"
#include "support.h"

#include <QProcess>
#include <QtTest>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

using namespace pogoda;

namespace {
const std::string key = standin::sample_key;

// A port that nothing listens on: bound, then closed again.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}
} // namespace

class TestClient : public QObject {
    Q_OBJECT
    std::unique_ptr<standin::Standin> server;
    int port = 0;

private slots:
    void init() {
        server = std::make_unique<standin::Standin>();
        port = server->start();
    }
    void cleanup() { server.reset(); }

    void request_line_data() {
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("q");
        QTest::newRow("Konin") << "Konin" << "Konin";
        QTest::newRow("Zielona Góra") << "Zielona Góra" << "Zielona%20G%C3%B3ra";
        QTest::newRow("ampersand, equals, hash") << "a&b=c#d" << "a%26b%3Dc%23d";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("leading space") << " Konin" << "%20Konin";
        QTest::newRow("300 characters") << QString(300, 'x') << QString(300, 'x');
        QTest::newRow("emoji") << "🌧" << "%F0%9F%8C%A7";
    }
    void request_line() {
        QFETCH(QString, city);
        QFETCH(QString, q);
        WeatherClient client(support::standin_settings(port));
        client.get(city_query(city.toStdString()));
        const auto targets = server->targets();
        QCOMPARE(targets.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(targets[0]),
                 "/data/2.5/weather?q=" + q + "&appid=" + QString::fromStdString(key) + "&lang=pl");
    }

    void answers_whatever_the_status() {
        WeatherClient client(support::standin_settings(port));
        const auto found = client.get(city_query("Konin"));
        QCOMPARE(found["main"]["temp"].dump(), std::string("285.93"));
        const auto missing = client.get(city_query("Atlantyda"));
        QCOMPARE(missing["cod"], "404");
        QCOMPARE(missing["message"], "city not found");

        Settings wrong = support::standin_settings(port);
        wrong.api_key = "ffffffffffffffffffffffffffffffff";
        const auto refused = WeatherClient(wrong).get(city_query("Konin"));
        QCOMPARE(refused["cod"], 401);
    }

    void redirects_are_not_followed() {
        WeatherClient client(support::standin_settings(port));
        const auto answer = client.get(city_query("test-redirect"));
        QCOMPARE(answer["cod"], "302");
        QCOMPARE(server->requests(), 1);
    }

    void failures_data() {
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("message");
        QTest::newRow("200 with empty body") << "test-empty" << "not JSON (at byte 1)";
        QTest::newRow("200 with an HTML page") << "test-html" << "not JSON (at byte 1)";
        QTest::newRow("cut-off JSON") << "test-cut-json" << "not JSON";
        QTest::newRow("2 MiB body") << "test-big" << "answer too large";
        QTest::newRow("closed in the middle of the body") << "test-broken" << "failed";
    }
    void failures() {
        QFETCH(QString, city);
        QFETCH(QString, message);
        WeatherClient client(support::standin_settings(port));
        try {
            client.get(city_query(city.toStdString()));
            QFAIL("no failure");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString(e.what()).contains(message), e.what());
            QVERIFY2(!QString(e.what()).contains(QString::fromStdString(key)), e.what());
        }
        // the handle stays usable after a failure
        QCOMPARE(client.get(city_query("Konin"))["name"], "Konin");
    }

    void closed_port_fails() {
        WeatherClient client(support::standin_settings(closed_port()));
        try {
            client.get(city_query("Konin"));
            QFAIL("no failure");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString(e.what()).endsWith(": connection refused"), e.what());
            QVERIFY2(QString(e.what()).startsWith("cannot connect to 127.0.0.1:"), e.what());
            QVERIFY2(!QString(e.what()).contains(QString::fromStdString(key)), e.what());
        }
    }

    void silent_server_fails_within_the_limit() {
        WeatherClient client(support::standin_settings(port, 1));
        const auto start = std::chrono::steady_clock::now();
        try {
            client.get(city_query("test-hang"));
            QFAIL("no failure");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString(e.what()).contains("did not answer within 1 s"), e.what());
        }
        // generous: the point is that it gives up, not how fast
        QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(8));
    }

    // A server whose certificate nobody vouches for is not talked to.
    void https_checks_the_certificate() {
        QTemporaryDir dir;
        const QString cert = dir.filePath("cert.pem"), key = dir.filePath("key.pem");
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                  "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert});
        QVERIFY(openssl.waitForFinished(60'000));
        QCOMPARE(openssl.exitCode(), 0);
        httplib::SSLServer tls(cert.toUtf8().constData(), key.toUtf8().constData());
        QVERIFY(tls.is_valid());
        tls.Get("/data/2.5/weather", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(standin::canned_answer("Konin").body, "application/json");
        });
        const int tls_port = tls.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { tls.listen_after_bind(); });
        Settings s = support::standin_settings(tls_port);
        s.base_url = "https://127.0.0.1:" + std::to_string(tls_port);
        try {
            WeatherClient(s).get(city_query("Konin"));
            QFAIL("talked to a server with a self-signed certificate");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString(e.what()).contains("certificate"), e.what());
        }
        tls.stop();
        serving.join();
    }

    void one_connection_for_many_requests() {
        WeatherClient client(support::standin_settings(port));
        for (int i = 0; i < 5; ++i) client.get(city_query("Konin"));
        QCOMPARE(server->requests(), 5);
        QCOMPARE(server->connections(), 1);
    }

    void weather_data_reads_the_settings_file() {
        QTemporaryDir cwd;
        const QString old = QDir::currentPath();
        QDir::setCurrent(cwd.path());
        use_client(nullptr);
        {
            QFile f("pogoda.ini");
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray("[service]\nbase_url = http://127.0.0.1:") +
                    QByteArray::number(port) + "\napi_key = " + key.c_str() + "\n");
        }
        QCOMPARE(weather_data(city_query("Łódź"))["name"], "Łódź");
        QCOMPARE(weather_data(city_query("Łódź"))["main"]["temp"].dump(), std::string("283.99"));
        QCOMPARE(server->connections(), 1);
        use_client(nullptr);
        QDir::setCurrent(old);
    }
};

QTEST_GUILESS_MAIN(TestClient)
#include "test_client.moc"
