#include "service/terminal.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace pogoda {
namespace {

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
    // a terminal: a description of its own that does not wait, so that the shell's stays as it is
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return; // stopped (Ctrl+S) or full
    const int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) {
        n = write(STDERR_FILENO, text.data(), text.size()); // no /proc: it had room a moment ago
        return;
    }
    n = write(own, text.data(), text.size());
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

} // namespace pogoda
