#pragma once
// What every test (and the lookup benchmark) links, from the support library: the stand-in
// service and its settings, the program's files in a scratch folder, start-up and the window's
// labels and pixels, the clock, and what the program writes to stderr or puts in message boxes.

#include "app/startup.h"
#include "service/client.h"
#include "standin.h"
#include "view/state.h"

#include <QImage>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace support {

// Settings for the stand-in on `port`, with its key.
pogoda::Settings standin_settings(int port, long timeout = 5);
// weather_data asks the stand-in on `port` from now on.
void use_standin(int port, long timeout = 5);

// The stand-in program, pogoda-standin, started with `args`; killed when this goes, failed or
// not.
struct StandinProgram : QProcess {
    explicit StandinProgram(const QStringList& args);
    ~StandinProgram() override;
    // The port in the first line it prints ("... listening on http://127.0.0.1:PORT"); 0 when it
    // ends first.
    int port();
};

// Sets the clock for as long as it lives, then puts back the one before.
class ScopedClock {
  public:
    explicit ScopedClock(std::function<std::time_t()> clock)
        : before_(std::exchange(pogoda::now, std::move(clock))) {}
    ~ScopedClock() { pogoda::now = std::move(before_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    std::function<std::time_t()> before_;
};

std::time_t local_time(int year, int month, int day, int hour, int minute, int second);

// The message of the std::runtime_error that `f` throws, or "(no failure)" when it returns.
template <class F> QString failure(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return "(no failure)";
}

// The program's files copied into a scratch folder, which is the working directory while this
// lives, so that a test may remove or spoil them.
struct ScratchFiles {
    QTemporaryDir dir;
    QString old_cwd;
    bool copied = true;
    ScratchFiles();
    ~ScratchFiles();
};

// What a window test stands on: a stand-in on its own thread that weather_data asks, the
// program's files in a scratch working directory, and the clock at noon on 7 November 2026.
struct WindowFixture {
    std::unique_ptr<standin::Standin> server;
    int port = 0;
    std::unique_ptr<ScratchFiles> dir;
    std::optional<ScopedClock> clock;
    // false when the files could not be copied
    bool set_up(bool drop_kept_alive = false);
    void tear_down();
};

// Why `line` is not the program's words `own` followed by a library's detail (libcurl's,
// OpenSSL's: their wording changes between releases, so only its form is checked): some text,
// one line, no control character, no `key`. Empty when it is.
QString not_own_words_and_detail(const QString& line, const QString& own, const std::string& key);

// Start-up as the program runs it, with the window shown; false when it went offline.
// `after_window` runs once the data folder is chosen, to spoil a file in it.
inline bool start(const std::function<void()>& after_window = {}) {
    return pogoda::start_up(after_window);
}

// The window as the screen shows it, in device pixels.
QImage shot();

QList<QLabel*> visible_labels();
// The last made of the visible labels showing `text`.
QLabel* label_with(const QString& text);
// The label shown at (x, y) of w, on top of whatever is under it; nullptr where none is.
QLabel* label_at(int x, int y);

// A port free on 127.0.0.1 a moment ago: bound, then closed again, so nothing listens on it.
int free_port();
// Whether something accepts connections on 127.0.0.1:port.
bool answers_on(int port);

// Konin's answer with another category and temperature.
standin::Answer answer(const std::string& category, double kelvin);

// How many pixels of the picture file, laid on `bg`, differ from the shot at `at` (device
// pixels of the shot).
int picture_mismatches(const QImage& shot, const QString& file, QPoint at, const QColor& bg);

// Everything written to stderr (file descriptor 2) while it lives: it is a file meanwhile.
struct CaptureStderr {
    FILE* file;
    int saved;
    CaptureStderr();
    ~CaptureStderr();
    QString str() const;
};

// Takes the program's message boxes while it lives: each is recorded, and closed without
// being shown, so that nothing waits for it.
struct BoxRecorder {
    struct Box {
        QString title, text;
        bool modal;
        int buttons;
        QMessageBox::Icon icon;
        bool operator==(const Box&) const = default;
        // for QCOMPARE
        friend char* toString(const Box& b);
    };
    // The program's message: no title, the text, one button, the information icon.
    static Box information(const QString& text) {
        return {"", text, true, 1, QMessageBox::Information};
    }
    QList<Box> boxes;
    // Also runs for each box, as it stands ready to be shown.
    std::function<void(QMessageBox&)> also;
    BoxRecorder();
    ~BoxRecorder();
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

  private:
    std::function<void(QMessageBox&)> before_;
};

// A TCP relay on 127.0.0.1 to `backend` on 127.0.0.1, which can forget the connections it
// carries, as a NAT or a new network does: go_silent() makes every connection open then pass
// nothing more either way, while connections made later are carried as before.
struct Relay {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0, backend;
    std::atomic<bool> stopping{false}, silence{false};
    std::thread thread;
    explicit Relay(int to) : backend(to) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) return;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~Relay() {
        stopping = true;
        if (thread.joinable()) thread.join();
        ::close(fd);
    }
    void go_silent() { silence = true; }
    void serve() {
        struct Pair {
            int a, b;
            bool silent = false;
        };
        std::vector<Pair> pairs;
        while (!stopping) {
            if (silence.exchange(false))
                for (auto& p : pairs)
                    p.silent = true;
            std::vector<pollfd> fds{{fd, POLLIN, 0}};
            for (const auto& p : pairs)
                if (!p.silent) {
                    fds.push_back({p.a, POLLIN, 0});
                    fds.push_back({p.b, POLLIN, 0});
                }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(backend);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                int yes = 1; // what comes in one write goes on at once, not after a delayed ack
                ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                if (client >= 0 && ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                    pairs.push_back({client, up});
                } else {
                    if (client >= 0) ::close(client);
                    ::close(up);
                }
            }
            char buf[16384];
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                for (auto& p : pairs) {
                    if (p.silent || (p.a != fds[i].fd && p.b != fds[i].fd)) continue;
                    const int to = p.a == fds[i].fd ? p.b : p.a;
                    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                    if (n <= 0 || ::write(to, buf, n) != n) {
                        ::close(p.a);
                        ::close(p.b);
                        p.a = p.b = -1;
                        p.silent = true;
                    }
                }
            }
            std::erase_if(pairs, [](const Pair& p) { return p.a < 0; });
        }
        for (auto& p : pairs) {
            ::close(p.a);
            ::close(p.b);
        }
    }
};

