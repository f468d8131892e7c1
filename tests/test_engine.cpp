// The request engine's pure parts: the time budget, the proxy read apart and chosen, no_proxy as
// each libcurl release reads it (and the release's own curl tool beside it), and the failure
// line made from an outcome.
#include "service/budget.h"
#include "service/outcome.h"
#include "service/proxy.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <curl/curl.h>
#include <httplib.h>

#include <map>
#include <thread>

using namespace pogoda;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(pogoda::Outcome)
Q_DECLARE_METATYPE(pogoda::ProxyKind)

namespace {

using Vars = std::map<std::string, std::string>;

Environment from(const Vars& vars) {
    return [vars](const char* name) -> const char* {
        const auto v = vars.find(name);
        return v == vars.end() ? nullptr : v->second.c_str();
    };
}

// "NAME=VALUE;NAME=VALUE" as variables.
Vars vars_of(const QString& text) {
    Vars v;
    for (const QString& pair : text.split(';', Qt::SkipEmptyParts))
        v[pair.section('=', 0, 0).toStdString()] = pair.section('=', 1).toStdString();
    return v;
}

Outcome outcome(Step step) {
    Outcome o;
    o.step = step;
    o.host = "api.example:8080";
    o.limit_s = 10;
    o.connect_s = 4;
    o.max_bytes = 1 << 20;
    return o;
}

Outcome through_proxy(Outcome o, bool proxy_step = true) {
    o.proxy = "127.0.0.1:3128";
    o.proxy_variable = "http_proxy";
    o.proxy_scheme = "http";
    o.proxy_step = proxy_step;
    return o;
}

template <class F> Outcome with(Outcome o, F&& change) {
    change(o);
    return o;
}

NoProxyReading this_release() {
    return curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000
               ? NoProxyReading::commas_only
               : NoProxyReading::blanks_separate;
}

} // namespace

class TestEngine : public QObject {
    Q_OBJECT

    // What the release's curl tool does with no_proxy, against listeners on the loopback.
    std::unique_ptr<httplib::Server> direct4, direct6, proxy;
    std::vector<std::thread> serving;
    int direct_port = 0, proxy_port = 0;
    bool ipv6 = false; // ::1 on the loopback

  private slots:
    void budget_data() {
        // clang-format off
        QTest::addColumn<int>("limit_s");
        QTest::addColumn<int>("at_ms");        // when asked, from the start
        QTest::addColumn<int>("sent_ms");      // when the kept attempt sent; -1: not raced
        QTest::addColumn<int>("left_ms");
        QTest::addColumn<int>("race_ms");      // when the race is due, from the start
        QTest::addColumn<int>("sleep_ms");
        QTest::addColumn<int>("connect_ms");   // libcurl's connect phase, a connection
        QTest::addColumn<int>("lookup_ms");    // ... one that holds the proxy's lookup
        QTest::addColumn<int>("transfer_ms");
        QTest::addColumn<bool>("over");
        QTest::newRow("start, 10 s") << 10 << 0 << -1 << 10000 << -1 << 10000 << 4000 << 10500 << 10500 << false;
        QTest::newRow("race due soon") << 10 << 1950 << 0 << 8050 << 2000 << 50 << 4000 << 8550 << 8550 << false;
        QTest::newRow("race due now") << 10 << 2000 << 0 << 8000 << 2000 << 0 << 4000 << 8500 << 8500 << false;
        QTest::newRow("sent late, race later") << 10 << 2000 << 500 << 8000 << 2500 << 500 << 4000 << 8500 << 8500 << false;
        QTest::newRow("2 s limit: half of it") << 2 << 900 << 0 << 1100 << 1000 << 100 << 1600 << 1600 << 1600 << false;
        QTest::newRow("1 s limit") << 1 << 0 << 0 << 1000 << 500 << 500 << 1500 << 1500 << 1500 << false;
        QTest::newRow("deadline near") << 3 << 2970 << -1 << 30 << -1 << 30 << 530 << 530 << 530 << false;
        QTest::newRow("deadline now") << 3 << 3000 << -1 << 0 << -1 << 0 << 501 << 501 << 501 << true;
        QTest::newRow("past the deadline") << 3 << 3400 << -1 << 0 << -1 << 0 << 501 << 501 << 501 << true;
        QTest::newRow("60 s: connect keeps 4 s") << 60 << 30000 << -1 << 30000 << -1 << 30000 << 4000 << 30500 << 30500 << false;
        // clang-format on
    }
    void budget() {
        QFETCH(int, limit_s);
        QFETCH(int, at_ms);
        QFETCH(int, sent_ms);
        QFETCH(int, left_ms);
        QFETCH(int, race_ms);
        QFETCH(int, sleep_ms);
        QFETCH(int, connect_ms);
        QFETCH(int, lookup_ms);
        QFETCH(int, transfer_ms);
        QFETCH(bool, over);
        const Clock::time_point t0{std::chrono::hours(1000)};
        const Budget b(t0, std::chrono::seconds(limit_s));
        const auto at = t0 + milliseconds(at_ms);
        std::optional<Clock::time_point> race;
        if (sent_ms >= 0) race = b.race_due(t0 + milliseconds(sent_ms));
        QCOMPARE(b.left(at).count(), left_ms);
        if (race) QCOMPARE(duration_cast<milliseconds>(*race - t0).count(), race_ms);
        QCOMPARE(b.sleep(at, {race}).count(), sleep_ms);
        QCOMPARE(b.connect_phase(at, false).count(), connect_ms);
        QCOMPARE(b.connect_phase(at, true).count(), lookup_ms);
        QCOMPARE(b.transfer_limit(at).count(), transfer_ms);
        QCOMPARE(b.over(at), over);
    }

