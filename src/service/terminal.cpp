#include "service/terminal.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace pogoda {
namespace {

// A description of the terminal on stderr of its own, which does not wait, so that the shell's
// stays as it is; -1 when there is none.
int own_description() {
    const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int own = open("/proc/self/fd/2", flags);
    if (own >= 0) return own;
    // Another user's terminal (su) cannot be opened by name; /dev/tty can, when stderr is the
    // process's controlling terminal (which tcgetpgrp answers for that alone).
    if (tcgetpgrp(STDERR_FILENO) < 0) return -1;
    return open("/dev/tty", flags);
}

// The whole of `text`, once, or nothing. O_NONBLOCK is never set on stderr itself: that flag
// belongs to the open file, which the shell and every other program on the terminal share.
void write_whole_or_drop(const std::string& text) {
    ssize_t n = 0;
    // A file does not keep a writer waiting; and XFS and btrfs refuse RWF_NOWAIT on one with
    // EAGAIN whenever it would touch the disk, which would lose every line.
    struct stat st = {};
    if (fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        n = write(STDERR_FILENO, text.data(), text.size());
        return;
    }
    iovec v{const_cast<char*>(text.data()), text.size()};
    // pipes and sockets: a write of at most PIPE_BUF bytes that fails rather than waits
    n = pwritev2(STDERR_FILENO, &v, 1, -1, RWF_NOWAIT);
    if (n >= 0 || errno != EOPNOTSUPP) return;
    // A terminal. With `stty tostop` a job in the background is asked to keep quiet.
    const pid_t foreground = tcgetpgrp(STDERR_FILENO);
    termios mode{};
    if (foreground >= 0 && foreground != getpgrp() && tcgetattr(STDERR_FILENO, &mode) == 0 &&
        (mode.c_lflag & TOSTOP))
        return;
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return; // stopped (Ctrl+S) or full
    const int own = own_description();
    if (own < 0) return; // no write to it could be kept from waiting
    // A terminal takes what it has room for, with no way to ask how much that is: what it left
    // of the last line goes out before anything else, so that no line runs on from a cut one.
    static std::mutex mutex;
    static std::string rest;
    std::lock_guard lock(mutex);
    if (!rest.empty()) {
        n = write(own, rest.data(), rest.size());
        if (n > 0) rest.erase(0, static_cast<std::size_t>(n));
    }
    if (rest.empty()) {
        n = write(own, text.data(), text.size());
        if (n >= 0 && static_cast<std::size_t>(n) < text.size())
            rest = text.substr(static_cast<std::size_t>(n));
    }
    close(own);
}

} // namespace

void terminal_line(std::string_view line) {
    std::string text(line);
    if (text.size() + 1 > PIPE_BUF) {
        std::size_t cut = PIPE_BUF - 4;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
        text += "...";
    }
    text += '\n';
    const int saved = errno;
    write_whole_or_drop(text);
    errno = saved;
}

std::string one_line(const std::string& text, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool starts_char = (byte & 0xC0) != 0x80;
        if (starts_char && chars++ == max_chars) return out + "...";
        // U+0080..U+009F, which a terminal may take as commands, as C0 and DEL are
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1) ++i;
        out += byte < 0x20 || byte == 0x7F || c1 ? ' ' : text[i];
    }
    return out;
}

namespace {

struct Secrets {
    std::mutex mutex;
    std::vector<std::string> texts;
};

Secrets& secrets() {
    static Secrets s;
    return s;
}

} // namespace

void keep_secret(std::string secret) {
    if (secret.empty()) return;
    Secrets& s = secrets();
    std::lock_guard lock(s.mutex);
    if (std::find(s.texts.begin(), s.texts.end(), secret) != s.texts.end()) return;
    s.texts.push_back(std::move(secret));
}

namespace {

// A secret this short (a proxy user "ania") goes only where it stands as a word of its own, as in
// "ania:pass@host": inside a longer word ("Kania", "refused" for "us") it tells nothing, and
// starring it there would garble the line. A longer one, such as the key, goes wherever it is.
constexpr std::size_t short_secret = 8;

bool word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u);
}

} // namespace

std::string without_secrets(std::string text) {
    // Every place a secret stands is found in the text as given, and places that overlap go
    // as one: starred one secret after another, the rest of a secret that overlaps one starred
    // first (a password ending in the user name's first letters) would be left.
    std::vector<std::pair<std::size_t, std::size_t>> places; // [begin, end)
    {
        Secrets& s = secrets();
        std::lock_guard lock(s.mutex);
        for (const std::string& secret : s.texts) {
            const bool whole_words = secret.size() < short_secret;
            for (auto p = text.find(secret); p != std::string::npos; p = text.find(secret, p)) {
                const std::size_t end = p + secret.size();
                if (whole_words && ((p > 0 && word_byte(text[p - 1])) ||
                                    (end < text.size() && word_byte(text[end])))) {
                    ++p;
                    continue;
                }
                places.emplace_back(p, end);
                p = end;
            }
        }
    }
    if (places.empty()) return text;
    std::sort(places.begin(), places.end());
    std::string out;
    std::size_t done = 0;
    for (std::size_t i = 0; i < places.size();) {
        auto [begin, end] = places[i];
        // the same secret twice in a row stays two: only those that share a byte join
        while (++i < places.size() && places[i].first < end)
            end = std::max(end, places[i].second);
        out.append(text, done, begin - done);
        out += "***";
        done = end;
    }
    return out.append(text, done, std::string::npos);
}

void forget_secrets() {
    Secrets& s = secrets();
    std::lock_guard lock(s.mutex);
    s.texts.clear();
}

} // namespace pogoda
