// bench_faults [RUNS]: the request under faults, against the test servers. A search a minute
// after the last, its names expired, with a name server that answers in 4.5 s, and one over a kept
// connection reset mid-answer, each beside the same search on a new connection; the sends of a
// request under every fault of a kept connection; and memory over 1,000 requests of mixed
// faults after warm-up. The name server needs network and mount namespaces of the benchmark's
// own, so root; without it that figure is skipped.
#include "servers.h"
#include "service/client.h"
#include "service/weather_data.h"
#include "stats.h"
#include "support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

using namespace pogoda;
using servers::Act;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The seconds a search for Gdańsk takes on `client`; the limit when it fails.
double timed(WeatherClient& client) {
    const auto t = clock_type::now();
    try {
        if (client.get(city_query("Gdańsk")).body.value("name", "") != "Gdańsk") return 10;
    } catch (const std::runtime_error&) {
        return 10;
    }
    return seconds_since(t);
}

Settings settings_for(const servers::Service& s, bool tls, const std::string& host) {
    Settings out = support::standin_settings(s.port(), 10);
    return with_base_url(out, std::string(tls ? "https://" : "http://") + host + ":" +
                                  std::to_string(s.port()));
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    // before any thread
    const std::string why_not = servers::own_namespaces();
    servers::TestCa ca({"localhost", "127.0.0.1", "a.test"});
    if (!ca.ok) return 1;
    setenv("SSL_CERT_FILE", ca.ca.c_str(), 1);

    // A search a minute after the last, when the client's names have expired and the service
    // has closed the kept connection (after 5 s idle), with a name server that answers in 4.5 s
    // by then, against a new client's first search through the same name server. The rounds
    // run side by side, each with a host name of its own.
    if (why_not.empty()) {
        const int rounds = std::min(runs, 5);
        std::map<std::string, std::string> hosts;
        for (int r = 0; r < rounds; ++r)
            hosts["b" + std::to_string(r) + ".test"] = "127.0.0.1";
        servers::PrivateNames names(1, hosts);
        if (!names.ok()) return 1;
        servers::Service service;
        service.close_idle_after(5000);
        std::vector<double> after_pause(rounds), fresh(rounds);
        const auto start = clock_type::now();
        std::vector<std::thread> threads;
        for (int r = 0; r < rounds; ++r)
            threads.emplace_back([&, r] {
                const std::string host = "b" + std::to_string(r) + ".test";
                WeatherClient kept(settings_for(service, false, host));
                timed(kept);
                std::this_thread::sleep_until(start + std::chrono::seconds(61));
                after_pause[r] = timed(kept);
                WeatherClient first(settings_for(service, false, host));
                fresh[r] = timed(first);
            });
        std::this_thread::sleep_until(start + std::chrono::seconds(60));
        names[0].behave(servers::NameServer::late, 4500);
        for (auto& t : threads)
            t.join();
        bool answered = true;
        for (int r = 0; r < rounds; ++r)
            answered = answered && after_pause[r] < 10 && fresh[r] < 10;
        bench::ratio_row(answered ? "a minute later, 4.5 s names" : "a minute later: FAILED",
                         after_pause, fresh, "s", 1.05);
    } else {
        bench::info_row("a minute later, 4.5 s names", "skipped: " + why_not);
    }

    // A kept connection reset mid-answer (half the body, then a TCP reset), against a new
    // connection; the service takes 50 ms for each answer, as one across a network does.
    for (const bool http2 : {false, true}) {
        servers::Service service(http2 ? ca.cert : "", http2 ? ca.key : "");
        service.set_handler([](const servers::Request& r) {
            return r.city == "Gdańsk" && r.kept() ? Act::with(Act::reset_mid_answer, 1)
                                                  : Act::with(Act::answer, 50);
        });
        std::vector<double> reset, fresh;
        for (int r = 0; r < runs; ++r) {
            WeatherClient kept(settings_for(service, http2, "127.0.0.1"));
            kept.get(city_query("Konin"));
            reset.push_back(timed(kept));
            WeatherClient first(settings_for(service, http2, "127.0.0.1"));
            fresh.push_back(timed(first));
        }
        bench::ratio_row(http2 ? "kept reset mid-answer, HTTP/2"
                               : "kept reset mid-answer, HTTP/1.1",
                         reset, fresh, "s", 1.05);
    }

    // The sends of one request under each fault of its kept connection, the worst of them.
    {
        struct Fault {
            const char* name;
            Act act;
            bool http2_only;
        };
        const Fault faults[] = {
            {"silent", Act::with(Act::silent), false},
            {"silent, closed at 2.5 s", Act::with(Act::silent_then_close, 2500), false},
            {"closed unanswered", Act::with(Act::close_unanswered), false},
            {"reset mid-answer", Act::with(Act::reset_mid_answer), false},
            {"stream reset", Act::with(Act::stream_reset), true},
            {"GOAWAY", Act::with(Act::goaway), true},
        };
        int worst = 0;
        std::string where = "none";
        for (const bool http2 : {false, true})
            for (const auto& f : faults) {
                if (f.http2_only && !http2) continue;
                servers::Service service(http2 ? ca.cert : "", http2 ? ca.key : "");
                // new connections slow, so that the kept one's close comes while one runs
                service.set_handler([&](const servers::Request& r) {
                    if (r.city != "Gdańsk") return Act{};
                    return r.kept() ? f.act : Act::with(Act::answer, 1000);
                });
                WeatherClient client(settings_for(service, http2, "127.0.0.1"));
                client.get(city_query("Konin"));
                timed(client);
                if (service.sends("Gdańsk") > worst) {
                    worst = service.sends("Gdańsk");
                    where = std::string(f.name) + (http2 ? ", HTTP/2" : ", HTTP/1.1");
                }
            }
        bench::plain_row("sends per request, worst fault", std::to_string(worst), where, "<= 2",
                         worst <= 2);
    }

    // Memory over 1,000 requests of mixed faults, after 200 of warm-up, over HTTP/1.1 and
    // HTTP/2 in turn: answered, not found, reset mid-answer, closed unanswered, a web page, and
    // on HTTP/2 a stream reset and GOAWAY. Silences are left out: each costs 2 s.
    {
        // The servers run in a process of their own, so that their memory is not counted.
        int ports[2] = {0, 0}, to_parent[2], to_child[2];
        if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return 1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(to_parent[0]);
            ::close(to_child[1]);
            servers::Service plain, tls(ca.cert, ca.key);
            auto mixed = [](const servers::Request& r) {
                const Act acts[] = {
                    Act{},
                    {Act::answer, 404, R"({"cod":"404","message":"city not found"})"},
                    Act::with(Act::reset_mid_answer, 1),
                    Act::with(Act::close_unanswered),
                    {Act::answer, 200, "<html><body>sign in</body></html>"},
                    Act::with(Act::stream_reset),
                    Act::with(Act::goaway)};
                const int n = r.http2 ? 7 : 5;
                return acts[std::hash<std::string>{}(r.city) % n];
            };
            plain.set_handler(mixed);
            tls.set_handler(mixed);
            const int mine[2] = {plain.port(), tls.port()};
            if (::write(to_parent[1], mine, sizeof mine) != sizeof mine) ::_exit(1);
            char end;
            while (::read(to_child[0], &end, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(to_parent[1]);
        ::close(to_child[0]);
        if (::read(to_parent[0], ports, sizeof ports) != sizeof ports) return 1;
        auto at = [](int port, bool tls) {
            Settings s = support::standin_settings(port, 10);
            return with_base_url(s, std::string(tls ? "https" : "http") +
                                        "://127.0.0.1:" + std::to_string(port));
        };
        WeatherClient one(at(ports[0], false));
        WeatherClient two(at(ports[1], true));
        auto lookups = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                try {
                    (i % 2 ? two : one).get(city_query("Miasto " + std::to_string(i % 97)));
                } catch (const std::runtime_error&) {
                }
            }
        };
        lookups(0, 200);
        const double before = bench::proc_kib("/proc/self/status", "VmRSS") / 1024;
        lookups(200, 1200);
        const double after = bench::proc_kib("/proc/self/status", "VmRSS") / 1024;
        char grown[64], base[64];
        std::snprintf(grown, sizeof grown, "%+.2f MiB", after - before);
        std::snprintf(base, sizeof base, "%.2f MiB after warm-up", before);
        bench::plain_row("RSS, 1,000 requests of faults", grown, base, "< 1 MiB",
                         after - before < 1.0);
        ::close(to_child[1]);
        ::waitpid(pid, nullptr, 0);
    }
}