    // A moment between two milliseconds: the loop wakes after it, not just before.
    void budget_sleep_rounds_up() {
        const Clock::time_point t0{std::chrono::hours(1000)};
        const Budget b(t0, 10s);
        const auto race = b.race_due(t0);
        QCOMPARE(b.sleep(race - std::chrono::microseconds(1500), {race}).count(), 2);
        QCOMPARE(b.sleep(b.deadline - std::chrono::microseconds(10), {}).count(), 1);
    }

    // The loop sleeps until the first of the moments it watches, the deadline at most.
    void budget_sleep_takes_the_earliest() {
        const Clock::time_point t0{std::chrono::hours(1000)};
        const Budget b(t0, 10s);
        const auto race = b.race_due(t0), connect = Budget::connect_due(t0);
        QCOMPARE(b.sleep(t0, {race, connect}).count(), 2000);
        QCOMPARE(b.sleep(t0, {std::nullopt, connect, race}).count(), 2000);
        QCOMPARE(b.sleep(t0 + 3s, {connect}).count(), 1000);
        QCOMPARE(b.sleep(t0 + 3s, {race, connect}).count(), 0); // a moment gone by: no sleep
        QCOMPARE(b.sleep(t0 + 7s, {std::nullopt, Budget::connect_due(t0 + 5s)}).count(), 2000);
        QCOMPARE(b.sleep(t0 + 8s, {Budget::connect_due(t0 + 7s)}).count(), 2000);
    }

