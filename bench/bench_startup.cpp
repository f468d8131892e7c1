// bench_startup RUNS PROGRAM FLOOR HTTPS_DIR CA_DIR [LIBRARY...]: start-up and memory of the
// program against its floor, and where the differences go.
// - PROGRAM and FLOOR start RUNS times each, side by side and taking turns to go first, in the
//   working directory, on the X display of the environment. Each is timed from exec until its first
//   screen is painted (it says so on stderr), and its memory is read at that moment.
// - In the same rounds PROGRAM also starts in HTTPS_DIR, whose pogoda.ini asks the stand-in over
//   HTTPS, trusting the authority in CA_DIR (made by tools/test-ca): once as it runs for a user,
//   looking certificates up in the system's hashed folder (the authority comes from
//   SSL_CERT_FILE), and once with the whole system bundle read, as libcurl does by default
//   (the authority comes from SSL_CERT_DIR).
// - LIBRARY...: the files of the HTTP and TLS libraries (libcurl and what it links); their pages
//   are picked out of the memory difference.
// - bench_startup_parts and bench_startup_parts_floor, beside this program, time the pieces of
//   the start-up difference (see startup_parts.cpp).
// - With WAYLAND_DISPLAY set, PROGRAM and bench_bare_window (beside this program) also run under
//   Wayland, and the bare window on X11 too, to show what Wayland itself costs.
#include "painted.h"
#include "stats.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// KiB of one file's mappings, or of all anonymous mappings of one kind ("[heap]", "[anon]").
struct Pages {
    double rss = 0, pss = 0, anon = 0;
};

struct Run {
    double ms, cpu_ms;     // to the first paint, on the clock and on the CPU (all its threads)
    double rss, pss, anon; // MiB then: RSS and PSS from smaps, anon is RssAnon from status
    std::map<std::string, Pages> by_mapping;
};

std::map<std::string, Pages> read_smaps(const std::string& file) {
    std::map<std::string, Pages> pages;
    std::ifstream in(file);
    std::string line;
    Pages* current = nullptr;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, perms, offset, dev, inode, path;
        words >> first;
        if (first.empty()) continue;
        if (first.back() != ':') { // "start-end perms offset dev inode [path]"
            words >> perms >> offset >> dev >> inode;
            std::getline(words >> std::ws, path);
            current = &pages[path.empty() ? "[anon]" : path];
            continue;
        }
        double kib = 0;
        words >> kib;
        if (!current) continue;
        if (first == "Rss:") current->rss += kib;
        if (first == "Pss:") current->pss += kib;
        if (first == "Anonymous:") current->anon += kib;
    }
    return pages;
}

