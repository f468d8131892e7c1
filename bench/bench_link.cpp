// bench_link RUNS PROGRAM[:OTHER] CASES_DIR CA_FILE FAR_ADDRESS:PORT [CGROUP]: start-up across a
// slow link, in round trips over the same program with its service and name server on loopback.
// With OTHER (another build, such as an earlier one), both run in the same rounds, taking turns,
// and each gets its rows.
// bench/slow_link makes the link and the servers and runs this inside the program's network
// namespace.
// - CASES_DIR holds a working directory for each protocol and side (http-floor, http-far,
//   tls13-floor, ... h2-far), each with its pogoda.ini, and resolv-near and resolv-far, the name
//   server on loopback and across the link.
// - Each run is timed from exec until the program's first screen is painted (it says so on
//   stderr), in a mount namespace of its own where /etc/resolv.conf is the case's. The cases
//   take turns to go first, round by round.
// - The round trip is the median time of a TCP connection to FAR_ADDRESS:PORT.
// - CGROUP: a cgroup folder that each program joins before its exec (cgroup.procs), so that
//   it runs there alone; the floor's runs too.
#include "painted.h"
#include "stats.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// After each run, for the display server to free what the killed program held.
constexpr useconds_t settle_us = 200'000;

struct Case {
    std::string dir, resolv;
    std::vector<double> ms;
};

double since_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double run_once(const std::string& program, const Case& c, const std::string& ca,
                const std::string& cgroup) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            mount(c.resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            _exit(125);
        if (!cgroup.empty()) {
            const int fd = open((cgroup + "/cgroup.procs").c_str(), O_WRONLY);
            const std::string me = std::to_string(getpid());
            if (fd < 0 || write(fd, me.data(), me.size()) != ssize_t(me.size())) _exit(124);
            close(fd);
        }
        setenv("QT_LOGGING_RULES", "pogoda.startup.debug=true", 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("SSL_CERT_FILE", ca.c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        unsetenv("WAYLAND_DISPLAY");
        if (chdir(c.dir.c_str()) != 0) _exit(126);
        execl(program.c_str(), program.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    const std::string seen = bench::read_until_painted(fds[0]);
    const double ms = since_ms(start);
    int status = 0;
    const bool ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    if (seen.find(bench::painted) == std::string::npos)
        throw std::runtime_error(program + " in " + c.dir + " did not paint (" +
                                 (!ended ? std::string("still running")
                                  : WIFSIGNALED(status)
                                      ? "signal " + std::to_string(WTERMSIG(status))
                                      : "status " + std::to_string(WEXITSTATUS(status))) +
                                 "): " + seen);
    if (seen.find("pogoda: ") != std::string::npos)
        throw std::runtime_error(program + " in " + c.dir + " failed: " + seen);
    usleep(settle_us);
    return ms;
}

// One TCP connection's set-up to address:port, in ms.
double connect_ms(const std::string& address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const double ms = since_ms(start);
    close(fd);
    if (!ok) throw std::runtime_error("cannot connect to " + address);
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench_link RUNS PROGRAM[:OTHER] CASES_DIR CA_FILE "
                             "FAR_ADDRESS:PORT [CGROUP]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const std::string programs = argv[2], cases = argv[3], ca = argv[4], far = argv[5];
    const std::string cgroup = argc > 6 ? argv[6] : "";
    const std::string far_address = far.substr(0, far.find(':'));
    const int far_port = std::atoi(far.c_str() + far.find(':') + 1);
    std::vector<std::string> program{programs.substr(0, programs.find(':'))};
    if (programs.find(':') != std::string::npos)
        program.push_back(programs.substr(programs.find(':') + 1));
    struct Row {
        const char* figure;
        const char* protocol;
        const char* names; // where the name server is, for the case across the link
    };
    // clang-format off
    const Row rows[] = {
        {"HTTP, name server near",          "http",  "near"},
        {"HTTP, name server far",           "http",  "far"},
        {"TLS 1.3, name server near",       "tls13", "near"},
        {"TLS 1.3, name server far",        "tls13", "far"},
        {"HTTP/2, name server near",        "h2",    "near"},
        {"HTTP/2, name server far",         "h2",    "far"},
    };
    // clang-format on
    // for each program: the floors first, one for each protocol, both on loopback; then the rows
    std::vector<std::vector<Case>> all(program.size());
    for (auto& cs : all) {
        for (const char* protocol : {"http", "tls13", "h2"})
            cs.push_back({cases + "/" + protocol + "-floor", cases + "/resolv-near", {}});
        for (const Row& r : rows)
            cs.push_back({cases + "/" + r.protocol + "-far", cases + "/resolv-" + r.names, {}});
    }
    std::vector<double> rtt;
    try {
        for (std::size_t p = 0; p < program.size(); ++p)
            for (const Case& c : all[p])
                run_once(program[p], c, ca, cgroup); // warms the caches
        const std::size_t per = all[0].size(), turns = per * program.size();
        for (int i = 0; i < runs; ++i) {
            for (std::size_t k = 0; k < turns; ++k) {
                const std::size_t at = (i + k) % turns, p = at % program.size();
                Case& c = all[p][at / program.size()];
                c.ms.push_back(run_once(program[p], c, ca, cgroup));
            }
            rtt.push_back(connect_ms(far_address, far_port));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_link: %s\n", e.what());
        return 1;
    }
    const double round_trip = bench::median(rtt);
    const bool held = !cgroup.empty();
    for (std::size_t p = 0; p < program.size(); ++p) {
        std::printf("%-34s %s, round trip %.1f ms%s\n",
                    held ? "start-up, a third of a core" : "start-up, full cores",
                    "exec to first paint, over the floor in round trips", round_trip,
                    program.size() > 1 ? (" (" + program[p] + ")").c_str() : "");
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            const Row& r = rows[i];
            const Case& c = all[p][3 + i];
            const Case& floor = all[p][i / 2];
            const double over = (bench::median(c.ms) - bench::median(floor.ms)) / round_trip;
            const bool goal_row =
                held && std::strcmp(r.protocol, "tls13") == 0 && std::strcmp(r.names, "far") == 0;
            char verdict[32] = "none";
            if (goal_row)
                std::snprintf(verdict, sizeof verdict, "<= 3.00 %s",
                              over <= 3.0 ? "met" : "MISSED");
            std::printf("  %-32s %-28s %-28s %6.2f  %s\n", r.figure,
                        bench::spread(c.ms, "ms").c_str(), bench::spread(floor.ms, "ms").c_str(),
                        over, verdict);
        }
    }
}