    void failure_lines_data() {
        // clang-format off
        QTest::addColumn<Outcome>("o");
        QTest::addColumn<QString>("line");
        const Outcome page = with(outcome(Step::not_json), [](Outcome& o) { o.status = 200; o.web_page = true; });
        QTest::newRow("no such name") << outcome(Step::name_not_found) << "host not found: api.example:8080";
        QTest::newRow("no such name, the service's through a proxy")
            << through_proxy(outcome(Step::name_not_found), false) << "host not found: api.example:8080";
        QTest::newRow("no such proxy")
            << through_proxy(outcome(Step::name_not_found)) << "proxy not found: 127.0.0.1:3128";
        QTest::newRow("SERVFAIL or too late")
            << outcome(Step::name_servers_failed) << "cannot find api.example: the name servers failed or did not answer";
        QTest::newRow("SERVFAIL, the proxy's")
            << through_proxy(outcome(Step::name_servers_failed))
            << "cannot find the proxy 127.0.0.1:3128: the name servers failed or did not answer";
        QTest::newRow("the C library's own failure")
            << with(outcome(Step::name_lookup_failed), [](Outcome& o) { o.detail = "out of memory"; })
            << "cannot find api.example: out of memory";
        QTest::newRow("the C library's own failure, the proxy's")
            << with(through_proxy(outcome(Step::name_lookup_failed)), [](Outcome& o) { o.detail = "out of memory"; })
            << "cannot find the proxy 127.0.0.1:3128: out of memory";
        QTest::newRow("name servers silent till the deadline")
            << outcome(Step::name_servers_silent) << "cannot find api.example: no answer from the name servers within 10 s";
        QTest::newRow("name servers silent, the proxy's")
            << through_proxy(outcome(Step::name_servers_silent))
            << "cannot find the proxy 127.0.0.1: no answer from the name servers within 10 s";
        QTest::newRow("refused")
            << with(outcome(Step::connect_failed), [](Outcome& o) { o.detail = "connection refused"; })
            << "cannot connect to api.example:8080: connection refused";
        QTest::newRow("no connection within 4 s")
            << outcome(Step::connect_timed_out) << "cannot connect to api.example:8080: no connection within 4 s";
        QTest::newRow("no connection to the proxy within 4 s")
            << through_proxy(outcome(Step::connect_timed_out))
            << "cannot connect to the proxy 127.0.0.1:3128: no connection within 4 s";
        QTest::newRow("SOCKS")
            << with(through_proxy(outcome(Step::socks_failed)), [](Outcome& o) { o.detail = "Can't complete SOCKS5 connection to a.test. (4)"; })
            << "the proxy 127.0.0.1:3128 did not reach api.example:8080: Can't complete SOCKS5 connection to a.test. (4)";
        QTest::newRow("transfer")
            << with(outcome(Step::transfer_failed), [](Outcome& o) { o.detail = "Recv failure: Connection reset by peer"; })
            << "request to api.example:8080 failed: Recv failure: Connection reset by peer";
        QTest::newRow("transfer through a proxy")
            << with(through_proxy(outcome(Step::transfer_failed), false), [](Outcome& o) { o.detail = "Empty reply from server"; })
            << "request to api.example:8080 through the proxy 127.0.0.1:3128 failed: Empty reply from server";
        QTest::newRow("deadline") << outcome(Step::timed_out) << "weather service did not answer within 10 s";
        QTest::newRow("too large") << outcome(Step::too_large) << "answer too large (over 1 MiB)";
        QTest::newRow("cannot store") << outcome(Step::cannot_store) << "cannot store the answer";
        QTest::newRow("unusable JSON")
            << with(outcome(Step::unusable_json), [](Outcome& o) { o.detail = "number overflow"; })
            << "answer is not usable JSON: number overflow";
        QTest::newRow("a captive portal's redirect")
            << with(outcome(Step::not_json), [](Outcome& o) { o.status = 302; o.redirect_host = "portal.example"; o.web_page = true; })
            << "the service answered HTTP 302 to portal.example, not the weather: a network sign-in page?";
        QTest::newRow("a redirect through a proxy")
            << with(through_proxy(outcome(Step::not_json), false), [](Outcome& o) { o.status = 307; o.redirect_host = "portal.example"; })
            << "the service answered HTTP 307 to portal.example, not the weather: a network sign-in page?";
        QTest::newRow("a captive portal's page") << page
            << "the service answered HTTP 200 with a web page, not the weather: a network sign-in page?";
        QTest::newRow("an error page")
            << with(page, [](Outcome& o) { o.status = 503; }) << "the service answered HTTP 503 with a web page, not the weather";
        QTest::newRow("a 407 without a proxy is the service's")
            << with(page, [](Outcome& o) { o.status = 407; }) << "the service answered HTTP 407 with a web page, not the weather";
        QTest::newRow("a 407 through a proxy is the proxy's")
            << with(through_proxy(page, false), [](Outcome& o) { o.status = 407; })
            << "the proxy 127.0.0.1:3128 answered HTTP 407: it wants a user name and password";
        QTest::newRow("the proxy's error page")
            << with(through_proxy(page, false), [](Outcome& o) { o.status = 502; })
            << "the proxy 127.0.0.1:3128 answered HTTP 502, not the weather";
        QTest::newRow("empty")
            << with(outcome(Step::not_json), [](Outcome& o) { o.status = 200; o.json_byte = 1; })
            << "answer is not JSON (HTTP 200, at byte 1)";
        QTest::newRow("cut off, a 500")
            << with(outcome(Step::not_json), [](Outcome& o) { o.status = 500; o.json_byte = 17; })
            << "answer is not JSON (HTTP 500, at byte 17)";
        // clang-format on
    }
    void failure_lines() {
        QFETCH(Outcome, o);
        QFETCH(QString, line);
        QCOMPARE(QString::fromStdString(failure_text(o)), line);
    }

