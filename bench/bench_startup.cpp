// bench_startup RUNS PROGRAM BASELINE: starts each program RUNS times, in turn, in the working
// directory, on the X display of the environment, and measures from exec until the first screen
// is painted (the program says so on stderr), and the memory each holds at that moment.
#include "stats.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Run {
    double ms, hwm_mib, pss_mib;
};

Run run_once(const char* program) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        setenv("QT_LOGGING_RULES", "pogoda.startup.debug=true", 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        execl(program, program, nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string seen;
    char buf[512];
    ssize_t n;
    pollfd p{fds[0], POLLIN, 0};
    while (seen.find("first screen painted") == std::string::npos && poll(&p, 1, 30'000) == 1 &&
           (n = read(fds[0], buf, sizeof buf)) > 0)
        seen.append(buf, n);
    const auto end = std::chrono::steady_clock::now();
    if (seen.find("first screen painted") == std::string::npos)
        throw std::runtime_error(std::string(program) + " did not paint: " + seen);
    const std::string proc = "/proc/" + std::to_string(pid);
    Run r{std::chrono::duration<double, std::milli>(end - start).count(),
          bench::proc_kib(proc + "/status", "VmHWM") / 1024,
          bench::proc_kib(proc + "/smaps_rollup", "Pss") / 1024};
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_startup RUNS PROGRAM BASELINE\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    std::vector<double> ms[2], hwm[2], pss[2];
    try {
        run_once(argv[2]); // warms the file cache and the font cache
        run_once(argv[3]);
        for (int i = 0; i < runs; ++i)
            for (int which : {0, 1}) {
                const Run r = run_once(argv[2 + which]);
                ms[which].push_back(r.ms);
                hwm[which].push_back(r.hwm_mib);
                pss[which].push_back(r.pss_mib);
            }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_startup: %s\n", e.what());
        return 1;
    }
    bench::ratio_row("start-up to first panel", ms[0], ms[1], "ms", 1.25);
    bench::ratio_row("peak memory, RSS", hwm[0], hwm[1], "MiB", 1.15);
    bench::ratio_row("memory, PSS", pss[0], pss[1], "MiB", 1.15);
}
