#include "app/process.h"

#include "service/terminal.h"

#include <QString>
#include <QtGlobal>

#include <fcntl.h>
#include <langinfo.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <string>

namespace pogoda {
namespace {

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    terminal_line(qFormatLogMessage(type, context, message).toStdString());
}

bool is_utf8(const char* codeset) {
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0;
}

} // namespace

// Qt needs UTF-8 characters and, in a locale without them (C, as a fresh machine or an empty
// environment has), switches to them with four lines of warning. The same switch, made quietly
// and in the environment too, since Qt sets the locale from there again; libcurl reads an
// international host name in this character set as well.
void use_utf8_characters() {
    std::setlocale(LC_ALL, "");
    if (is_utf8(nl_langinfo(CODESET))) return;
    std::string name = std::setlocale(LC_CTYPE, nullptr);
    name = name.substr(0, name.find_first_of(".@")) + ".UTF-8";
    const char* chosen = std::setlocale(LC_CTYPE, name.c_str());
    if (!chosen) chosen = std::setlocale(LC_CTYPE, "C.UTF-8");
    if (!chosen) return; // no UTF-8 locale at all: Qt says so
    const char* all = std::getenv("LC_ALL");
    setenv(all && *all ? "LC_ALL" : "LC_CTYPE", chosen, 1);
}

void set_up_process() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    // With `stty tostop` a write to the terminal from the background would stop the process,
    // and `kill -CONT` only stop it again: terminal_line keeps quiet there instead.
    std::signal(SIGTTOU, SIG_IGN);
    use_utf8_characters();
    qInstallMessageHandler(on_qt_message);
}

} // namespace pogoda
