// The terminal lines: never waited for, whatever stderr is, and whole or not at all.
#include "app/process.h"
#include "service/terminal.h"

#include <QtTest>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

using namespace pogoda;

namespace {
const std::string line = "pogoda: search failed: answer is not JSON (at byte 1)";
}

class TestTerminal : public QObject {
    Q_OBJECT
  private slots:
    // A child process, set up as main sets the program up, writes 20,000 lines to a stderr
    // that takes none or few of them; one write that waited would keep it from ending.
    void lines_never_wait_data() {
        // clang-format off
        QTest::addColumn<QString>("stderr");
        QTest::newRow("a full pipe nobody reads") << "full pipe";
        QTest::newRow("a pipe whose reader has gone") << "no reader";
        QTest::newRow("a terminal nobody reads") << "terminal";
        QTest::newRow("a terminal stopped (Ctrl+S)") << "stopped terminal";
        // clang-format on
    }
    void lines_never_wait() {
        QFETCH(QString, stderr);
        int out = -1, held = -1; // what the child's stderr is, and the end the test holds
        if (stderr.endsWith("pipe") || stderr == "no reader") {
            int p[2];
            QCOMPARE(pipe(p), 0);
            out = p[1];
            held = p[0];
            QVERIFY(fcntl(out, F_SETPIPE_SZ, 4096) > 0);
            if (stderr == "no reader") {
                close(held);
                held = -1;
            }
        } else {
            QCOMPARE(openpty(&held, &out, nullptr, nullptr, nullptr), 0);
            if (stderr == "stopped terminal") QCOMPARE(tcflow(out, TCOOFF), 0);
        }
        const pid_t pid = fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            signal(SIGPIPE, SIG_DFL);
            dup2(out, STDERR_FILENO);
            set_up_process();
            for (int i = 0; i < 20'000; ++i)
                terminal_line(line);
            // the open file, which the shell may share, was left waiting as it was
            _exit(fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK ? 3 : 0);
        }
        close(out);
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 1000 && !(ended = waitpid(pid, &status, WNOHANG)); ++i)
            QTest::qSleep(10);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (held >= 0) close(held);
        QVERIFY2(ended, "a line waited for room (the child did not end within 10 s)");
        QVERIFY2(WIFEXITED(status), qPrintable(QString("signal %1").arg(WTERMSIG(status))));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // What a reader gets: each line whole, and a line too long for one pipe write cut to fit.
    void lines_arrive_whole_data() {
        // clang-format off
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("written"); // bytes that arrive, the newline included
        QTest::newRow("a short line") << QByteArray(40, 'x') << 41;
        QTest::newRow("PIPE_BUF with its newline") << QByteArray(PIPE_BUF - 1, 'x') << PIPE_BUF;
        QTest::newRow("one byte more: cut") << QByteArray(PIPE_BUF, 'x') << PIPE_BUF;
        QTest::newRow("100 KiB: cut") << QByteArray(100 * 1024, 'x') << PIPE_BUF;
        QTest::newRow("cut before a letter, not inside it")
            << "x" + QByteArray("ż").repeated(5000) << PIPE_BUF - 1;
        // clang-format on
    }
    void lines_arrive_whole() {
        QFETCH(QByteArray, text);
        QFETCH(int, written);
        int p[2];
        QCOMPARE(pipe(p), 0);
        const int saved = dup(STDERR_FILENO);
        dup2(p[1], STDERR_FILENO);
        close(p[1]);
        terminal_line(text.toStdString());
        dup2(saved, STDERR_FILENO);
        close(saved);
        QByteArray got(2 * PIPE_BUF, '\0');
        const ssize_t n = read(p[0], got.data(), got.size());
        close(p[0]);
        QCOMPARE(n, ssize_t(written));
        got.truncate(n);
        if (written == text.size() + 1) {
            QCOMPARE(got, text + "\n");
        } else {
            QVERIFY(got.endsWith("...\n"));
            QVERIFY(text.startsWith(got.chopped(4)));
            QCOMPARE(QString::fromUtf8(got).toUtf8(), got); // valid UTF-8
        }
    }
};

QTEST_GUILESS_MAIN(TestTerminal)
#include "test_terminal.moc"
