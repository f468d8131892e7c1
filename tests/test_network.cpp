// The network as it is: a kept connection that goes silent, a service slow on a new connection,
// a host whose first address answers nothing, name servers slow or silent, and HTTP/2 (the proxies
// are test_faults'). As root, the whole test runs in network and mount namespaces of its own, where
// iptables drops packets and /etc/hosts and /etc/resolv.conf are private; otherwise the tests that
// need them are skipped.
#include "app/startup.h"
#include "service/client.h"
#include "standin.h"
#include "support.h"
#include "view/lookup.h"

#include <QDir>
#include <QFontDatabase>
#include <QProcess>
#include <QtTest>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

using namespace pogoda;
using namespace support;
using namespace std::chrono;

namespace {

double seconds_since(steady_clock::time_point t) {
    return duration<double>(steady_clock::now() - t).count();
}

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string first_address(const char* host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0) return "";
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
                sizeof text);
    ::freeaddrinfo(found);
    return text;
}

// The client ends of the connections established to 127.0.0.1:port now, as ss lists them.
std::vector<int> client_ports(int port) {
    QProcess ss;
    ss.start("ss", {"-Htn", "state", "established", "dst", "127.0.0.1:" + QString::number(port)});
    ss.waitForFinished(10'000);
    std::vector<int> ports;
    for (const QString& row : QString(ss.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        ports.push_back(row.simplified().section(' ', 2, 2).section(':', -1).toInt());
    return ports;
}

// Every packet of the connections established to 127.0.0.1:port now is dropped: the network
// has forgotten them.
bool silence_connections_to(int port) {
    const auto ports = client_ports(port);
    for (int p : ports)
        if (!run("iptables -A INPUT -p tcp --sport " + std::to_string(p) + " -j DROP") ||
            !run("iptables -A INPUT -p tcp --dport " + std::to_string(p) + " -j DROP"))
            return false;
    return !ports.empty();
}

} // namespace

class TestNetwork : public QObject, WindowFixture {
    Q_OBJECT
    bool namespaces = false, private_mounts = false;
    QString why_not;
    const char* why_not_mounts = "cannot make its mounts private (\"/\" is no mount point, as "
                                 "in a chroot)";

    // The search for Gdańsk, with its panel checked.
    void search_paints_gdansk() {
        try {
            label("Gdańsk");
        } catch (const std::runtime_error& e) {
            QFAIL(e.what());
        }
        QCOMPARE(w->grab().toImage().pixelColor(5, 55), QColor("#60789e"));
        QVERIFY(label_with("15°C"));
    }

  private slots:
    void initTestCase() {
        QFontDatabase::addApplicationFont(POGODA_ASSETS "/fonts/Poppins-Regular.ttf");
        if (::geteuid() != 0) {
            why_not = "needs root, for a network and a mount namespace of its own";
            return;
        }
        // Before any thread: threads made later share the namespaces.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            why_not = "cannot make namespaces of its own";
            return;
        }
        // In a network of its own now, where nothing answers until its loopback is up.
        if (!run("ip link set lo up")) QFAIL("cannot bring up the loopback of its own network");
        // Mounts made later must not reach the machine's: in a chroot "/" is no mount point,
        // and cannot be made private.
        private_mounts = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        namespaces = run("iptables -L");
        if (!namespaces) why_not = "iptables does not work here";
    }

    void init() { QVERIFY(set_up()); }
    void cleanup() {
        // lets the client's closing reach the stand-in
        if (namespaces) run("iptables -F && iptables -t nat -F && iptables -t raw -F");
        tear_down();
    }

    // The stand-in stops answering on the kept connection when the search's request comes.
    // Answered within the limit of 10 s at all, the search went out again while the kept
    // connection was still silent.
    void a_silent_kept_connection_costs_seconds() {
        use_standin(port, 10); // the default limit
        QVERIFY(start());
        server->go_silent_on("Gdańsk");
        search_paints_gdansk();
        // asked on the kept connection, then once more on a new one, which the second request
        // of the search reuses
        QCOMPARE(server->connections(), 2);
        const auto t = server->targets();
        QCOMPARE(t.size(), std::size_t(5));
        QCOMPARE(t[2], t[3]);
        QCOMPARE(t[3], t[4]);
    }

    // The same with the kept connection's packets dropped by the kernel.
    void a_kept_connection_dropped_by_the_network_costs_seconds() {
        if (!namespaces) QSKIP(qPrintable(why_not));
        use_standin(port, 10);
        QVERIFY(start());
        QCOMPARE(server->connections(), 1);
        const std::string peer = std::to_string(server->peer_ports().front());
        QVERIFY(run("iptables -A INPUT -p tcp --sport " + peer + " -j DROP"));
        QVERIFY(run("iptables -A INPUT -p tcp --dport " + peer + " -j DROP"));
        search_paints_gdansk();
        // the request on the kept connection never arrived; its resend did, on a new one
        QCOMPARE(server->connections(), 2);
        QCOMPARE(server->requests(), 4);
    }

    // A new connection is never asked twice, however slow it is (3 s, past the race's wait).
    void a_service_slow_on_a_new_connection_is_asked_once() {
        server->slow_new_connections(3000);
        use_standin(port, 10);
        QVERIFY(start());
        QCOMPARE(server->requests(), 2);
        QCOMPARE(server->connections(), 1);
    }

    // A short limit still waits a while for the kept connection before sending again: half of
    // one second is not none.
    void a_short_limit_keeps_the_connection_data() {
        // clang-format off
        QTest::addColumn<long>("limit");
        QTest::newRow("a limit of 1 s") << 1L;
        QTest::newRow("a limit of 2 s") << 2L;
        // clang-format on
    }
    void a_short_limit_keeps_the_connection() {
        QFETCH(long, limit);
        WeatherClient client(standin_settings(port, limit));
        for (const char* city : {"Konin", "Gdańsk", "Łódź"})
            client.get(city_query(city));
        QCOMPARE(server->requests(), 3);
        QCOMPARE(server->connections(), 1);
    }

    // The resend gets what is left of the limit, no more: a limit of 3 s waits 1.5 s on the
    // silent connection, and the new one, slow to answer (5 s), is given up at 3 s.
    void a_resend_ends_within_the_limit() {
        WeatherClient client(standin_settings(port, 3));
        client.get(city_query("Konin"));
        server->go_silent_on("Gdańsk");
        server->slow_new_connections(5000);
        const auto t = steady_clock::now();
        try {
            client.get(city_query("Gdańsk"));
            QFAIL("answered");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString(e.what()), "weather service did not answer within 3 s");
        }
        // generous: the limit is the point, not how close to it
        const double took = seconds_since(t);
        QVERIFY2(took < 3 + 1.0, qPrintable(QString("took %1 s").arg(took)));
        QCOMPARE(server->requests(), 3);
        QCOMPARE(server->connections(), 2);
    }

    // A name for two addresses at the name server; the first drops every packet. Its
    // connection is given up for the second within the connection's 4 s (libcurl gives the
    // first of two addresses half of them), not the limit's 10.
    void the_next_address_is_reached_when_the_first_answers_nothing() {
        if (!namespaces) QSKIP(qPrintable(why_not));
        if (!private_mounts) QSKIP(why_not_mounts);
        servers::PrivateNames names(1, {{"weather.test", "127.0.0.2 127.0.0.1"}});
        QVERIFY(names.ok());
        servers::BlackHole first("127.0.0.2");
        QVERIFY(first.ok());
        QCOMPARE(first_address("weather.test"), std::string("127.0.0.2"));
        Settings s = standin_settings(port, 10);
        s = with_base_url(s, "http://weather.test:" + std::to_string(port));
        use_client(std::make_unique<WeatherClient>(s));
        QVERIFY(start());
        // the first address was tried, and the second connected, once
        QVERIFY(first.packets() > 0);
        QCOMPARE(server->connections(), 1);
        QCOMPARE(server->requests(), 2);
        // A search on a new connection: the service closes the kept one, so each of the two
        // requests connects again, and passes the first address each time.
        server->drop_kept_alive(true);
        const int tried = first.packets();
        search_paints_gdansk();
        QCOMPARE(server->connections(), 3);
        QVERIFY(first.packets() > tried);

        // Neither address answers: connecting gives up within its own 4 s, not the 10 s limit.
        QVERIFY(run("iptables -A INPUT -d 127.0.0.1 -p tcp --dport " + std::to_string(port) +
                    " --syn -j DROP"));
        WeatherClient client(s);
        const auto again = steady_clock::now();
        try {
            client.get(city_query("Konin"));
            QFAIL("answered");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString(e.what()), "cannot connect to weather.test:" + QString::number(port) +
                                            ": no connection within 4 s");
        }
        // generous: the connection's limit is the point, not how close to it
        const double gave_up = seconds_since(again);
        QVERIFY2(gave_up < 4 + 1.0, qPrintable(QString("took %1 s").arg(gave_up)));
        QCOMPARE(server->connections(), 3);
    }
    // Name servers in a private /etc/resolv.conf: the C library asks the first, and the second
    // only after its 5 s wait for the first. ASKED: whether each server was asked ('1'), not
    // ('0'), or either ('-').
    void name_servers_data() {
        // clang-format off
        QTest::addColumn<QString>("servers"); // one letter each: s silent, a answers, n no name
        QTest::addColumn<long>("limit");
        QTest::addColumn<QString>("failure"); // empty: answered; HOST and PORT as asked
        QTest::addColumn<QString>("asked");
        // the first request started ahead, before the window, as the program starts it
        QTest::addColumn<bool>("early");
        for (const bool early : {false, true}) {
            const char* ahead = early ? ", started ahead" : "";
            QTest::addRow("first silent, second answers%s", ahead) << "sa" << 10L << "" << "11" << early;
            // the second's turn would come at 5 s, past the limit
            QTest::addRow("none answering%s", ahead)
                << "ss" << 3L << "cannot find HOST: no answer from the name servers within 3 s" << "1-" << early;
            QTest::addRow("the name does not exist%s", ahead)
                << "n" << 10L << "host not found: HOST:PORT" << "1" << early;
        }
        // clang-format on
    }
    void name_servers() {
        if (!namespaces) QSKIP(qPrintable(why_not));
        if (!private_mounts) QSKIP(why_not_mounts);
        QFETCH(QString, servers);
        QFETCH(long, limit);
        QFETCH(QString, failure);
        QFETCH(QString, asked);
        QFETCH(bool, early);
        // a name of the row's own: a lookup left running by a row before, at name servers that
        // never answer, is joined by a search for its name
        const std::string host = "r" + servers.toStdString() + (early ? "e" : "") + ".test";
        servers::PrivateNames names(int(servers.size()), {{host, "127.0.0.1"}});
        QVERIFY(names.ok());
        for (int i = 0; i < servers.size(); ++i)
            names[i].behave(servers[i] == 's'   ? NameServer::silent
                            : servers[i] == 'n' ? NameServer::nxdomain
                                                : NameServer::answers);
        Settings s = standin_settings(port, limit);
        s = with_base_url(s, "http://" + host + ":" + std::to_string(port));
        CaptureStderr err;
        const auto t = steady_clock::now();
        auto client = std::make_unique<WeatherClient>(s);
        if (early) client->start(city_query("Konin"));
        use_client(std::move(client));
        const bool started = start();
        const double took = seconds_since(t);
        qInfo("start-up: %.2f s", took);
        for (int i = 0; i < servers.size(); ++i)
            if (asked[i] != '-')
                QVERIFY2((names[i].queries(host) > 0) == (asked[i] == '1'),
                         qPrintable(QString("name server %1 asked %2 time(s)")
                                        .arg(i + 1)
                                        .arg(names[i].queries(host))));
        if (failure.isEmpty()) {
            QVERIFY2(started, qPrintable(err.str()));
            QCOMPARE(server->requests(), 2);
            return;
        }
        // generous: the limit is the point, not how close to it
        QVERIFY2(took < limit + 1.0, qPrintable(QString("took %1 s").arg(took)));
        QVERIFY(!started);
        failure.replace("HOST", QString::fromStdString(host))
            .replace("PORT", QString::number(port));
        QCOMPARE(err.str(), "pogoda: offline: " + failure + "\n");
        QCOMPARE(server->requests(), 0);
    }

    // The names a request looks up, in the form libcurl looks them up: an international name
    // in its xn-- form, which is all the name server knows. PORT: the stand-in's; PROXY: ours.
    void lookups_data() {
        // clang-format off
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("proxy");    // http_proxy; empty: none
        QTest::addColumn<QString>("asked");    // the name the name server must have been asked
        QTest::newRow("an international name")
            << "http://zażółć.test:PORT" << "" << "xn--za-6ja4f8n1l.test";
        QTest::newRow("a proxy's international name")
            << "http://a.test:PORT" << "http://prøxy.test:PROXY" << "xn--prxy-hra.test";
        QTest::newRow("a SOCKS5 proxy's international name, and the service's")
            << "http://zażółć.test:PORT" << "socks5://prøxy.test:PROXY" << "xn--prxy-hra.test";
        // clang-format on
    }
    void lookups() {
        if (!namespaces) QSKIP(qPrintable(why_not));
        if (!private_mounts) QSKIP(why_not_mounts);
        QFETCH(QString, service);
        QFETCH(QString, proxy);
        QFETCH(QString, asked);
        servers::PrivateNames names(1, {{"xn--za-6ja4f8n1l.test", "127.0.0.1"},
                                        {"xn--prxy-hra.test", "127.0.0.1"},
                                        {"a.test", "127.0.0.1"}});
        QVERIFY(names.ok());
        servers::Proxy carrier;
        carrier.send_all_to(port);
        auto fill = [&](QString text) {
            return text.replace("PROXY", QString::number(carrier.port))
                .replace("PORT", QString::number(port))
                .toStdString();
        };
        if (!proxy.isEmpty()) qputenv("http_proxy", fill(proxy).c_str());
        QString got = "answered";
        try {
            WeatherClient client(with_base_url(standin_settings(port, 5), fill(service)));
            QCOMPARE(client.get(city_query("Konin")).body["name"], "Konin");
        } catch (const std::runtime_error& e) {
            got = e.what();
        }
        qunsetenv("http_proxy");
        QCOMPARE(got, "answered");
        QVERIFY(names[0].queries(asked.toStdString()) > 0);
        QCOMPARE(int(carrier.requests().size()), proxy.isEmpty() ? 0 : 1);
        if (proxy.startsWith("socks5:"))
            QCOMPARE(carrier.requests()[0], "SOCKS5 127.0.0.1:" + std::to_string(port));
    }

    // Name servers that never answer (each query waited for 30 s, three times), a limit of 2 s
    // and a search after another: each fails at the limit, and every search after the first
    // joins the one lookup still running, so that threads and descriptors stay as they were.
    void a_hung_name_server_costs_one_lookup() {
        if (!namespaces) QSKIP(qPrintable(why_not));
        if (!private_mounts) QSKIP(why_not_mounts);
        servers::PrivateNames names(1, {{"hung.test", "127.0.0.1"}}, "timeout:30 attempts:3");
        QVERIFY(names.ok());
        names[0].behave(NameServer::silent);
        WeatherClient client(
            with_base_url(standin_settings(port, 2), "http://hung.test:" + std::to_string(port)));
        auto search = [&] {
            try {
                client.get(city_query("Konin"));
                return QString("answered");
            } catch (const std::runtime_error& e) {
                return QString(e.what());
            }
        };
        const QString failed = "cannot find hung.test: no answer from the name servers within 2 s";
        QCOMPARE(search(), failed);
        const int threads =
            int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
        const int fds = int(QDir("/proc/self/fd")
                                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                .size());
        for (int i = 0; i < 9; ++i)
            QCOMPARE(search(), failed);
        const int threads_after =
            int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
        const int fds_after =
            int(QDir("/proc/self/fd")
                    .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                    .size());
        qInfo("threads %d -> %d, descriptors %d -> %d, queries %d", threads, threads_after, fds,
              fds_after, names[0].queries("hung.test"));
        // the earlier rows' threads and sockets may still be ending: fewer is fine, more is not
        QVERIFY2(threads_after <= threads, "a thread more for a search");
        QVERIFY2(fds_after <= fds, "a descriptor more for a search");
        QCOMPARE(server->requests(), 0);
    }

    // The service moves: its old address (127.0.0.3, carried to the stand-in until then) drops
    // every packet, and the name servers give the new one. The search that meets the old
    // address fails at the connection's 4 s; the next asks the name servers again, and is
    // answered, though the names found are otherwise kept for a minute.
    void a_moved_service_costs_one_failed_search() {
        if (!namespaces) QSKIP(qPrintable(why_not));
        if (!private_mounts) QSKIP(why_not_mounts);
        servers::PrivateNames names(1, {{"moved.test", "127.0.0.3"}});
        QVERIFY(names.ok());
        QVERIFY(run("iptables -t nat -A OUTPUT -d 127.0.0.3 -j DNAT --to-destination 127.0.0.1"));
        servers::Service service;
        service.close_idle_after(100); // every search on a new connection
        const QString where = "moved.test:" + QString::number(service.port());
        WeatherClient client(
            with_base_url(standin_settings(service.port(), 10), "http://" + where.toStdString()));
        auto search = [&] {
            try {
                const auto name = client.get(city_query("Konin")).body.value("name", "");
                QThread::msleep(300); // closed by the service meanwhile
                return QString::fromStdString(name);
            } catch (const std::runtime_error& e) {
                return QString(e.what());
            }
        };
        QCOMPARE(search(), "Konin");
        const int asked = names[0].queries("moved.test");
        QVERIFY(run("iptables -t raw -A OUTPUT -d 127.0.0.3 -j DROP"));
        names[0].move("moved.test", "127.0.0.1");
        QCOMPARE(search(), "cannot connect to " + where + ": no connection within 4 s");
        QCOMPARE(names[0].queries("moved.test"), asked);
        QCOMPARE(search(), "Konin");
        QVERIFY(names[0].queries("moved.test") > asked);
        QCOMPARE(service.connections_made(), 2);
    }

    // A request on a kept connection to a service that is quick, slow (every answer 1.5 s) or
    // silent (the network forgot the connection), over HTTP/1.1 to the stand-in and over HTTP/2
    // to nghttpx in front of it: answered wherever a new connection would answer, with a new
    // connection made only where the kept one was silent for the race's wait (2 s, or half of a
    // shorter limit), and the next request goes out on the connection that answered.
    void a_kept_connection_is_never_worse_data() {
        // clang-format off
        QTest::addColumn<bool>("http2");
        QTest::addColumn<long>("limit");
        QTest::addColumn<QString>("service");
        QTest::addColumn<int>("connections"); // made in all, the first request's included
        QTest::addColumn<int>("answered_on"); // which of them answered the second request
        for (bool http2 : {false, true}) {
            const char* over = http2 ? "HTTP/2" : "HTTP/1.1";
            QTest::addRow("%s, limit 2 s, quick", over) << http2 << 2L << "quick" << 1 << 1;
            // the race's wait of 1 s is shorter than the answer: a new connection races it, and
            // loses
            QTest::addRow("%s, limit 2 s, slow", over) << http2 << 2L << "slow" << 2 << 1;
            QTest::addRow("%s, limit 2 s, silent", over) << http2 << 2L << "silent" << 2 << 2;
            QTest::addRow("%s, limit 10 s, quick", over) << http2 << 10L << "quick" << 1 << 1;
            QTest::addRow("%s, limit 10 s, slow", over) << http2 << 10L << "slow" << 1 << 1;
            QTest::addRow("%s, limit 10 s, silent", over) << http2 << 10L << "silent" << 2 << 2;
        }
        // clang-format on
    }
    void a_kept_connection_is_never_worse() {
        QFETCH(bool, http2);
        QFETCH(long, limit);
        QFETCH(QString, service);
        QFETCH(int, connections);
        QFETCH(int, answered_on);
        if (service == "silent" && !namespaces) QSKIP(qPrintable(why_not));
        if (http2 && servers::NghttpxFront::program().empty())
            QSKIP("needs nghttpx (Debian package nghttp2-proxy)");
        QTemporaryDir dir;
        std::unique_ptr<servers::TestCa> ca;
        std::unique_ptr<servers::NghttpxFront> front;
        Settings s = standin_settings(port, limit);
        int asked = port;
        if (http2) {
            ca = std::make_unique<servers::TestCa>();
            QVERIFY(ca->ok);
            qputenv("SSL_CERT_FILE", ca->ca.c_str());
            front = std::make_unique<servers::NghttpxFront>(port, *ca,
                                                            dir.filePath("log").toStdString());
            QVERIFY(front->port);
            asked = front->port;
            s = with_base_url(s, "https://127.0.0.1:" + std::to_string(asked));
        }
        WeatherClient client(s);
        qunsetenv("SSL_CERT_FILE");
        QCOMPARE(client.get(city_query("Konin")).body["name"], "Konin");
        QCOMPARE(client.connections_made(), 1);
        const std::vector<int> first = client_ports(asked);
        QCOMPARE(int(first.size()), 1);
        if (service == "slow") server->slow_answers(1500);
        if (service == "silent") QVERIFY(silence_connections_to(asked));
        const auto t = steady_clock::now();
        try {
            QCOMPARE(client.get(city_query("Gdańsk")).body["name"], "Gdańsk");
        } catch (const std::runtime_error& e) {
            QFAIL(e.what());
        }
        qInfo("request on the kept connection: %.3f s, %d connection(s)", seconds_since(t),
              client.connections_made());
        QCOMPARE(client.connections_made(), connections);
        // the connection that answered is the one left open
        std::vector<int> open;
        for (int i = 0; i < 100 && (open = client_ports(asked)).size() != 1; ++i)
            QTest::qSleep(10);
        QCOMPARE(int(open.size()), 1);
        QCOMPARE(open == first, answered_on == 1);
        if (service != "slow") {
            // and the next request takes it, making none
            QCOMPARE(client.get(city_query("Łódź")).body["name"], "Łódź");
            QCOMPARE(client.connections_made(), connections);
            QCOMPARE(client_ports(asked), open);
        }
        if (http2)
            QVERIFY2(QString::fromStdString(front->protocols()).startsWith("h2\n"),
                     front->protocols().c_str());
    }
};

QTEST_MAIN(TestNetwork)
#include "test_network.moc"