    void parse_proxy_data() {
        // clang-format off
        QTest::addColumn<QString>("value");
        QTest::addColumn<ProxyKind>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::newRow("plain") << "http://127.0.0.1:3128" << ProxyKind::http << "127.0.0.1:3128" << "" << "";
        QTest::newRow("no scheme") << "ania:tajne@127.0.0.1:3128" << ProxyKind::http << "127.0.0.1:3128" << "ania" << "tajne";
        QTest::newRow("no port: libcurl's 1080") << "http://proxy.example" << ProxyKind::http << "proxy.example:1080" << "" << "";
        QTest::newRow("https: 443") << "HTTPS://proxy.example/" << ProxyKind::https << "proxy.example:443" << "" << "";
        QTest::newRow("socks5h") << "socks5h://u:p@127.0.0.1:1081" << ProxyKind::socks5h << "127.0.0.1:1081" << "u" << "p";
        QTest::newRow("socks5") << "socks5://127.0.0.1" << ProxyKind::socks5 << "127.0.0.1:1080" << "" << "";
        QTest::newRow("socks4a") << "socks4a://127.0.0.1:1" << ProxyKind::socks4a << "127.0.0.1:1" << "" << "";
        QTest::newRow("socks is socks4") << "socks://127.0.0.1:1" << ProxyKind::socks4 << "127.0.0.1:1" << "" << "";
        QTest::newRow("ftp") << "ftp://user:s3cret@127.0.0.1:2121" << ProxyKind::unknown << "127.0.0.1:2121" << "user" << "s3cret";
        QTest::newRow("socks6") << "socks6://user:s3cret@127.0.0.1:2121" << ProxyKind::unknown << "127.0.0.1:2121" << "user" << "s3cret";
        QTest::newRow("a space in the password") << "http://user:s3 cret@127.0.0.1:3128" << ProxyKind::http << "127.0.0.1:3128" << "user" << "s3 cret";
        QTest::newRow("port 99999") << "http://user:pw@127.0.0.1:99999" << ProxyKind::http << "127.0.0.1:99999" << "user" << "pw";
        QTest::newRow("an @ in the password") << "http://ania:ta@jne@127.0.0.1:3128" << ProxyKind::http << "127.0.0.1:3128" << "ania" << "ta@jne";
        QTest::newRow("percent-encoded") << "http://an%69a:ta%3Ajne@h:1" << ProxyKind::http << "h:1" << "ania" << "ta:jne";
        QTest::newRow("IPv6") << "http://u:p@[::1]:3128/x" << ProxyKind::http << "[::1]:3128" << "u" << "p";
        QTest::newRow("a user alone") << "http://ania@h:1" << ProxyKind::http << "h:1" << "ania" << "";
        // the user name and password end at the last '@', and split at their first ':'
        QTest::newRow("a # in the password") << "http://bob:s3cr#t@proxy.test:3128" << ProxyKind::http << "proxy.test:3128" << "bob" << "s3cr#t";
        QTest::newRow("a / and a ? in the password, no scheme") << "bob:pa/s?s@h:1" << ProxyKind::http << "h:1" << "bob" << "pa/s?s";
        QTest::newRow("socks5h, a # in the password") << "socks5h://alice:Top#Secret9@h:1080" << ProxyKind::socks5h << "h:1080" << "alice" << "Top#Secret9";
        QTest::newRow("a : in the password") << "http://ania:ta:jne@h:1" << ProxyKind::http << "h:1" << "ania" << "ta:jne";
        QTest::newRow("a path, a query and a fragment") << "http://h:1/p?q#f" << ProxyKind::http << "h:1" << "" << "";
        // clang-format on
    }
    void parse_proxy() {
        QFETCH(QString, value);
        QFETCH(ProxyKind, kind);
        QFETCH(QString, name);
        QFETCH(QString, user);
        QFETCH(QString, password);
        const Proxy p = pogoda::parse_proxy(value.toStdString());
        QCOMPARE(p.kind, kind);
        QCOMPARE(QString::fromStdString(p.name()), name);
        QCOMPARE(QString::fromStdString(p.user), user);
        QCOMPARE(QString::fromStdString(p.password), password);
        QCOMPARE(QString::fromStdString(p.value), value);
        // the name never holds what is secret
        if (!user.isEmpty()) QVERIFY(p.name().find(p.user_written) == std::string::npos);
        if (!password.isEmpty()) QVERIFY(p.name().find(p.password_written) == std::string::npos);
    }