// After each run, for the display server to free what the killed program held: without it the
// next program started measured about 1.7 times slower on the clock.
constexpr useconds_t settle_us = 200'000;

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// CPU time of all the threads of the process at /proc/PID, from their schedstat.
double cpu_ms(const std::string& proc) {
    double ns = 0;
    for (const auto& task : fs::directory_iterator(proc + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        double on_cpu = 0;
        if (in >> on_cpu) ns += on_cpu;
    }
    return ns / 1e6;
}

// How the program finds its trusted certificates in a run over HTTPS.
struct Trust {
    std::string dir;       // working directory; empty: this one
    std::string cert_file; // SSL_CERT_FILE
    std::string cert_dir;  // SSL_CERT_DIR
};

// Starts `program` on `platform` ("xcb" or "wayland"), waits for its first paint, reads its
// memory, kills it.
Run run_once(const std::string& program, const char* platform, const Trust& trust = {}) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        setenv("QT_LOGGING_RULES", "pogoda.startup.debug=true", 1);
        setenv("QT_QPA_PLATFORM", platform, 1);
        // the other display is not there, so nothing can fall back to it
        unsetenv(std::strcmp(platform, "xcb") == 0 ? "WAYLAND_DISPLAY" : "DISPLAY");
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        if (!trust.cert_file.empty()) setenv("SSL_CERT_FILE", trust.cert_file.c_str(), 1);
        if (!trust.cert_dir.empty()) setenv("SSL_CERT_DIR", trust.cert_dir.c_str(), 1);
        if (!trust.dir.empty() && chdir(trust.dir.c_str()) != 0) _exit(126);
        execl(program.c_str(), program.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    const std::string seen = bench::read_until_painted(fds[0]);
    const auto end = std::chrono::steady_clock::now();
    if (seen.find(bench::painted) == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error(program + " did not paint on " + platform + ": " + seen);
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    Run r{std::chrono::duration<double, std::milli>(end - start).count(),
          cpu_ms(proc),
          bench::proc_kib(proc + "/smaps_rollup", "Rss") / 1024,
          bench::proc_kib(proc + "/smaps_rollup", "Pss") / 1024,
          bench::proc_kib(proc + "/status", "RssAnon") / 1024,
          read_smaps(proc + "/smaps")};
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    usleep(settle_us);
    return r;
}

// Starts a bench_startup_parts program with the time before its exec; the NAME=VALUE figures it
// prints.
std::map<std::string, double> run_part(const std::string& program) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        char before[32];
        std::snprintf(before, sizeof before, "%.4f", now_ms());
        execl(program.c_str(), program.c_str(), before, nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(program + " failed: " + out);
    std::istringstream in(out);
    std::map<std::string, double> figures;
    for (std::string word; in >> word;)
        if (auto eq = word.find('='); eq != std::string::npos)
            figures[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
    return figures;
}

using Runs = std::vector<Run>;
// One figure of a run, one kind of pages of a mapping.
using RunFigure = double Run::*;
using PagesFigure = double Pages::*;

std::vector<double> figure(const Runs& runs, RunFigure field) {
    std::vector<double> v;
    for (const Run& r : runs)
        v.push_back(r.*field);
    return v;
}

// Medians over the runs of one mapping's pages, KiB; `which` picks rss, pss or anon.
double median_pages(const Runs& runs, const std::string& mapping, PagesFigure which) {
    std::vector<double> v;
    for (const Run& r : runs) {
        auto it = r.by_mapping.find(mapping);
        v.push_back(it == r.by_mapping.end() ? 0 : it->second.*which);
    }
    return bench::median(v);
}

// "libcrypto" for "/usr/lib/x86_64-linux-gnu/libcrypto.so.3"
std::string short_name(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    for (const char* cut : {".so", " (deleted)"})
        if (auto at = name.find(cut); at != std::string::npos) name.erase(at);
    return name;
}

// How much more of `which` `more` holds than `less`, mapping by mapping (medians), in MiB, over
// the mappings `counts` picks: "+5.20 MiB: name 3.10, name 1.10, the other N +1.00".
std::string breakdown(const Runs& more, const Runs& less, PagesFigure which,
                      const std::function<bool(const std::string&)>& counts, int named = 4) {
    std::set<std::string> mappings;
    for (const Runs* runs : {&more, &less})
        for (const Run& r : *runs)
            for (const auto& [path, pages] : r.by_mapping)
                if (counts(path)) mappings.insert(path);
    std::vector<std::pair<double, std::string>> diffs;
    double total = 0;
    for (const auto& m : mappings) {
        const double d = (median_pages(more, m, which) - median_pages(less, m, which)) / 1024;
        diffs.emplace_back(d, m);
        total += d;
    }
    std::sort(diffs.rbegin(), diffs.rend());
    char buf[128];
    std::snprintf(buf, sizeof buf, "%+.2f MiB:", total);
    std::string text = buf;
    double rest = total;
    int shown = 0;
    for (const auto& [d, m] : diffs) {
        if (shown == named || d < 0.05) break;
        std::snprintf(buf, sizeof buf, " %s %.2f,", short_name(m).c_str(), d);
        text += buf;
        rest -= d;
        ++shown;
    }
    std::snprintf(buf, sizeof buf, " the other %zu %+.2f", diffs.size() - shown, rest);
    return text + buf;
}

std::vector<double> minus(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        d.push_back(a[i] - b[i]);
    return d;
}

std::string ms_text(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f ms", ms);
    return buf;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: bench_startup RUNS PROGRAM FLOOR HTTPS_DIR CA_DIR [LIBRARY...]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const std::string program = argv[2], floor = argv[3], https_dir = argv[4], ca = argv[5];
    const Trust folder{https_dir, ca + "/ca.pem", ""}, bundle{https_dir, "", ca + "/ca-dir"};
    const fs::path here = fs::canonical("/proc/self/exe").parent_path();
    const std::string parts = here / "bench_startup_parts",
                      parts_floor = here / "bench_startup_parts_floor",
                      bare = here / "bench_bare_window";
    std::set<std::string> libraries;
    for (int i = 6; i < argc; ++i)
        libraries.insert(fs::weakly_canonical(argv[i]));
    const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr;

    Runs x11[2], on_wayland[2], bare_x11, https[2];     // over HTTPS: the folder, the bundle
    std::map<std::string, std::vector<double>> part[2]; // the program's pieces, the floor's
    try {
        run_once(program, "xcb"); // warms the file cache and the font cache
        run_once(floor, "xcb");
        run_once(program, "xcb", folder);
        run_once(program, "xcb", bundle);
        for (int i = 0; i < runs; ++i) {
            // each goes first as often as the others: the one after is slower, while the X
            // server frees what the killed one held
            for (int k = 0; k < 4; ++k) {
                switch ((i + k) % 4) {
                case 0:
                    x11[0].push_back(run_once(program, "xcb"));
                    break;
                case 1:
                    x11[1].push_back(run_once(floor, "xcb"));
                    break;
                case 2:
                    https[0].push_back(run_once(program, "xcb", folder));
                    break;
                case 3:
                    https[1].push_back(run_once(program, "xcb", bundle));
                    break;
                }
            }
            // the pieces, in a fresh process each, side by side with their floor
            for (int which : {0, 1})
                for (const auto& [name, value] : run_part(which == 0 ? parts : parts_floor))
                    part[which][name].push_back(value);
            if (wayland) {
                for (int which : {i % 2, 1 - i % 2})
                    on_wayland[which].push_back(run_once(which == 0 ? program : bare, "wayland"));
                bare_x11.push_back(run_once(bare, "xcb"));
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_startup: %s\n", e.what());
        return 1;
    }
    auto& mine = part[0];
    auto& floors = part[1];
    const auto median_of = [](const std::vector<double>& v) { return bench::median(v); };

    // Start-up over HTTPS, as the weather service is; against the floor, against the same
    // program over HTTP, and with the bundle read whole.
    bench::ratio_row("start-up over HTTPS", figure(https[0], &Run::ms), figure(x11[1], &Run::ms),
                     "ms", 1.25);
    bench::ratio_row("  HTTPS against HTTP", figure(https[0], &Run::ms), figure(x11[0], &Run::ms),
                     "ms", 1.05);
    bench::ratio_row("  with the whole bundle read", figure(https[1], &Run::ms),
                     figure(https[0], &Run::ms), "ms", 0);
    bench::info_row("  the CA store, in a process",
                    "bundle " + bench::spread(mine["ca_bundle_ms"], "ms") + ", folder " +
                        bench::spread(mine["ca_folder_ms"], "ms") + ", of start-up over HTTPS " +
                        ms_text(median_of(figure(https[0], &Run::ms))));
    bench::ratio_row("memory over HTTPS, anonymous", figure(https[0], &Run::anon),
                     figure(x11[1], &Run::anon), "MiB", 0);
    bench::ratio_row("  with the whole bundle read", figure(https[1], &Run::anon),
                     figure(https[0], &Run::anon), "MiB", 0);

    // Start-up, and the pieces of its difference, each on the clock and on the CPU.
    bench::ratio_row("start-up to first panel", figure(x11[0], &Run::ms), figure(x11[1], &Run::ms),
                     "ms", 0);
    bench::ratio_row("  the same on the CPU", figure(x11[0], &Run::cpu_ms),
                     figure(x11[1], &Run::cpu_ms), "ms", 0);
    const auto piece = [](const std::string& name, const std::vector<double>& wall,
                          const std::vector<double>& cpu) {
        std::printf("%-34s %-28s on the CPU %.2f ms\n", name.c_str(),
                    bench::spread(wall, "ms").c_str(), bench::median(cpu));
    };
    const auto loading = minus(mine["main_ms"], floors["main_ms"]);
    const int more_objects =
        static_cast<int>(median_of(mine["objects"]) - median_of(floors["objects"]));
    piece("  loading libcurl, " + std::to_string(more_objects) + " more libs", loading,
          minus(mine["main_cpu"], floors["main_cpu"]));
    piece("  initialising TLS (global init)", mine["init_ms"], mine["init_cpu"]);
    piece("  the two requests, parsing in", mine["requests_ms"], mine["requests_cpu"]);
    piece("  of which parsing the answers", mine["parse_ms"], mine["parse_cpu"]);
    const auto sum = [&](const std::string& clock, RunFigure field) {
        const double pieces = median_of(minus(mine["main" + clock], floors["main" + clock])) +
                              median_of(mine["init" + clock]) + median_of(mine["requests" + clock]);
        return ms_text(pieces) + " of " +
               ms_text(median_of(figure(x11[0], field)) - median_of(figure(x11[1], field)));
    };
    bench::info_row("  the pieces add up to",
                    sum("_ms", &Run::ms) + ", on the CPU " + sum("_cpu", &Run::cpu_ms));

    // Memory: RSS and PSS with the pages of the HTTP and TLS libraries in their difference, and
    // the anonymous memory with the pieces of its difference.
    const auto is_library = [&](const std::string& path) { return libraries.count(path) > 0; };
    const auto any = [](const std::string&) { return true; };
    bench::ratio_row("memory, RSS", figure(x11[0], &Run::rss), figure(x11[1], &Run::rss), "MiB", 0);
    bench::info_row("  of it, HTTP and TLS libraries",
                    breakdown(x11[0], x11[1], &Pages::rss, is_library));
    bench::ratio_row("memory, PSS", figure(x11[0], &Run::pss), figure(x11[1], &Run::pss), "MiB", 0);
    bench::info_row("  of it, HTTP and TLS libraries",
                    breakdown(x11[0], x11[1], &Pages::pss, is_library));
    bench::ratio_row("memory, anonymous (RssAnon)", figure(x11[0], &Run::anon),
                     figure(x11[1], &Run::anon), "MiB", 0);
    bench::info_row("  of it, by mapping", breakdown(x11[0], x11[1], &Pages::anon, any));
    char steps[160];
    std::snprintf(steps, sizeof steps,
                  "%+.2f MiB loading the libraries, %+.2f initialising TLS, %+.2f the requests",
                  (median_of(mine["anon_main"]) - median_of(floors["anon_main"])) / 1024,
                  median_of(minus(mine["anon_init"], mine["anon_main"])) / 1024,
                  median_of(minus(mine["anon_requests"], mine["anon_init"])) / 1024);
    bench::info_row("  of it, by step", steps);

    if (!wayland) return 0;
    // Under Wayland, against a bare window there; and what Wayland itself adds to each.
    bench::ratio_row("Wayland RSS, floor a bare window", figure(on_wayland[0], &Run::rss),
                     figure(on_wayland[1], &Run::rss), "MiB", 1.15);
    bench::ratio_row("Wayland anonymous, same floor", figure(on_wayland[0], &Run::anon),
                     figure(on_wayland[1], &Run::anon), "MiB", 0);
    bench::info_row("  Wayland over X11, Pogoda",
                    breakdown(on_wayland[0], x11[0], &Pages::rss, any));
    bench::info_row("  Wayland over X11, bare window",
                    breakdown(on_wayland[1], bare_x11, &Pages::rss, any));
}
