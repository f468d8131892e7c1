// The request against the faults of a network and a service, one row each: name servers fast,
// late, silent or failing; a kept connection that answers, goes silent, is closed or reset, or
// over HTTP/2 has its stream reset or gets GOAWAY; a pause past libcurl's name cache; proxies
// that refuse, cannot be read, or look names up slowly. Each row checks the answer (or the
// failure line), how many times the request went out, its time against the limit, and the
// connections open after.
//
// Each row needs a network and mounts of its own (name servers on port 53, a private
// /etc/resolv.conf and /etc/hosts), so each runs in a child process of this program, as root,
// many side by side; the parent reports the children's rows as its own. Without root every row
// is skipped.
#include "servers.h"
#include "service/client.h"
#include "service/failure_line.h"
#include "standin.h"
#include "support.h"

#include <QtTest>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace test_hooks {
void set_dns_cache_timeout(long seconds);
}

extern char** environ;

using namespace pogoda;
using namespace std::chrono;
using servers::Act;
using servers::NameServer;

namespace {

const char* const child_variable = "POGODA_FAULTS_ROW";
// libcurl's name cache in these rows, and the pause that outlasts it
constexpr long dns_cache_s = 1;
constexpr int past_the_cache_ms = 1500;
constexpr long limit_s = 10;

double seconds_since(steady_clock::time_point t) {
    return duration<double>(steady_clock::now() - t).count();
}

// ---- the rows

enum class Dns { fast, late, first_silent, servfail, nxdomain };
enum class Kept {
    answers,
    closed_while_idle,
    silent,
    silent_then_closed,
    silent_then_closed_new_slow, // and a new connection answers only after 1 s
    reset_mid_answer,
    stream_reset,
    goaway
};

struct MatrixRow {
    bool http2;
    Dns dns;
    Kept kept;
    bool pause;
    std::string tag() const {
        static const char* dns_names[] = {"names fast", "names in 4.5 s",
                                          "first name server silent", "SERVFAIL", "NXDOMAIN"};
        static const char* kept_names[] = {"kept answers",
                                           "kept closed while idle",
                                           "kept silent",
                                           "kept silent then closed",
                                           "kept silent then closed, new ones slow",
                                           "kept reset mid-answer",
                                           "kept stream reset",
                                           "kept GOAWAY"};
        return std::string(http2 ? "HTTP/2" : "HTTP/1.1") + ", " + dns_names[int(dns)] + ", " +
               kept_names[int(kept)] + (pause ? ", after a pause" : "");
    }
};

// Without a pause the name is in libcurl's cache, and the name servers are not asked again:
// only the fast ones are tried there.
const std::vector<MatrixRow>& matrix_rows() {
    static const std::vector<MatrixRow> rows = [] {
        std::vector<MatrixRow> out;
        for (bool pause : {false, true})
            for (Dns dns : {Dns::fast, Dns::late, Dns::first_silent, Dns::servfail, Dns::nxdomain})
                for (bool http2 : {false, true})
                    for (Kept kept : {Kept::answers, Kept::closed_while_idle, Kept::silent,
                                      Kept::silent_then_closed, Kept::silent_then_closed_new_slow,
                                      Kept::reset_mid_answer, Kept::stream_reset, Kept::goaway}) {
                        if (!http2 && (kept == Kept::stream_reset || kept == Kept::goaway))
                            continue;
                        if (!pause && dns != Dns::fast) continue;
                        out.push_back({http2, dns, kept, pause});
                    }
        return out;
    }();
    return rows;
}

struct ProxyRow {
    const char* tag;
    const char* variables; // NAME=VALUE;...; PROXY: ours, CLOSED: a port nothing listens on
    bool https;
    servers::Proxy::Behaviour proxy;
    NameServer::Behaviour dns;
    bool answered;
    // what the failure line holds; PORT: the service's
    std::vector<std::string> holds;
    double at_least = 0, at_most = 1.0;
};

// The user and password every proxy is given: no failure line may hold either.
const char* const user = "ula7";
const char* const password = "tajne9";

const std::vector<ProxyRow>& proxy_rows() {
    using P = servers::Proxy;
    // clang-format off
    static const std::vector<ProxyRow> rows = {
        {"http_proxy, working", "http_proxy=http://ula7:tajne9@127.0.0.1:PROXY", false,
         P::forwards, NameServer::answers, true, {}},
        {"https_proxy over CONNECT, working", "https_proxy=http://ula7:tajne9@127.0.0.1:PROXY",
         true, P::forwards, NameServer::answers, true, {}},
        {"http_proxy refusing", "http_proxy=http://ula7:tajne9@127.0.0.1:CLOSED", false,
         P::forwards, NameServer::answers, false, {"127.0.0.1:CLOSED"}},
        {"http_proxy answering 407", "http_proxy=http://ula7:tajne9@127.0.0.1:PROXY", false,
         P::needs_authentication, NameServer::answers, false, {"127.0.0.1:PROXY", "407"}},
        {"http_proxy answering 502", "http_proxy=http://ula7:tajne9@127.0.0.1:PROXY", false,
         P::bad_gateway, NameServer::answers, false, {"127.0.0.1:PROXY", "502"}},
        {"CONNECT answered 407", "https_proxy=http://ula7:tajne9@127.0.0.1:PROXY", true,
         P::needs_authentication, NameServer::answers, false, {"127.0.0.1:PROXY", "407"}},
        {"CONNECT answered 502", "https_proxy=http://ula7:tajne9@127.0.0.1:PROXY", true,
         P::bad_gateway, NameServer::answers, false, {"127.0.0.1:PROXY", "502"}},
        {"an ftp proxy with a password", "http_proxy=ftp://ula7:tajne9@127.0.0.1:2121", false,
         P::forwards, NameServer::answers, false, {"127.0.0.1:2121"}},
        {"a socks6 proxy with a password", "http_proxy=socks6://ula7:tajne9@127.0.0.1:2121", false,
         P::forwards, NameServer::answers, false, {"127.0.0.1:2121"}},
        {"unparseable, a space in the password", "http_proxy=http://ula7:tajne9 x@127.0.0.1:3128",
         false, P::forwards, NameServer::answers, false, {"127.0.0.1:3128"}},
        {"unparseable, port 99999", "http_proxy=http://ula7:tajne9@127.0.0.1:99999", false,
         P::forwards, NameServer::answers, false, {"127.0.0.1:99999"}},
        {"socks5, working", "http_proxy=socks5://ula7:tajne9@127.0.0.1:PROXY", false,
         P::forwards, NameServer::answers, true, {}},
        {"socks5, the service's name in 4.5 s", "http_proxy=socks5://ula7:tajne9@127.0.0.1:PROXY",
         false, P::forwards, NameServer::late, true, {}, 4.4, 5.5},
        {"socks5h, the service's name in 4.5 s at the proxy",
         "http_proxy=socks5h://ula7:tajne9@127.0.0.1:PROXY", false, P::forwards, NameServer::late,
         true, {}, 4.4, 5.5},
        {"socks5, the service's name unknown", "http_proxy=socks5://ula7:tajne9@127.0.0.1:PROXY",
         false, P::forwards, NameServer::nxdomain, false, {"a.test"}},
        {"socks5h, the service's name unknown at the proxy",
         "http_proxy=socks5h://ula7:tajne9@127.0.0.1:PROXY", false, P::forwards,
         NameServer::nxdomain, false, {"127.0.0.1:PROXY"}},
        {"socks5, the proxy's own name unknown", "http_proxy=socks5://ula7:tajne9@proxy.test:1080",
         false, P::forwards, NameServer::answers, false, {"proxy.test:1080"}},
    };
    // clang-format on
    return rows;
}

// ---- the children

// Runs each row in a child process of this program, `parallel` at a time; results() waits for
// one row's.
class Children {
  public:
    struct Result {
        int status = -1;
        std::string output;
    };
    Children(std::vector<std::string> rows, int parallel) : rows_(std::move(rows)) {
        runner_ = std::thread([this, parallel] { run(parallel); });
    }
    ~Children() {
        if (runner_.joinable()) runner_.join();
    }
    Result result(const std::string& row) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return results_.count(row) > 0; });
        return results_[row];
    }

  private:
    void run(int parallel) {
        std::map<pid_t, std::pair<std::string, std::string>> running; // pid -> row, output file
        std::size_t next = 0;
        char self[4096] = "";
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) self[n] = 0;
        while (next < rows_.size() || !running.empty()) {
            while (next < rows_.size() && int(running.size()) < parallel) {
                const std::string& row = rows_[next++];
                char out[] = "/tmp/pogoda-faults-XXXXXX";
                const int fd = ::mkstemp(out);
                posix_spawn_file_actions_t files;
                posix_spawn_file_actions_init(&files);
                posix_spawn_file_actions_adddup2(&files, fd, 1);
                posix_spawn_file_actions_adddup2(&files, fd, 2);
                std::vector<std::string> env_text = {std::string(child_variable) + "=1"};
                for (char** e = environ; *e; ++e)
                    env_text.push_back(*e);
                std::vector<char*> env;
                for (auto& e : env_text)
                    env.push_back(e.data());
                env.push_back(nullptr);
                std::string arg = row;
                char* argv[] = {self, arg.data(), nullptr};
                pid_t pid = -1;
                const int rc = ::posix_spawn(&pid, self, &files, nullptr, argv, env.data());
                posix_spawn_file_actions_destroy(&files);
                ::close(fd);
                if (rc != 0) {
                    finish(row, {-1, "cannot start the child"});
                    continue;
                }
                running[pid] = {row, out};
            }
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, 0);
            if (pid <= 0) break;
            auto it = running.find(pid);
            if (it == running.end()) continue;
            std::ifstream f(it->second.second);
            std::ostringstream text;
            text << f.rdbuf();
            ::unlink(it->second.second.c_str());
            finish(it->second.first,
                   {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text.str()});
            running.erase(it);
        }
    }
    void finish(const std::string& row, Result r) {
        std::lock_guard lock(mutex_);
        results_[row] = std::move(r);
        done_.notify_all();
    }
    std::vector<std::string> rows_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::map<std::string, Result> results_;
    std::thread runner_;
};

