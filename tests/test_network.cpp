// The network as it is: a kept connection that goes silent, a service slow on a new connection,
// and a host whose first address answers nothing. As root, the whole test runs in network and
// mount namespaces of its own, where iptables drops packets and /etc/hosts is private;
// otherwise the tests that need them are skipped.
#include "app/startup.h"
#include "service/client.h"
#include "standin.h"
#include "support.h"
#include "view/lookup.h"

#include <QFontDatabase>
#include <QtTest>

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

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

// A file bind-mounted over /etc/hosts while it lives.
struct PrivateHosts {
    bool mounted;
    explicit PrivateHosts(const std::string& file)
        : mounted(::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0) {}
    ~PrivateHosts() {
        if (mounted) ::umount("/etc/hosts");
    }
};

} // namespace

class TestNetwork : public QObject, WindowFixture {
    Q_OBJECT
    bool namespaces = false;
    QString why_not;

    // The search for Gdańsk, timed, with its panel checked.
    void search_paints_gdansk(double within_s) {
        const auto t = steady_clock::now();
        try {
            label("Gdańsk");
        } catch (const std::runtime_error& e) {
            QFAIL(e.what());
        }
        const double took = seconds_since(t);
        QVERIFY2(took < within_s, qPrintable(QString("took %1 s").arg(took)));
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
        // Before any thread: threads made later share the namespaces. The network's own comes
        // last, once the rest worked: its loopback is down until set up, and nothing would
        // reach the stand-in. In a chroot whose root is no mount point, / cannot be private.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            const int e = errno;
            why_not = QString("cannot make a mount namespace of its own: ") + std::strerror(e) +
                      (e == EINVAL ? " (/ is no mount point)" : "");
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0 || !run("ip link set lo up")) {
            why_not = "cannot make a network namespace of its own";
            return;
        }
        namespaces = run("iptables -L");
        if (!namespaces) why_not = "iptables does not work here";
    }

    void init() { QVERIFY(set_up()); }
    void cleanup() {
        if (namespaces) run("iptables -F"); // lets the client's closing reach the stand-in
        tear_down();
    }

    // The stand-in stops answering on the kept connection when the search's request comes.
    void a_silent_kept_connection_costs_seconds() {
        use_standin(port, 10); // the default limit
        QVERIFY(start());
        server->go_silent_on("Gdańsk");
        search_paints_gdansk(5);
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
        search_paints_gdansk(5);
        // the request on the kept connection never arrived; its resend did, on a new one
        QCOMPARE(server->connections(), 2);
        QCOMPARE(server->requests(), 4);
    }

    // A new connection is never asked twice, however slow it is.
    void a_service_slow_on_a_new_connection_is_asked_once() {
        server->slow_new_connections(3000);
        use_standin(port, 10);
        const auto t = steady_clock::now();
        QVERIFY(start());
        QVERIFY(seconds_since(t) >= 3);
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
    // silent connection, and the new one, slow to answer, is given up at 3 s.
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
        const double took = seconds_since(t);
        QVERIFY2(took >= 2.9 && took < 3.5, qPrintable(QString("took %1 s").arg(took)));
        QCOMPARE(server->requests(), 3);
        QCOMPARE(server->connections(), 2);
    }

    // A name for two addresses in a private /etc/hosts; the first drops every packet.
    void the_next_address_is_reached_when_the_first_answers_nothing() {
        if (!namespaces) QSKIP(qPrintable(why_not));
        QTemporaryDir dir;
        const std::string hosts = dir.filePath("hosts").toStdString();
        std::ofstream(hosts) << "127.0.0.2 weather.test\n127.0.0.1 weather.test\n";
        PrivateHosts private_hosts(hosts);
        QVERIFY(private_hosts.mounted);
        // Its own address on the loopback, or the resolver sorts 127.0.0.1 first, as the
        // better match for the source address.
        QVERIFY(run("ip addr replace 127.0.0.2/32 dev lo"));
        QCOMPARE(first_address("weather.test"), std::string("127.0.0.2"));
        QVERIFY(run("iptables -A INPUT -d 127.0.0.2 -j DROP"));
        Settings s = standin_settings(port, 10);
        s = with_base_url(s, "http://weather.test:" + std::to_string(port));
        use_client(std::make_unique<WeatherClient>(s));
        const auto t = steady_clock::now();
        const bool started = start();
        const double took = seconds_since(t);
        QVERIFY(started);
        QVERIFY2(took < 2.5, qPrintable(QString("start-up took %1 s").arg(took)));
        // A search on a new connection: the service closes the kept one, so each of the two
        // requests connects again, and passes the first address each time.
        server->drop_kept_alive(true);
        search_paints_gdansk(5);
        QCOMPARE(server->connections(), 3);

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
        const double gave_up = seconds_since(again);
        QVERIFY2(gave_up >= 3.9 && gave_up < 4.5, qPrintable(QString("took %1 s").arg(gave_up)));
    }
};

QTEST_MAIN(TestNetwork)
#include "test_network.moc"