    void choose_proxy_data() {
        // clang-format off
        QTest::addColumn<QString>("vars");
        QTest::addColumn<QString>("base"); // scheme://host
        QTest::addColumn<QString>("chosen"); // variable; "" none
        const QString all = "http_proxy=http://h:1;HTTP_PROXY=http://H:1;https_proxy=http://s:1;HTTPS_PROXY=http://S:1;all_proxy=http://a:1;ALL_PROXY=http://A:1";
        QTest::newRow("http: http_proxy") << all << "http://api.example" << "http_proxy";
        QTest::newRow("https: https_proxy") << all << "https://api.example" << "https_proxy";
        QTest::newRow("https: HTTPS_PROXY") << "HTTPS_PROXY=http://S:1;http_proxy=http://h:1" << "https://api.example" << "HTTPS_PROXY";
        QTest::newRow("http: never HTTPS_PROXY") << "HTTPS_PROXY=http://S:1;https_proxy=http://s:1" << "http://api.example" << "";
        QTest::newRow("http: never HTTP_PROXY") << "HTTP_PROXY=http://H:1" << "http://api.example" << "";
        QTest::newRow("https: never http_proxy") << "http_proxy=http://h:1" << "https://api.example" << "";
        QTest::newRow("all_proxy") << "all_proxy=http://a:1;ALL_PROXY=http://A:1" << "https://api.example" << "all_proxy";
        QTest::newRow("ALL_PROXY") << "ALL_PROXY=http://A:1" << "http://api.example" << "ALL_PROXY";
        QTest::newRow("empty is unset") << "http_proxy=;all_proxy=http://a:1" << "http://api.example" << "all_proxy";
        QTest::newRow("HTTPS in the base") << "https_proxy=http://s:1" << "HTTPS://api.example" << "https_proxy";
        QTest::newRow("no_proxy") << "http_proxy=http://h:1;no_proxy=api.example" << "http://api.example" << "";
        QTest::newRow("NO_PROXY") << "http_proxy=http://h:1;NO_PROXY=api.example" << "http://api.example" << "";
        QTest::newRow("no_proxy before NO_PROXY") << "http_proxy=http://h:1;no_proxy=x.org;NO_PROXY=api.example" << "http://api.example" << "http_proxy";
        QTest::newRow("an empty no_proxy is unset") << "http_proxy=http://h:1;no_proxy=;NO_PROXY=api.example" << "http://api.example" << "";
        QTest::newRow("no_proxy, [::1]") << "http_proxy=http://h:1;no_proxy=::1" << "http://[::1]" << "";
        // clang-format on
    }
    void choose_proxy() {
        QFETCH(QString, vars);
        QFETCH(QString, base);
        QFETCH(QString, chosen);
        const Vars v = vars_of(vars);
        const std::string scheme = base.section("://", 0, 0).toStdString();
        const std::string host = base.section("://", 1).toStdString();
        for (auto reading : {NoProxyReading::blanks_separate, NoProxyReading::commas_only}) {
            const Proxy p = pogoda::choose_proxy(scheme, host, from(v), reading);
            QCOMPARE(QString::fromStdString(p.variable), chosen);
            QCOMPARE(p.kind == ProxyKind::none, chosen.isEmpty());
            if (!chosen.isEmpty()) QCOMPARE(p.value, v.at(chosen.toStdString()));
        }
    }