// A name server on addr:53 (UDP): it answers A queries for the names it knows, an empty
// answer for their other types, and "no such name" for the rest; or, silent, nothing at all.
// Needs root (port 53), as in the network tests' own namespace.
struct NameServer {
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::map<std::string, std::string> names; // name -> IPv4 address
    bool silent = false;
    std::thread thread;
    NameServer(const std::string& addr, std::map<std::string, std::string> known, bool quiet)
        : names(std::move(known)), silent(quiet) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) thread = std::thread([this] { serve(); });
    }
    ~NameServer() {
        stopping = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
    bool ok() const { return fd >= 0; }
    void serve() {
        unsigned char q[512];
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 17 || silent) continue;
            // the question: labels from byte 12, then type and class
            std::string name;
            std::size_t at = 12;
            while (at < std::size_t(n) && q[at] != 0) {
                const std::size_t l = q[at];
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<char*>(q) + at + 1, std::min(l, n - at - 1));
                at += l + 1;
            }
            if (at + 5 > std::size_t(n)) continue;
            const std::size_t question_end = at + 5;
            const int type = q[at + 1] << 8 | q[at + 2];
            std::string r(reinterpret_cast<char*>(q), question_end);
            const auto known = names.find(name);
            const bool answer = known != names.end() && type == 1;
            r[2] = char(0x81);                               // an answer, recursion wanted
            r[3] = char(known == names.end() ? 0x83 : 0x80); // recursion there; no such name
            r[6] = 0;
            r[7] = answer ? 1 : 0;
            r[8] = r[9] = r[10] = r[11] = 0;
            if (answer) {
                in_addr ip{};
                ::inet_pton(AF_INET, known->second.c_str(), &ip);
                const unsigned char rr[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                r.append(reinterpret_cast<const char*>(rr), sizeof rr);
                r.append(reinterpret_cast<const char*>(&ip), 4);
            }
            ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
};

} // namespace support
