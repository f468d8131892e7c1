// The weather request against the stand-in service on 127.0.0.1 (on a thread of its own).
#include "service/client.h"
#include "standin.h"
#include "support.h"

#include <QProcess>
#include <QtTest>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <type_traits>

using namespace pogoda;

namespace {
const std::string key = standin::sample_key;

// Makes accepting on the socket listening on `port` fail, as a broken listener would.
bool break_listening_socket(int port) {
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int listening = 0;
        socklen_t n = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) == 0 && listening)
            return ::shutdown(fd, SHUT_RDWR) == 0;
    }
    return false;
}

nlohmann::json stats(int port) {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/stats");
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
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
    void cleanup() {
        use_client(nullptr);
        server.reset();
    }

    // Each answer carries its own status.
    void the_status_comes_with_the_answer() {
        support::use_standin(port);
        QCOMPARE(weather_data(city_query("Konin")).status, 200L);
        QCOMPARE(weather_data(city_query("Atlantyda")).status, 404L);
        Settings wrong = support::standin_settings(port);
        wrong.api_key = "ffffffffffffffffffffffffffffffff";
        use_client(std::make_unique<WeatherClient>(wrong));
        const Answer refused = weather_data(city_query("Konin"));
        QCOMPARE(refused.body["cod"], 401);
        QCOMPARE(refused.status, 401L);
        // a failed request returns no answer, whatever its status
        support::use_standin(port);
        server->set_answers("Awaria", {{502, "<html>Bad Gateway</html>"}});
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, weather_data(city_query("Awaria")));
    }

    void request_line_data() {
        // clang-format off
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("q");
        QTest::newRow("Konin") << "Konin" << "Konin";
        QTest::newRow("Zielona Góra") << "Zielona Góra" << "Zielona%20G%C3%B3ra";
        QTest::newRow("ampersand, equals, hash") << "a&b=c#d" << "a%26b%3Dc%23d";
        QTest::newRow("every reserved character of RFC 3986")
            << ":/?#[]@!$&'()*+,;=" << "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D";
        QTest::newRow("a slash between names") << "Kraków/Nowa Huta" << "Krak%C3%B3w%2FNowa%20Huta";
        QTest::newRow("percent sign") << "100%" << "100%25";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("leading space") << " Konin" << "%20Konin";
        QTest::newRow("300 characters") << QString(300, 'x') << QString(300, 'x');
        QTest::newRow("emoji") << "🌧" << "%F0%9F%8C%A7";
        // clang-format on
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
        // no header of the program's own: only those libcurl sends by itself
        const auto headers = server->headers();
        QCOMPARE(headers.size(), std::size_t(1));
        const std::set<std::pair<std::string, std::string>> sent(headers[0].begin(),
                                                                 headers[0].end());
        const std::set<std::pair<std::string, std::string>> libcurls = {
            {"Host", "127.0.0.1:" + std::to_string(port)}, {"Accept", "*/*"}};
        QCOMPARE(sent, libcurls);
    }

    // The stand-in's HTTP library refuses request lines over 8 KiB, so a bare socket takes this
    // one: a pasted name of 100,000 characters goes out whole.
    void a_very_long_name_goes_out_whole() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        QCOMPARE(::listen(fd, 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        std::string request;
        std::thread peer([&] {
            const int c = ::accept(fd, nullptr, nullptr);
            char buf[65536];
            ssize_t n;
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (n = ::read(c, buf, sizeof buf)) > 0)
                request.append(buf, n);
            const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}";
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        });
        const std::string city = std::string(99'998, 'W') + "\xC5\xBC"; // ...Wż
        WeatherClient client(support::standin_settings(ntohs(a.sin_port)));
        QVERIFY(client.get(city_query(city)).body.is_object());
        peer.join();
        ::close(fd);
        const std::string line = request.substr(0, request.find("\r\n"));
        QCOMPARE(line, "GET /data/2.5/weather?q=" + std::string(99'998, 'W') +
                           "%C5%BC&appid=" + key + "&lang=pl HTTP/1.1");
    }

    void answers_whatever_the_status() {
        WeatherClient client(support::standin_settings(port));
        const auto found = client.get(city_query("Konin"));
        QCOMPARE(found.body["main"]["temp"].dump(), std::string("285.93"));
        const auto missing = client.get(city_query("Atlantyda"));
        QCOMPARE(missing.body["cod"], "404");
        QCOMPARE(missing.body["message"], "city not found");

        Settings wrong = support::standin_settings(port);
        wrong.api_key = "ffffffffffffffffffffffffffffffff";
        const auto refused = WeatherClient(wrong).get(city_query("Konin"));
        QCOMPARE(refused.body["cod"], 401);
    }

    void redirects_are_not_followed() {
        WeatherClient client(support::standin_settings(port));
        const auto answer = client.get(city_query("test-redirect"));
        QCOMPARE(answer.body["cod"], "302");
        QCOMPARE(server->requests(), 1);
    }

    void failures_data() {
        // clang-format off
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("message");
        QTest::newRow("200 with empty body") << "test-empty" << "answer is not JSON (HTTP 200, at byte 1)";
        QTest::newRow("200 with an HTML page")
            << "test-html"
            << "the service answered HTTP 200 with a web page, not the weather: a network sign-in page?";
        QTest::newRow("cut-off JSON") << "test-cut-json" << "not JSON";
        QTest::newRow("2 MiB body") << "test-big" << "answer too large";
        QTest::newRow("closed in the middle of the body") << "test-broken" << "failed";
        // clang-format on
    }
    void failures() {
        QFETCH(QString, city);
        QFETCH(QString, message);
        WeatherClient client(support::standin_settings(port));
        const QString e = support::failure([&] { client.get(city_query(city.toStdString())); });
        QVERIFY2(e.contains(message), qPrintable(e));
        QVERIFY2(!e.contains(QString::fromStdString(key)), qPrintable(e));
        // the handle stays usable after a failure
        QCOMPARE(client.get(city_query("Konin")).body["name"], "Konin");
    }

    // Failures whose text holds the key: a host name made of it. *.localhost is resolved by
    // libcurl itself, so nothing leaves the machine.
    void messages_never_hold_the_key_data() {
        // clang-format off
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("message"); // PORT: the port asked
        QTest::addColumn<bool>("detail");     // the message is followed by libcurl's words
        QTest::newRow("connection refused")
            << false << "Konin" << "cannot connect to ***.localhost:PORT: connection refused"
            << false;
        // such as "transfer closed with 3900 bytes remaining to read"
        QTest::newRow("closed in the middle of the body")
            << true << "test-broken" << "request to ***.localhost:PORT failed: " << true;
        // clang-format on
    }
    void messages_never_hold_the_key() {
        QFETCH(bool, listening);
        QFETCH(QString, city);
        QFETCH(QString, message);
        QFETCH(bool, detail);
        const int asked = listening ? port : support::free_port();
        Settings s = support::standin_settings(asked);
        s = with_base_url(s, "http://" + key + ".localhost:" + std::to_string(asked));
        WeatherClient client(s);
        const QString e = support::failure([&] { client.get(city_query(city.toStdString())); });
        message.replace("PORT", QString::number(asked));
        if (!detail) {
            QCOMPARE(e, message);
            return;
        }
        const QString why = support::not_own_words_and_detail(e, message, key);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }

    void closed_port_fails() {
        WeatherClient client(support::standin_settings(support::free_port()));
        const QString e = support::failure([&] { client.get(city_query("Konin")); });
        QVERIFY2(e.endsWith(": connection refused"), qPrintable(e));
        QVERIFY2(e.startsWith("cannot connect to 127.0.0.1:"), qPrintable(e));
        QVERIFY2(!e.contains(QString::fromStdString(key)), qPrintable(e));
    }

    void silent_server_fails_within_the_limit() {
        WeatherClient client(support::standin_settings(port, 1));
        const auto start = std::chrono::steady_clock::now();
        const QString e = support::failure([&] { client.get(city_query("test-hang")); });
        QVERIFY2(e.contains("did not answer within 1 s"), qPrintable(e));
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
        s = with_base_url(s, "https://127.0.0.1:" + std::to_string(tls_port));
        // not "(no failure)": it talked to a server with a self-signed certificate
        const QString e = support::failure([&] { WeatherClient(s).get(city_query("Konin")); });
        QVERIFY2(e.contains("certificate"), qPrintable(e));
        tls.stop();
        serving.join();
    }

    void one_connection_for_many_requests() {
        WeatherClient client(support::standin_settings(port));
        for (int i = 0; i < 5; ++i)
            client.get(city_query("Konin"));
        QCOMPARE(server->requests(), 5);
        QCOMPARE(server->connections(), 1);
    }

    void a_moved_client_keeps_its_connection() {
        static_assert(std::is_nothrow_move_constructible_v<WeatherClient>);
        static_assert(std::is_nothrow_move_assignable_v<WeatherClient>);
        static_assert(!std::is_copy_constructible_v<WeatherClient>);
        static_assert(!std::is_copy_assignable_v<WeatherClient>);
        WeatherClient first(support::standin_settings(port));
        first.get(city_query("Konin"));
        WeatherClient second(std::move(first));
        QCOMPARE(second.get(city_query("Łódź")).body["name"], "Łódź");
        WeatherClient third(support::standin_settings(support::free_port()));
        third = std::move(second);
        QCOMPARE(third.get(city_query("Gdańsk")).body["name"], "Gdańsk");
        QCOMPARE(third.settings().base_url, support::standin_settings(port).base_url);
        QCOMPARE(server->requests(), 3);
        QCOMPARE(server->connections(), 1);
        QVERIFY_THROWS_EXCEPTION(std::logic_error, first.get(city_query("Konin")));
    }

    // The service closes each kept-alive connection after reading the next request; libcurl
    // sends that request again on a new connection, as many times in a run as it happens.
    void resends_over_dropped_connections_never_run_out() {
        server->drop_kept_alive(true);
        WeatherClient client(support::standin_settings(port));
        const char* cities[] = {"Konin", "Gdańsk", "Łódź"};
        for (int i = 0; i < 9; ++i) {
            try {
                QCOMPARE(client.get(city_query(cities[i % 3])).body["name"], cities[i % 3]);
            } catch (const std::runtime_error& e) {
                QFAIL(qPrintable(QString("request %1: %2").arg(i + 1).arg(e.what())));
            }
        }
        // Each request after the first is read twice: on the kept connection, which is then
        // dropped, and again on a new one, which the next request reuses.
        QCOMPARE(server->connections(), 9);
        const auto t = server->targets();
        QCOMPARE(t.size(), std::size_t(17));
        for (std::size_t i = 1; i < t.size(); i += 2)
            QCOMPARE(t[i], t[i + 1]);
    }

    void a_port_in_use_is_refused() {
        // the program keeps the C locale; this process may have another
        const QString in_use = std::strerror(EADDRINUSE);
        const QString why = "cannot listen on 127.0.0.1:" + QString::number(port) + ": " + in_use;
        standin::Standin second;
        QCOMPARE(support::failure([&] { second.bind(port); }), why);
        standin::Standin third;
        QCOMPARE(support::failure([&] { third.start(port); }), why);
        support::StandinProgram program({"--port", QString::number(port)});
        QVERIFY(program.waitForFinished(10'000));
        QCOMPARE(program.exitCode(), 1);
        QCOMPARE(QString(program.readAllStandardError()),
                 "pogoda-standin: " + QString(why).replace(in_use, "Address already in use") +
                     "\n");
        QCOMPARE(program.readAllStandardOutput(), QByteArray());
    }

    void start_ends_when_listening_fails() {
        standin::Standin broken;
        const int bound = broken.bind();
        QVERIFY(break_listening_socket(bound));
        auto started = std::async(std::launch::async, [&] { broken.start(); });
        // generous: the point is that it ends at all
        if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            qFatal("Standin::start() did not end after its listening failed");
        QCOMPARE(support::failure([&] { started.get(); }),
                 "stopped listening on 127.0.0.1:" + QString::number(bound) +
                     ": accepting a connection failed");
    }

    void standin_program_drops_kept_alive_connections() {
        support::StandinProgram bad({"--drop-kept-alive", "--bogus"});
        QVERIFY(bad.waitForFinished(10'000));
        QCOMPARE(bad.exitCode(), 2);
        QVERIFY(bad.readAllStandardError().contains("[--drop-kept-alive]"));

        support::StandinProgram program({"--port", "0", "--drop-kept-alive"});
        const int at = program.port();
        QVERIFY(at > 0);
        WeatherClient client(support::standin_settings(at));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(client.get(city_query("Konin")).body["name"], "Konin");
        QCOMPARE(stats(at), nlohmann::json({{"requests", 5}, {"connections", 3}}));
    }

    void weather_data_reads_the_settings_file() {
        QTemporaryDir cwd;
        const QString old = QDir::currentPath();
        QDir::setCurrent(cwd.path());
        use_client(nullptr);
        {
            QFile f("pogoda.ini");
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            f.write(QByteArray("[service]\nbase_url = http://127.0.0.1:") +
                    QByteArray::number(port) + "\napi_key = " + key.c_str() + "\n");
        }
        QCOMPARE(weather_data(city_query("Łódź")).body["name"], "Łódź");
        QCOMPARE(weather_data(city_query("Łódź")).body["main"]["temp"].dump(),
                 std::string("283.99"));
        QCOMPARE(server->connections(), 1);
        use_client(nullptr);
        QDir::setCurrent(old);
    }
};

QTEST_GUILESS_MAIN(TestClient)
#include "test_client.moc"