    // Rows as the curl tools of Debian 12 (7.88.1) and 13 (8.14.1) decide them; no_proxy_curl
    // asks this release's tool.
    void no_proxy_data() {
        // clang-format off
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("direct788");
        QTest::addColumn<bool>("direct8");
        QTest::newRow("10.0.0.0/") << "10.0.0.0/" << "127.0.0.1" << false << false;
        QTest::newRow("0.0.0.0/0: the address alone") << "0.0.0.0/0" << "127.0.0.1" << false << false;
        QTest::newRow("127.0.0.0/0") << "127.0.0.0/0" << "127.0.0.1" << false << false;
        QTest::newRow("/8") << "127.0.0.0/8" << "127.0.0.1" << true << true;
        QTest::newRow("/8 elsewhere") << "10.0.0.0/8" << "127.0.0.1" << false << false;
        QTest::newRow("/31 out") << "127.0.0.2/31" << "127.0.0.1" << false << false;
        QTest::newRow("/31 in") << "127.0.0.0/31" << "127.0.0.1" << true << true;
        QTest::newRow("/32") << "127.0.0.1/32" << "127.0.0.1" << true << true;
        QTest::newRow("/33") << "127.0.0.1/33" << "127.0.0.1" << false << false;
        QTest::newRow("/-1") << "127.0.0.1/-1" << "127.0.0.1" << false << false;
        QTest::newRow("/+8") << "127.0.0.1/+8" << "127.0.0.1" << true << true;
        QTest::newRow("/8x") << "127.0.0.1/8x" << "127.0.0.1" << true << true;
        QTest::newRow("a network, not the address") << "127.0.0.0" << "127.0.0.1" << false << false;
        QTest::newRow("an address with a dot") << "127.0.0.1." << "127.0.0.1" << false << false;
        QTest::newRow("127.1") << "127.1" << "127.0.0.1" << false << false;
        QTest::newRow("an address, a tab after") << "127.0.0.1\t" << "127.0.0.1" << true << true;
        QTest::newRow("a trailing dot") << "example.com." << "example.com" << true << true;
        QTest::newRow("the host's trailing dot") << "example.com" << "example.com." << true << true;
        QTest::newRow("two trailing dots") << "example.com.." << "example.com" << false << false;
        QTest::newRow("a leading dot") << ".example.com" << "example.com" << true << true;
        QTest::newRow("a leading dot, below") << ".example.com" << "a.example.com" << true << true;
        QTest::newRow("below") << "openweathermap.org" << "api.openweathermap.org" << true << true;
        QTest::newRow("the dot boundary") << "map.org" << "api.openweathermap.org" << false << false;
        QTest::newRow("letter case") << "OpenWeatherMap.ORG" << "api.openweathermap.org" << true << true;
        QTest::newRow("above is not below") << "a.example.com" << "example.com" << false << false;
        QTest::newRow("the top only") << "com" << "example.com" << true << true;
        QTest::newRow("a dot alone") << "." << "example.com" << false << false;
        QTest::newRow("a star alone") << "*" << "example.com" << true << true;
        QTest::newRow("a star in a list") << "*,x.org" << "example.com" << false << false;
        QTest::newRow("a star as a wildcard") << "*.example.com" << "a.example.com" << false << false;
        QTest::newRow("with a port") << "example.com:18091" << "example.com" << false << false;
        QTest::newRow("commas") << "x.org,,example.com" << "example.com" << true << true;
        QTest::newRow("a semicolon") << "x.org;example.com" << "example.com" << false << false;
        QTest::newRow("a tab between") << "x.org\texample.com" << "example.com" << true << false;
        QTest::newRow("a space between") << "x.org example.com" << "example.com" << true << false;
        QTest::newRow("a space, then a comma") << "x.org y.org,example.com" << "example.com" << true << false;
        QTest::newRow("a space after the match") << "example.com x.org" << "example.com" << true << true;
        QTest::newRow("blanks around a comma") << "x.org\t,\texample.com" << "example.com" << true << true;
        QTest::newRow("blanks around") << " example.com " << "example.com" << true << true;
        QTest::newRow("a newline") << "x.org\nexample.com" << "example.com" << false << false;
        QTest::newRow("::1 names [::1]") << "::1" << "[::1]" << true << true;
        QTest::newRow("[::1] does not") << "[::1]" << "[::1]" << false << false;
        QTest::newRow("::1/128 does not") << "::1/128" << "[::1]" << false << false;
        QTest::newRow("::/0 does not") << "::/0" << "[::1]" << false << false;
        QTest::newRow("localhost is not 127.0.0.1") << "localhost" << "127.0.0.1" << false << false;
        QTest::newRow("a name for an address") << "example.com/8" << "example.com" << false << false;
        // clang-format on
    }
    void no_proxy() {
        QFETCH(QString, list);
        QFETCH(QString, host);
        QFETCH(bool, direct788);
        QFETCH(bool, direct8);
        const std::string l = list.toStdString(), h = host.toStdString();
        QCOMPARE(no_proxy_names(l, h, NoProxyReading::blanks_separate), direct788);
        QCOMPARE(no_proxy_names(l, h, NoProxyReading::commas_only), direct8);
    }

