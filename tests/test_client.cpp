// The weather request against the stand-in service on 127.0.0.1 (on a thread of its own).
#include "servers.h"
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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <numeric>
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

using servers::Scripted;

// Connections of this machine in the ESTABLISHED state whose far end is 127.0.0.1:port, as
// /proc/net/tcp lists them: the client's side of each.
int established_to(int port) {
    QFile f("/proc/net/tcp");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    int n = 0;
    const QString far = QString(":%1").arg(port, 4, 16, QChar('0')).toUpper();
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QStringList cols = QString(line).simplified().split(' ');
        if (cols.size() > 3 && cols[2].endsWith(far) && cols[3] == "01") ++n;
    }
    return n;
}

// The proxy variables set for as long as it lives, every other one unset.
struct ProxyVariables {
    static constexpr const char* names[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                            "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
    explicit ProxyVariables(const QString& vars) {
        clear();
        for (const QString& v : vars.split(';', Qt::SkipEmptyParts))
            qputenv(v.section('=', 0, 0).toUtf8(), v.section('=', 1).toUtf8());
    }
    ~ProxyVariables() { clear(); }
    static void clear() {
        for (const char* n : names)
            qunsetenv(n);
    }
};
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

    // The stand-in's HTTP library refuses request lines over 8 KiB, so a scripted service takes
    // this one: a pasted name of 100,000 characters goes out whole.
    void a_very_long_name_goes_out_whole() {
        std::string request;
        Scripted service([&](Scripted& s, int c, int) {
            if (s.read_request(c, &request)) Scripted::send(c, Scripted::response(404, "", "{}"));
        });
        QVERIFY(service.port > 0);
        const std::string city = std::string(99'998, 'W') + "\xC5\xBC"; // ...Wż
        WeatherClient client(support::standin_settings(service.port));
        QVERIFY(client.get(city_query(city)).body.is_object());
        QCOMPARE(int(service.requests), 1);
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
        server->act_out("Przekierowanie", standin::Fault::redirect);
        const auto answer = client.get(city_query("Przekierowanie"));
        QCOMPARE(answer.body["cod"], "302");
        QCOMPARE(server->requests(), 1);
    }

    void failures_data() {
        // clang-format off
        QTest::addColumn<standin::Fault>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("200 with empty body")
            << standin::Fault::empty << "answer is not JSON (HTTP 200, at byte 1)";
        QTest::newRow("200 with an HTML page")
            << standin::Fault::html
            << "the service answered HTTP 200 with a web page, not the weather: a network sign-in page?";
        QTest::newRow("cut-off JSON") << standin::Fault::cut_json << "not JSON";
        QTest::newRow("2 MiB body") << standin::Fault::big << "answer too large";
        QTest::newRow("closed in the middle of the body") << standin::Fault::broken << "failed";
        // clang-format on
    }
    void failures() {
        QFETCH(standin::Fault, fault);
        QFETCH(QString, message);
        WeatherClient client(support::standin_settings(port));
        server->act_out("Awaria", fault);
        const QString e = support::failure([&] { client.get(city_query("Awaria")); });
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
            << true << "Awaria" << "request to ***.localhost:PORT failed: " << true;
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
        server->act_out("Awaria", standin::Fault::broken);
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

    // The kept connection fails before a complete answer, in each way a network or a service
    // fails it: the request goes out once more, on a new connection, never a third time (nor
    // again after that connection fails); it is answered wherever the new connection answers;
    // and only the connection that answered stays open, which the next request takes. FRESH:
    // how new connections behave. NEW_ONE: when the new connection came: "after" the kept one
    // was closed, or "raced" while the kept one was still open and silent (the race's wait),
    // or "none".
    void a_kept_connection_that_fails_data() {
        // clang-format off
        QTest::addColumn<QString>("kept");
        QTest::addColumn<QString>("fresh");
        QTest::addColumn<long>("limit");
        QTest::addColumn<QString>("failure"); // "" answered; PORT: the service's
        QTest::addColumn<int>("sends");       // of the second request
        QTest::addColumn<int>("connections");
        QTest::addColumn<QString>("new_one");
        QTest::newRow("answers") << "answers" << "answers" << 10L << "" << 1 << 1 << "none";
        QTest::newRow("closed while idle") << "closed while idle" << "answers" << 10L << "" << 1 << 2 << "after";
        QTest::newRow("closed after reading") << "closed after reading" << "answers" << 10L << "" << 2 << 2 << "after";
        QTest::newRow("reset midway") << "reset midway" << "answers" << 10L << "" << 2 << 2 << "after";
        QTest::newRow("silent") << "silent" << "answers" << 10L << "" << 2 << 2 << "raced";
        QTest::newRow("silent, limit 3 s") << "silent" << "answers" << 3L << "" << 2 << 2 << "raced";
        // raced at the wait's 2 s, before the close at 2.5 s
        QTest::newRow("silent 2.5 s, then closed; new ones slow")
            << "silent 2.5 s, then closed" << "slow" << 10L << "" << 2 << 2 << "raced";
        QTest::newRow("silent; new ones close")
            << "silent" << "close" << 3L << "weather service did not answer within 3 s" << 2 << 2 << "raced";
        QTest::newRow("reset midway; new ones too")
            << "reset midway" << "reset midway" << 10L << "request to 127.0.0.1:PORT failed: " << 2 << 2 << "after";
        // the new connection's reason, not the kept one's
        QTest::newRow("reset midway; new ones too large")
            << "reset midway" << "too large" << 10L << "answer too large (over 1 MiB)" << 2 << 2 << "after";
        QTest::newRow("closed after reading; new ones too")
            << "closed after reading" << "close" << 10L << "request to 127.0.0.1:PORT failed: " << 2 << 2 << "after";
        // bytes came back: not raced, and not sent again
        QTest::newRow("headers, then silent")
            << "headers, then silent" << "answers" << 3L << "weather service did not answer within 3 s" << 1 << 1 << "none";
        // clang-format on
    }
    void a_kept_connection_that_fails() {
        QFETCH(QString, kept);
        QFETCH(QString, fresh);
        QFETCH(long, limit);
        QFETCH(QString, failure);
        QFETCH(int, sends);
        QFETCH(int, connections);
        QFETCH(QString, new_one);
        Scripted service([&](Scripted& s, int c, int n) {
            if (n > 0) {
                if (fresh == "answers") return s.answer_all(c, Scripted::konin());
                if (!s.read_request(c)) return;
                if (fresh == "slow") {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    Scripted::send(c, Scripted::konin());
                    s.answer_all(c, Scripted::konin());
                    return;
                }
                if (fresh == "reset midway") Scripted::reset_midway(c);
                if (fresh == "too large")
                    Scripted::send(c, Scripted::response(200, "", std::string(2 << 20, ' ')));
                return;
            }
            if (!s.read_request(c)) return;
            Scripted::send(c, Scripted::konin());
            if (kept == "closed while idle" || !s.read_request(c)) return;
            if (kept == "answers") {
                Scripted::send(c, Scripted::konin());
                s.answer_all(c, Scripted::konin());
            } else if (kept == "reset midway") {
                Scripted::reset_midway(c);
            } else if (kept == "silent") {
                s.wait(c, 60'000);
            } else if (kept == "silent 2.5 s, then closed") {
                s.wait(c, 2500);
            } else if (kept == "headers, then silent") {
                Scripted::send(c, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n");
                s.wait(c, 60'000);
            }
        });
        QVERIFY(service.port > 0);
        WeatherClient client(support::standin_settings(service.port, limit));
        QCOMPARE(client.get(city_query("Konin")).body["name"], "Konin");
        auto settle = [&](int open) {
            for (int i = 0; i < 100 && service.open != open; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return int(service.open);
        };
        if (kept == "closed while idle") QCOMPARE(settle(0), 0);
        const auto t = std::chrono::steady_clock::now();
        Answer got;
        const QString e = support::failure([&] { got = client.get(city_query("Konin")); });
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        failure.replace("PORT", QString::number(service.port));
        if (failure.isEmpty()) {
            QCOMPARE(e, QString("(no failure)"));
            QCOMPARE(got.status, 200L); // the winner's, not the attempt given up
        } else if (failure.endsWith(": "))
            QVERIFY2(support::not_own_words_and_detail(e, failure, key).isEmpty(), qPrintable(e));
        else
            QCOMPARE(e, failure);
        // generous: a failure keeps to its limit
        if (!failure.isEmpty())
            QVERIFY2(took <= limit + 1.0, qPrintable(QString("took %1 s").arg(took)));
        // nothing goes out later either, when the kept connection closes
        std::this_thread::sleep_for(
            std::chrono::milliseconds(kept.contains("then closed") ? 800 : 100));
        QCOMPARE(service.requests - 1, sends);
        QCOMPARE(int(service.connections), connections);
        const auto events = service.events();
        const QString order = QString::fromStdString(std::accumulate(
            events.begin(), events.end(), std::string(),
            [](const std::string& all, const std::string& e) { return all + e + "; "; }));
        if (new_one == "after")
            QVERIFY2(service.before("closing 1", "accepted 2"), qPrintable(order));
        if (new_one == "raced")
            QVERIFY2(service.before("accepted 2", "closing 1"), qPrintable(order));
        // only the connection that answered stays open; none after a failure
        QCOMPARE(settle(failure.isEmpty() ? 1 : 0), failure.isEmpty() ? 1 : 0);
        if (!failure.isEmpty()) return;
        QCOMPARE(client.get(city_query("Konin")).body["name"], "Konin");
        QCOMPARE(service.requests - 1, sends + 1);
        QCOMPARE(int(service.connections), connections);
    }

    // Each request starts afresh: a raced one leaves nothing behind that the next one, raced
    // again, would take for its own.
    void every_request_starts_afresh() {
        Scripted service([](Scripted& s, int c, int n) {
            if (!s.read_request(c)) return;
            Scripted::send(c, Scripted::konin());
            if (n > 1) return s.answer_all(c, Scripted::konin());
            if (!s.read_request(c)) return;
            if (n == 0) s.wait(c, 60'000); // silent: raced
            if (n == 1) Scripted::reset_midway(c);
        });
        WeatherClient client(support::standin_settings(service.port, 10));
        for (int i = 0; i < 3; ++i) {
            Answer got;
            const QString e = support::failure([&] { got = client.get(city_query("Konin")); });
            QVERIFY2(e == "(no failure)", qPrintable(QString("request %1: %2").arg(i + 1).arg(e)));
            QCOMPARE(got.status, 200L);
        }
        QCOMPARE(int(service.connections), 3);
        QCOMPARE(int(service.requests), 5);
    }

    // Over HTTP/2 (nghttpx in front of a scripted service, which resets its second answer
    // midway: nghttpx resets that stream and keeps its connection), a stream that fails on the
    // kept connection: the request goes out on a new one, and the kept one is closed, never
    // used again.
    void a_failed_http2_stream_closes_its_connection() {
        if (servers::NghttpxFront::program().empty())
            QSKIP("needs nghttpx (Debian package nghttp2-proxy)");
        QTemporaryDir dir;
        servers::TestCa ca;
        QVERIFY(ca.ok);
        std::atomic<int> answered{0};
        Scripted backend([&](Scripted& s, int c, int) {
            while (s.read_request(c)) {
                if (++answered == 2) return Scripted::reset_midway(c);
                Scripted::send(c, Scripted::konin());
            }
        });
        QVERIFY(backend.port > 0);
        servers::NghttpxFront front(backend.port, ca, dir.filePath("log").toStdString());
        QVERIFY(front.port > 0);
        qputenv("SSL_CERT_FILE", ca.ca.c_str());
        Settings s = support::standin_settings(front.port, 10);
        WeatherClient client(with_base_url(s, "https://127.0.0.1:" + std::to_string(front.port)));
        qunsetenv("SSL_CERT_FILE");
        for (int i = 0; i < 3; ++i) {
            const QString e = support::failure([&] { client.get(city_query("Konin")); });
            QVERIFY2(e == "(no failure)", qPrintable(QString("request %1: %2").arg(i + 1).arg(e)));
            QCOMPARE(client.connections_made(), i == 0 ? 1 : 2);
            int open = -1;
            for (int j = 0; j < 100 && (open = established_to(front.port)) != 1; ++j)
                QTest::qSleep(10);
            QCOMPARE(open, 1);
        }
        QCOMPARE(int(answered), 4);
        QVERIFY2(front.protocols().starts_with("h2\n"), "not HTTP/2");
    }

    // An HTTP/2 stream the service did not process: RST_STREAM REFUSED_STREAM, or GOAWAY with a
    // last stream before it, on a new connection or the kept one. The request goes out once
    // more, on a new connection; refused there too, the line says so. Acts: what the service
    // does with each request for Gdańsk, in turn ('r' refuses, 'g' GOAWAY, 'a' answers), after
    // a first request for Konin that opens the kept connection, unless `kept` is false.
    void refused_streams_data() {
        // clang-format off
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QString>("acts");
        QTest::addColumn<QString>("failure"); // empty: answered; PORT: the service's
        QTest::addColumn<int>("sends");
        QTest::addColumn<int>("connections"); // made by the client in all
        QTest::newRow("refused on a new connection") << false << "ra" << "" << 2 << 2;
        QTest::newRow("GOAWAY before it, on a new connection") << false << "ga" << "" << 2 << 2;
        QTest::newRow("refused on the kept connection") << true << "ra" << "" << 2 << 2;
        QTest::newRow("refused on two new connections") << false << "rr"
            << "request to 127.0.0.1:PORT failed: the service refused it (HTTP/2 REFUSED_STREAM)"
            << 2 << 2;
        QTest::newRow("GOAWAY, then refused") << false << "gr"
            << "request to 127.0.0.1:PORT failed: the service refused it (HTTP/2 REFUSED_STREAM)"
            << 2 << 2;
        // clang-format on
    }
    void refused_streams() {
        QFETCH(bool, kept);
        QFETCH(QString, acts);
        QFETCH(QString, failure);
        QFETCH(int, sends);
        QFETCH(int, connections);
        servers::TestCa ca;
        QVERIFY(ca.ok);
        servers::Service service(ca.cert, ca.key);
        std::atomic<int> asked{0};
        service.set_handler([&](const servers::Request& r) {
            if (r.city != "Gdańsk") return servers::Act{};
            const int i = asked++;
            const QChar act = i < acts.size() ? acts[i] : QChar('a');
            return servers::Act::with(act == 'r'   ? servers::Act::refused_stream
                                      : act == 'g' ? servers::Act::goaway
                                                   : servers::Act::answer);
        });
        qputenv("SSL_CERT_FILE", ca.ca.c_str());
        WeatherClient client(with_base_url(support::standin_settings(service.port(), 10),
                                           "https://127.0.0.1:" + std::to_string(service.port())));
        qunsetenv("SSL_CERT_FILE");
        if (kept) QCOMPARE(client.get(city_query("Konin")).body["name"], "Konin");
        const QString got = support::failure(
            [&] { QCOMPARE(client.get(city_query("Gdańsk")).body["name"], "Gdańsk"); });
        QCOMPARE(got, failure.isEmpty() ? QString("(no failure)")
                                        : failure.replace("PORT", QString::number(service.port())));
        QCOMPARE(service.sends("Gdańsk"), sends);
        QCOMPARE(client.connections_made(), connections);
        QVERIFY(service.requests().back().http2);
    }

    // What a proxy or a network in the way does that the proxies' own table (test_faults)
    // cannot make its proxy do, in one line that names it and the status it answered.
    // SCRIPTED: the scripted server's port.
    void proxies_and_portals_data() {
        // clang-format off
        QTest::addColumn<QString>("vars");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("act"); // what the scripted server does
        QTest::addColumn<QString>("line"); // ending in ": ", libcurl's detail follows
        const QString none = "http://127.0.0.1:1";
        QTest::newRow("a captive portal's redirect") << "" << "http://127.0.0.1:SCRIPTED" << "302"
            << "the service answered HTTP 302 to portal.example, not the weather: a network sign-in page?";
        QTest::newRow("a captive portal's page") << "" << "http://127.0.0.1:SCRIPTED" << "200 page"
            << "the service answered HTTP 200 with a web page, not the weather: a network sign-in page?";
        // clang-format on
    }
    void proxies_and_portals() {
        QFETCH(QString, vars);
        QFETCH(QString, base);
        QFETCH(QString, act);
        QFETCH(QString, line);
        const std::string page = "<html><body>Sign in to the train's network</body></html>";
        Scripted server([&](Scripted& s, int c, int) {
            if (!s.read_request(c)) return;
            if (act == "407")
                Scripted::send(
                    c,
                    Scripted::response(
                        407, "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Type: text/html\r\n",
                        page));
            else if (act == "502")
                Scripted::send(c, Scripted::response(502, "Content-Type: text/html\r\n", page));
            else if (act == "302")
                Scripted::send(c,
                               Scripted::response(
                                   302,
                                   "Location: http://portal.example/login?from=x\r\nContent-Type: "
                                   "text/html\r\n",
                                   page));
            else if (act == "200 page")
                Scripted::send(c, Scripted::response(200, "Content-Type: text/html\r\n", page));
            s.wait(c, 1000);
        });
        QVERIFY(server.port > 0);
        const QString closed = QString::number(support::free_port());
        auto fill = [&](QString text) {
            return text.replace("SCRIPTED", QString::number(server.port)).replace("CLOSED", closed);
        };
        ProxyVariables proxies(fill(vars));
        Settings s = with_base_url(support::standin_settings(1, 5), fill(base).toStdString());
        WeatherClient client(s);
        const QString e = support::failure([&] { client.get(city_query("Konin")); });
        for (const char* secret : {"ania", "s3cret", "s3 cret"})
            QVERIFY2(!e.contains(secret), qPrintable(e));
        if (line.endsWith(": "))
            QVERIFY2(support::not_own_words_and_detail(e, fill(line), key).isEmpty(),
                     qPrintable(e));
        else
            QCOMPARE(e, fill(line));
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
        server->act_out("Cisza", standin::Fault::hang);
        const QString e = support::failure([&] { client.get(city_query("Cisza")); });
        QVERIFY2(e.contains("did not answer within 1 s"), qPrintable(e));
        // generous: the point is that it gives up, not how fast
        QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(8));
    }

    // A server whose certificate nobody here vouches for (an authority of its own, which the
    // client is not told to trust) is not talked to.
    void https_checks_the_certificate() {
        servers::TestCa ca({"127.0.0.1"});
        QVERIFY(ca.ok);
        servers::Service tls(ca.cert, ca.key);
        Settings s = support::standin_settings(tls.port());
        s = with_base_url(s, "https://127.0.0.1:" + std::to_string(tls.port()));
        // not "(no failure)": it talked to a server it cannot trust
        const QString e = support::failure([&] { WeatherClient(s).get(city_query("Konin")); });
        QVERIFY2(e.contains("certificate"), qPrintable(e));
        QCOMPARE(tls.sends("Konin"), 0);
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
