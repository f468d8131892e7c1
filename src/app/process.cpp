#include "app/process.h"

#include "service/terminal.h"

#include <QString>
#include <QtGlobal>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace pogoda {
namespace {

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    terminal_line(qFormatLogMessage(type, context, message).toStdString());
}

} // namespace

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
    qInstallMessageHandler(on_qt_message);
}

} // namespace pogoda