// The lines of a child's output worth showing: its own remarks and its failure.
QString summary(const std::string& output) {
    QStringList keep;
    for (const QString& l : QString::fromStdString(output).split('\n'))
        if (l.startsWith("QINFO") || l.startsWith("FAIL!") || l.startsWith("   Actual") ||
            l.startsWith("   Expected") || l.startsWith("SKIP"))
            keep << l.section(')', 1).trimmed(); // without the function and row, said already
    return keep.join("\n");
}

// The failure line the program writes for `what`.
QString line_for(const std::string& what) {
    support::CaptureStderr err;
    failure_line(what);
    return err.str().trimmed();
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT
    bool child = qEnvironmentVariableIsSet(child_variable);
    QString why_not;
    std::unique_ptr<Children> children;

    // In the parent: the verdict of the child that ran the current row.
    void child_verdict() {
        if (!why_not.isEmpty()) QSKIP(qPrintable(why_not));
        const std::string row =
            std::string(QTest::currentTestFunction()) + ":" + QTest::currentDataTag();
        const auto r = children->result(row);
        const QString said = summary(r.output);
        if (r.status == 0 && said.contains("SKIP")) QSKIP(qPrintable(said));
        if (r.status != 0)
            QFAIL(qPrintable("in the row's own process (exit " + QString::number(r.status) +
                             "):\n" + (said.isEmpty() ? QString::fromStdString(r.output) : said)));
        if (!said.isEmpty()) qInfo("%s", qPrintable(said));
    }

  private slots:
    void initTestCase() {
        if (::geteuid() != 0) {
            why_not = "needs root, for network and mount namespaces of its own";
        } else if (child) {
            // before any thread: threads made later share the namespaces
            const std::string why = servers::own_namespaces();
            if (!why.empty()) QSKIP(why.c_str());
            test_hooks::set_dns_cache_timeout(dns_cache_s);
            return;
        }
        if (!why_not.isEmpty()) return;
        std::vector<std::string> rows;
        for (const auto& r : matrix_rows())
            rows.push_back("matrix:" + r.tag());
        for (const auto& r : proxy_rows())
            rows.push_back(std::string("proxies:") + r.tag);
        const int parallel = qEnvironmentVariableIntValue("POGODA_FAULTS_PARALLEL");
        children = std::make_unique<Children>(rows, parallel > 0 ? parallel : 16);
    }
    void cleanupTestCase() { children.reset(); }

    void matrix_data() {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < matrix_rows().size(); ++i)
            QTest::newRow(matrix_rows()[i].tag().c_str()) << int(i);
    }
    void matrix() {
        if (!child) return child_verdict();
        QFETCH(int, index);
        const MatrixRow& row = matrix_rows()[index];
        servers::PrivateNames names(row.dns == Dns::first_silent ? 2 : 1,
                                    {{"a.test", "127.0.0.1"}});
        QVERIFY(names.ok());
        std::unique_ptr<servers::TestCa> ca;
        if (row.http2) {
            ca = std::make_unique<servers::TestCa>(std::vector<std::string>{"a.test"});
            QVERIFY(ca->ok);
        }
        servers::Service service(ca ? ca->cert : "", ca ? ca->key : "");
        const Act fault = [&] {
            switch (row.kept) {
            case Kept::silent:
                return Act::with(Act::silent);
            case Kept::silent_then_closed:
            case Kept::silent_then_closed_new_slow:
                return Act::with(Act::silent_then_close, 2500);
            case Kept::reset_mid_answer:
                return Act::with(Act::reset_mid_answer);
            case Kept::stream_reset:
                return Act::with(Act::stream_reset);
            case Kept::goaway:
                return Act::with(Act::goaway);
            default:
                return Act{};
            }
        }();
        const int new_ones_ms = row.kept == Kept::silent_then_closed_new_slow ? 1000 : 0;
        service.set_handler([&](const servers::Request& r) {
            if (r.city != "Gdańsk") return Act{};
            return r.kept() ? fault : Act::with(Act::answer, new_ones_ms);
        });
        if (row.kept == Kept::closed_while_idle) service.close_idle_after(row.pause ? 1000 : 100);

        Settings s = support::standin_settings(service.port(), limit_s);
        s = with_base_url(s, std::string(row.http2 ? "https" : "http") +
                                 "://a.test:" + std::to_string(service.port()));
        if (ca) qputenv("SSL_CERT_FILE", ca->ca.c_str());
        WeatherClient client(s);
        qunsetenv("SSL_CERT_FILE");
        auto get = [&](const char* city, QString& failure) {
            try {
                return client.get(city_query(city)).body.value("name", "") == city;
            } catch (const std::runtime_error& e) {
                failure = line_for(e.what());
                return false;
            }
        };
        QString failure;
        QVERIFY2(get("Konin", failure), qPrintable("the first request: " + failure));

        // the name servers from now on, and a kept connection a while unused
        for (int i = 0; i < names.size(); ++i)
            names[i].behave(row.dns == Dns::late       ? NameServer::late
                            : row.dns == Dns::servfail ? NameServer::servfail
                            : row.dns == Dns::nxdomain ? NameServer::nxdomain
                                                       : NameServer::answers);
        if (row.dns == Dns::first_silent) names[0].behave(NameServer::silent);
        if (row.pause)
            QThread::msleep(past_the_cache_ms);
        else if (row.kept == Kept::closed_while_idle)
            QThread::msleep(300);

        const auto t = steady_clock::now();
        const bool answered = get("Gdańsk", failure);
        const double took = seconds_since(t);
        const int sends = service.sends("Gdańsk");
        const bool new_connection = row.kept != Kept::answers;
        const bool looked_up = row.pause && new_connection;
        const bool names_fail = row.dns == Dns::servfail || row.dns == Dns::nxdomain;
        const bool should_answer = !(looked_up && names_fail);
        const int open = service.connections_open_settled(should_answer ? 1 : 0);
        const auto seen = service.requests();
        QCOMPARE(seen.back().http2, row.http2);
        qInfo("%s in %.2f s, %d send(s), %d connection(s) made, %d open after",
              answered ? "answered" : qPrintable("failed: " + failure), took, sends,
              service.connections_made(), open);

        // A new connection's time: the lookup when the name is no longer cached, and before
        // it, for a silent kept connection, the race's wait.
        const double lookup = !looked_up                     ? 0
                              : row.dns == Dns::late         ? 4.5
                              : row.dns == Dns::first_silent ? 5.0
                                                             : 0;
        const double wait = row.kept == Kept::silent || row.kept == Kept::silent_then_closed ? 2.0
                            : row.kept == Kept::silent_then_closed_new_slow                  ? 3.0
                                                                                             : 0;
        // where the name cannot be found, the kept connection may still be waited for
        const double at_most =
            should_answer ? std::min(lookup + wait + 0.8, limit_s + 0.1) : limit_s + 0.1;
        QVERIFY2(sends <= 2, qPrintable(QString("sent %1 times").arg(sends)));
        if (!new_connection) QCOMPARE(sends, 1);
        if (should_answer) {
            QVERIFY2(answered, qPrintable(failure));
        } else {
            QVERIFY(!answered);
            const QString where = "a.test:" + QString::number(service.port());
            const QString waited =
                "pogoda: weather service did not answer within " + QString::number(limit_s) + " s";
            if (row.dns == Dns::nxdomain)
                QVERIFY2(failure == "pogoda: host not found: " + where || failure == waited,
                         qPrintable(failure));
            else
                QVERIFY2(!failure.contains("not found") &&
                             (failure.contains("a.test") || failure == waited),
                         qPrintable(failure));
        }
        QVERIFY2(took <= at_most,
                 qPrintable(QString("took %1 s, more than %2").arg(took).arg(at_most)));
        QCOMPARE(open, should_answer ? 1 : 0);
        if (!should_answer) return;

        // the next request goes on the connection that answered, at once
        const int made = service.connections_made();
        const auto next = steady_clock::now();
        QVERIFY2(get("Łódź", failure), qPrintable("the next request: " + failure));
        const double next_took = seconds_since(next);
        QVERIFY2(next_took < 0.5, qPrintable(QString("the next took %1 s").arg(next_took)));
        QCOMPARE(service.sends("Łódź"), 1);
        QCOMPARE(service.connections_made(), made);
        // the kept connection's send comes first, the one that answered last
        int answered_on = 0, next_on = 0;
        for (const auto& r : service.requests()) {
            if (r.city == "Gdańsk") answered_on = r.connection;
            if (r.city == "Łódź") next_on = r.connection;
        }
        QCOMPARE(next_on, answered_on);
    }

    void proxies_data() {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < proxy_rows().size(); ++i)
            QTest::newRow(proxy_rows()[i].tag) << int(i);
    }
    void proxies() {
        if (!child) return child_verdict();
        QFETCH(int, index);
        const ProxyRow& row = proxy_rows()[index];
        servers::PrivateNames names(1, {{"a.test", "127.0.0.1"}});
        QVERIFY(names.ok());
        names[0].behave(row.dns);
        std::unique_ptr<servers::TestCa> ca;
        if (row.https) {
            ca = std::make_unique<servers::TestCa>(std::vector<std::string>{"a.test"});
            QVERIFY(ca->ok);
        }
        servers::Service service(ca ? ca->cert : "", ca ? ca->key : "");
        servers::Proxy proxy;
        proxy.behave(row.proxy);
        const QString closed = QString::number(servers::free_port());
        auto fill = [&](QString text) {
            return text.replace("CLOSED", closed)
                .replace("PROXY", QString::number(proxy.port))
                .replace("PORT", QString::number(service.port()));
        };
        for (const QString& v : fill(row.variables).split(';'))
            qputenv(v.section('=', 0, 0).toUtf8(), v.section('=', 1).toUtf8());
        if (ca) qputenv("SSL_CERT_FILE", ca->ca.c_str());
        Settings s = support::standin_settings(service.port(), limit_s);
        s = with_base_url(s, std::string(row.https ? "https" : "http") +
                                 "://a.test:" + std::to_string(service.port()));
        QString failure;
        const auto t = steady_clock::now();
        bool answered = false;
        try {
            WeatherClient client(s);
            answered = client.get(city_query("Konin")).body.value("name", "") == "Konin";
        } catch (const std::runtime_error& e) {
            failure = line_for(e.what());
        }
        const double took = seconds_since(t);
        qInfo("%s in %.2f s; the proxy was asked %d time(s)",
              answered ? "answered" : qPrintable("failed: " + failure), took,
              int(proxy.requests().size()));
        QCOMPARE(answered, row.answered);
        QVERIFY2(!failure.contains(user) && !failure.contains(password) &&
                     !failure.contains(standin::sample_key),
                 qPrintable(failure));
        for (const auto& h : row.holds)
            QVERIFY2(failure.contains(fill(QString::fromStdString(h))), qPrintable(failure));
        QVERIFY2(took >= row.at_least && took <= row.at_most,
                 qPrintable(QString("took %1 s").arg(took)));
        QVERIFY2(service.sends("Konin") <= 1, "sent more than once");
        if (row.answered && proxy.requests().size() > 0 && !proxy.credentials().empty())
            QVERIFY2(proxy.credentials()[0].find("dWxhNzp0YWpuZTk=") != std::string::npos ||
                         proxy.credentials()[0] == "ula7:tajne9",
                     proxy.credentials()[0].c_str());
    }
};

QTEST_GUILESS_MAIN(TestFaults)
#include "test_faults.moc"