    void no_proxy_curl_data() { no_proxy_data(); }
    // The same rows, asked of the curl tool of the release this runs on: each request goes
    // either to a listener standing for the service or to one standing for the proxy, both on
    // the loopback (names are pinned there with --resolve).
    void no_proxy_curl() {
        QFETCH(QString, list);
        QFETCH(QString, host);
        QFETCH(bool, direct788);
        QFETCH(bool, direct8);
        const QString curl = QStandardPaths::findExecutable("curl");
        if (curl.isEmpty()) QSKIP("needs the curl tool");
        if (!direct4) {
            auto serve = [&](std::unique_ptr<httplib::Server>& s, const char* addr, int port,
                             const char* word) {
                s = std::make_unique<httplib::Server>();
                s->Get(".*", [word](const httplib::Request&, httplib::Response& r) {
                    r.set_content(word, "text/plain");
                });
                const int bound =
                    port ? (s->bind_to_port(addr, port) ? port : -1) : s->bind_to_any_port(addr);
                serving.emplace_back([&s] { s->listen_after_bind(); });
                return bound;
            };
            direct_port = serve(direct4, "127.0.0.1", 0, "DIRECT");
            ipv6 = serve(direct6, "::1", direct_port, "DIRECT") > 0;
            proxy_port = serve(proxy, "127.0.0.1", 0, "PROXY");
            QVERIFY(direct_port > 0 && proxy_port > 0);
        }
        if (host.startsWith('[') && !ipv6) QSKIP("no ::1 on the loopback here");
        const QString port = QString::number(direct_port);
        QProcess p;
        QProcessEnvironment env;
        env.insert("PATH", qEnvironmentVariable("PATH"));
        env.insert("http_proxy", "http://127.0.0.1:" + QString::number(proxy_port));
        env.insert("no_proxy", list);
        p.setProcessEnvironment(env);
        QStringList args = {"-s", "--max-time", "5"};
        for (const char* name :
             {"example.com", "example.com.", "a.example.com", "api.openweathermap.org"})
            args << "--resolve" << QString(name) + ":" + port + ":127.0.0.1";
        args << "http://" + host + ":" + port + "/";
        p.start(curl, args);
        QVERIFY(p.waitForFinished(10'000));
        const QString got = p.readAllStandardOutput();
        const bool expected = this_release() == NoProxyReading::commas_only ? direct8 : direct788;
        QCOMPARE(got, QString(expected ? "DIRECT" : "PROXY"));
        QCOMPARE(no_proxy_names(list.toStdString(), host.toStdString(), this_release()), expected);
    }

    void cleanupTestCase() {
        for (auto* s : {direct4.get(), direct6.get(), proxy.get()})
            if (s) s->stop();
        for (auto& t : serving)
            t.join();
    }
};

QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
