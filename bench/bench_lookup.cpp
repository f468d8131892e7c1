// bench_lookup [RUNS]: one search lookup against two bare libcurl GETs on one handle, the
// widgets and memory after 10 and after 1,000 lookups, a search over a silent kept connection
// (HTTP/1.1, and HTTP/2 through nghttpx with a throwaway authority), a slow service on a kept
// connection against a new one, and the connections of 100 lookups. Runs in the
// working directory, which holds the program's files, against an in-process stand-in service.
#include "app/startup.h"
#include "app/state.h"
#include "service/weather_data.h"
#include "standin.h"
#include "stats.h"
#include "support.h"
#include "view/lookup.h"
#include "view/paint.h"
#include "view/state.h"

#include <QApplication>

#include <curl/curl.h>

#include <chrono>

using namespace pogoda;
using clock_type = std::chrono::steady_clock;

namespace {

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

size_t discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

void lookup(const QString& city) {
    label(city);
    QApplication::processEvents(); // and paint it
}

double rss_mib() {
    return bench::proc_kib("/proc/self/status", "VmRSS") / 1024;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15, per_round = 20;
    standin::Standin server;
    const int port = server.start();
    support::use_standin(port);
    if (!start_up()) return 1;
    QApplication::processEvents();

    // The floor: the same two requests with bare libcurl on one kept-alive handle.
    CURL* curl = curl_easy_init();
    const std::string url = support::standin_settings(port).base_url + "/data/2.5/weather?" +
                            city_query("Gdańsk") + "&appid=" + standin::sample_key + "&lang=pl";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    std::vector<double> lookups, floor, painted, requests;
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < per_round; ++i) {
            const auto t = clock_type::now();
            curl_easy_perform(curl);
            curl_easy_perform(curl);
            floor.push_back(ms_since(t));
        }
        for (int i = 0; i < per_round; ++i) {
            const auto t = clock_type::now();
            weather_data(city_query("Gdańsk"));
            weather_data(city_query("Gdańsk"));
            requests.push_back(ms_since(t));
        }
        for (int i = 0; i < per_round; ++i) {
            auto t = clock_type::now();
            label(i % 2 ? "Gdańsk" : "Łódź");
            lookups.push_back(ms_since(t));
            t = clock_type::now();
            QApplication::processEvents();
            painted.push_back(ms_since(t));
        }
    }
    curl_easy_cleanup(curl);
    // No goal: on loopback a request takes about 0.15 ms, less than painting the panel, which a
    // lookup must do too.
    bench::ratio_row("search lookup (2 requests)", lookups, floor, "ms", 0);
    bench::ratio_row("  its two requests alone", requests, floor, "ms", 0);
    bench::info_row("  then painting the window", bench::spread(painted, "ms"));

    // Nothing piles up: widgets and memory after 10 and after 1,000 lookups.
    const char* cities[] = {"Gdańsk", "Łódź", "Zakopane", "Wrocław", "Poznań"};
    for (int i = 0; i < 10; ++i)
        lookup(cities[i % 5]);
    const auto widgets10 = w->findChildren<QWidget*>().size();
    const double rss10 = rss_mib();
    for (int i = 10; i < 1000; ++i)
        lookup(cities[i % 5]);
    const auto widgets1000 = w->findChildren<QWidget*>().size();
    const double rss1000 = rss_mib();
    bench::plain_row("widgets after 1,000 lookups", std::to_string(widgets1000),
                     std::to_string(widgets10) + " after 10", "equal", widgets1000 == widgets10);
    char grown[64], base[64];
    std::snprintf(grown, sizeof grown, "%+.2f MiB", rss1000 - rss10);
    std::snprintf(base, sizeof base, "%.2f MiB after 10", rss10);
    bench::plain_row("RSS growth, 10 -> 1,000 lookups", grown, base, "< 1 MiB",
                     rss1000 - rss10 < 1.0);

    // A search whose kept connection has gone silent, as a NAT or a new network leaves it: the
    // request waits on it for 2 s, then a new connection races it; the next search goes on the
    // new one. Over HTTP/1.1 to the stand-in, and over HTTP/2 to nghttpx in front of it, through
    // a relay that forgets its connections. The limit is the default one.
    for (const bool http2 : {false, true}) {
        standin::Standin quiet;
        const int quiet_port = quiet.start();
        std::unique_ptr<servers::TestCa> ca;
        std::unique_ptr<servers::NghttpxFront> front;
        int target = quiet_port;
        if (http2) {
            ca = std::make_unique<servers::TestCa>();
            front = std::make_unique<servers::NghttpxFront>(quiet_port, *ca);
            if (!front->port) break;
            target = front->port;
            qputenv("SSL_CERT_FILE", ca->ca.c_str());
        }
        std::vector<double> silent, next;
        for (int r = 0; r < std::min(rounds, 8); ++r) {
            support::Relay relay(target);
            pogoda::Settings s = support::standin_settings(relay.port, 10);
            s.base_url =
                (http2 ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(relay.port);
            use_client(std::make_unique<WeatherClient>(s));
            lookup("Konin");
            relay.go_silent();
            auto t = clock_type::now();
            lookup(cities[r % 5]);
            silent.push_back(ms_since(t) / 1000);
            t = clock_type::now();
            lookup(cities[(r + 1) % 5]);
            next.push_back(ms_since(t));
            use_client(nullptr);
        }
        qunsetenv("SSL_CERT_FILE");
        front.reset();
        const double silent_s = bench::median(silent), next_ms = bench::median(next);
        bench::plain_row(http2 ? "silent kept connection, HTTP/2"
                               : "silent kept connection, HTTP/1.1",
                         bench::spread(silent, "s"), "limit 10 s", "<= 2.5 s", silent_s <= 2.5);
        bench::plain_row("  then the next search", bench::spread(next, "ms"), "", "<= 100 ms",
                         next_ms <= 100);
    }

    // A service that takes 1.5 s for every answer, with a limit of 2 s: a request on the kept
    // connection (which a new one races after 1 s) against one on a new connection, side by
    // side. A failure counts as the limit.
    {
        standin::Standin slow;
        const int slow_port = slow.start();
        WeatherClient kept(support::standin_settings(slow_port, 2));
        kept.get(city_query("Konin"));
        slow.slow_answers(1500);
        auto timed = [](WeatherClient& client) {
            const auto t = clock_type::now();
            try {
                client.get(city_query("Gdańsk"));
            } catch (const std::runtime_error&) {
                return 2.0;
            }
            return ms_since(t) / 1000;
        };
        std::vector<double> on_kept, on_new;
        for (int r = 0; r < std::min(rounds, 5); ++r) {
            on_kept.push_back(timed(kept));
            WeatherClient fresh_client(support::standin_settings(slow_port, 2));
            on_new.push_back(timed(fresh_client));
        }
        bench::ratio_row("1.5 s slow service, kept conn.", on_kept, on_new, "s", 1.05);
    }

    // Connections the service sees for 100 lookups.
    standin::Standin fresh;
    support::use_standin(fresh.start());
    for (int i = 0; i < 100; ++i)
        lookup(cities[i % 5]);
    bench::plain_row("connections for 100 lookups", std::to_string(fresh.connections()),
                     std::to_string(fresh.requests()) + " requests", "1", fresh.connections() == 1);
    use_client(nullptr);
    take_down_window();
}
