// The terminal lines: never waited for, whatever stderr is, and whole or not at all.
#include "app/process.h"
#include "service/failure_line.h"
#include "service/terminal.h"

#include <QtTest>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

using namespace pogoda;

namespace {
const std::string line = "pogoda: search failed: answer is not JSON (at byte 1)";

// Waits up to 10 s for the child; kills it when it has not ended. Its status, or -1.
int wait_for(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        QTest::qSleep(10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Everything there is to read on fd now.
QByteArray read_all(int fd) {
    QByteArray got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 100) == 1 && (p.revents & POLLIN)) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, n);
    }
    return got;
}

// What `write` puts on stderr, read through a pipe.
QByteArray written(const std::function<void()>& write) {
    int p[2];
    if (pipe(p) != 0) return "no pipe";
    const int saved = dup(STDERR_FILENO);
    dup2(p[1], STDERR_FILENO);
    close(p[1]);
    write();
    dup2(saved, STDERR_FILENO);
    close(saved);
    const QByteArray got = read_all(p[0]);
    close(p[0]);
    return got;
}

const std::string key = "0123456789abcdef0123456789abcdef";
} // namespace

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
    // A terminal of its own for a child, which leads a session there; the line goes out from a
    // process group in the background of it, or from a user who may not open it again (su in
    // another user's terminal). The child runs set_up_process and writes 100 lines; stopping on
    // SIGTTOU or waiting on the terminal would keep it from ending.
    void lines_from_where_a_terminal_would_stop_them_data() {
        // clang-format off
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("lines"); // whether lines arrive
        QTest::newRow("in the background, stty tostop") << "background tostop" << false;
        QTest::newRow("in the background, stty -tostop") << "background" << true;
        QTest::newRow("in the foreground, stty tostop") << "foreground tostop" << true;
        QTest::newRow("not to be opened again, the controlling terminal") << "other user" << true;
        QTest::newRow("not to be opened again, another terminal")
            << "other user, no control" << false;
        QTest::newRow("not to be opened again, another terminal, unread")
            << "other user, no control, full" << false;
        // the controlling terminal is not the one stderr goes to: nothing may reach it
        QTest::newRow("not to be opened again, another terminal beside the controlling one")
            << "other user, control elsewhere" << false;
        // clang-format on
    }
    void lines_from_where_a_terminal_would_stop_them() {
        QFETCH(QString, where);
        QFETCH(bool, lines);
        const bool other_user = where.startsWith("other user");
        if (other_user && geteuid() != 0) QSKIP("needs root, to become another user");
        int master = -1, slave = -1;
        QCOMPARE(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios mode{};
        QCOMPARE(tcgetattr(slave, &mode), 0);
        mode.c_lflag = where.endsWith("tostop") ? mode.c_lflag | TOSTOP : mode.c_lflag & ~TOSTOP;
        QCOMPARE(tcsetattr(slave, TCSANOW, &mode), 0);
        if (where.endsWith("full")) {
            // as full as it gets: nobody reads it
            const int own = open(ttyname(slave), O_WRONLY | O_NONBLOCK | O_NOCTTY);
            QVERIFY(own >= 0);
            const std::string filler(1000, 'f');
            while (write(own, filler.data(), filler.size()) > 0) {
            }
            close(own);
        }
        int control_master = -1, control = slave;
        if (where.endsWith("control elsewhere"))
            QCOMPARE(openpty(&control_master, &control, nullptr, nullptr, nullptr), 0);
        const pid_t pid = fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            setsid();
            if (!where.contains("no control") && ioctl(control, TIOCSCTTY, 0) != 0) _exit(5);
            const pid_t writer = fork();
            if (writer == 0) {
                if (where.startsWith("background")) setpgid(0, 0); // not the terminal's group
                dup2(slave, STDERR_FILENO);
                if (other_user) {
                    fchmod(slave, 0600); // the other user's, as a terminal is
                    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(6);
                    if (open("/proc/self/fd/2", O_WRONLY) >= 0) _exit(7);
                }
                set_up_process();
                for (int i = 0; i < 100; ++i)
                    terminal_line(line);
                _exit(0);
            }
            int status = 0;
            for (int i = 0; i < 500; ++i) {
                if (waitpid(writer, &status, WNOHANG | WUNTRACED) == writer) break;
                usleep(10'000);
                status = -1;
            }
            if (status == -1 || WIFSTOPPED(status)) {
                kill(writer, SIGKILL);
                _exit(WIFSTOPPED(status) ? 3 : 4);
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 8);
        }
        close(slave);
        const int status = wait_for(pid);
        const QByteArray got = where.endsWith("full") ? QByteArray() : read_all(master);
        close(master);
        if (control_master >= 0) {
            close(control);
            QCOMPARE(read_all(control_master), QByteArray());
            close(control_master);
        }
        QVERIFY2(status != -1, "the child did not end within 10 s");
        QVERIFY2(WIFEXITED(status), "the child was killed");
        QVERIFY2(WEXITSTATUS(status) != 3, "stopped by a line to the terminal (SIGTTOU)");
        QVERIFY2(WEXITSTATUS(status) != 4, "a line waited for the terminal");
        QCOMPARE(WEXITSTATUS(status), 0);
        if (lines)
            QCOMPARE(got, QByteArray::fromStdString(line + "\r\n").repeated(100));
        else
            QCOMPARE(got, QByteArray());
    }

    // A full terminal that is read a little, and a long line: what it shows is whole lines,
    // with nothing run on from a line it took only part of. How much room a read makes is the
    // kernel's: a 2999-byte line may get all of it or about 600 bytes (Linux 6.18 says the
    // terminal is not writable then, and the line is dropped whole).
    void a_long_line_to_a_full_terminal_is_never_cut() {
        int cut = 0;
        for (int round = 0; round < 10; ++round) {
            int master = -1, slave = -1;
            QCOMPARE(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            termios mode{};
            QCOMPARE(tcgetattr(slave, &mode), 0);
            cfmakeraw(&mode); // no \r added: what arrives is what was written
            QCOMPARE(tcsetattr(slave, TCSANOW, &mode), 0);
            const int own = open(ttyname(slave), O_WRONLY | O_NONBLOCK | O_NOCTTY);
            QVERIFY(own >= 0);
            const std::string filler(100, 'f'), long_filler(2999, 'f');
            while (write(own, filler.data(), filler.size()) > 0) {
            }
            // 500 bytes read, a long write, 500 bytes read: a little room
            auto take = [&](ssize_t bytes) {
                char taken[500];
                for (ssize_t n; bytes > 0; bytes -= n)
                    if ((n = read(master, taken, bytes)) <= 0) return false;
                QTest::qSleep(50); // the kernel moves the rest up, and the room is there
                return true;
            };
            // the room comes when the kernel's worker has run: on busy cores, past the 50 ms
            auto write_long = [&] {
                for (int tries = 0; tries < 200; ++tries, QTest::qSleep(10))
                    if (write(own, long_filler.data(), long_filler.size()) > 0) return true;
                return false;
            };
            QVERIFY(take(500));
            QVERIFY(write_long());
            QVERIFY(take(500));
            close(own);
            const int saved = dup(STDERR_FILENO);
            dup2(slave, STDERR_FILENO);
            terminal_line(std::string(2999, 'L'));
            // then someone reads it all, and the next line comes
            QByteArray got = read_all(master);
            if (got.count('L') > 0 && got.count('L') < 2999) ++cut;
            terminal_line("next");
            dup2(saved, STDERR_FILENO);
            close(saved);
            got += read_all(master);
            close(slave);
            close(master);
            got.remove(0, got.lastIndexOf('f') + 1);
            QVERIFY2(got == QByteArray(2999, 'L') + "\nnext\n" || got == "next\n",
                     qPrintable(QString("after the filler: %1 bytes, %2 of them L, ending %3")
                                    .arg(got.size())
                                    .arg(got.count('L'))
                                    .arg(QString(got.right(6)))));
        }
        qInfo("the terminal took part of the line in %d of 10 rounds", cut);
    }

    // What no line may hold, once kept: each occurrence goes, a secret inside a longer one with
    // it, and nothing is kept but what was handed over.
    void secrets_data() {
        // clang-format off
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        const QString k = QString::fromStdString(key);
        QTest::newRow("the service's message quoting the key") << QStringList{k}
            << "Invalid API key " + k + ". Please see the FAQ" << "Invalid API key ***. Please see the FAQ";
        QTest::newRow("the key twice in a row, and again") << QStringList{k}
            << k + k + " and " + k << "****** and ***";
        QTest::newRow("nothing secret stays") << QStringList{k} << "nothing secret" << "nothing secret";
        QTest::newRow("nothing kept: the key stays") << QStringList{} << "a " + k << "a " + k;
        QTest::newRow("an empty secret is no secret") << QStringList{""} << "a b" << "a b";
        // a proxy's password inside its user name, handed over in either order
        QTest::newRow("the shorter handed over first") << QStringList{"pass", "passenger"}
            << "passenger:pass@proxy" << "***:***@proxy";
        QTest::newRow("the longer handed over first") << QStringList{"passenger", "pass"}
            << "passenger:pass@proxy" << "***:***@proxy";
        // a short one goes where it is a word of its own, not inside another word
        QTest::newRow("a short user and password, in a proxy's address") << QStringList{"us", "pw"}
            << "socks5h://us:pw@127.0.0.1:1: connection refused" << "socks5h://***:***@127.0.0.1:1: connection refused";
        QTest::newRow("a short user inside a city's name") << QStringList{"ania"}
            << "Kania, ania@proxy, Łania" << "Kania, ***@proxy, Łania";
        QTest::newRow("a short secret at both ends") << QStringList{"ania"} << "ania ania" << "*** ***";
        QTest::newRow("the key inside a word still goes") << QStringList{k}
            << "Konin" + k + "x" << "Konin***x";
        // 8 bytes is long enough to go wherever it is; 7 is a word's
        QTest::newRow("an 8-byte secret inside a word goes") << QStringList{"tajne987"}
            << "xtajne987y, tajne987" << "x***y, ***";
        QTest::newRow("a 7-byte secret inside a word stays") << QStringList{"tajne98"}
            << "xtajne98y, tajne98" << "xtajne98y, ***";
        // two long ones, one inside the other: no tail of the longer is left, in either order
        QTest::newRow("a long password inside a longer user name, the shorter first")
            << QStringList{"tajne987", "ula7tajne987"} << "ula7tajne987@proxy" << "***@proxy";
        QTest::newRow("a long password inside a longer user name, the longer first")
            << QStringList{"ula7tajne987", "tajne987"} << "ula7tajne987@proxy" << "***@proxy";
        QTest::newRow("two secrets that share their ends go as one")
            << QStringList{"kowalski99", "99tajne987"} << "<kowalski99tajne987>" << "<***>";
        // clang-format on
    }
    void secrets() {
        QFETCH(QStringList, kept);
        QFETCH(QString, text);
        QFETCH(QString, line);
        forget_secrets();
        for (const QString& secret : kept)
            keep_secret(secret.toStdString());
        QCOMPARE(QString::fromStdString(without_secrets(text.toStdString())), line);
        forget_secrets();
        QCOMPARE(QString::fromStdString(without_secrets(text.toStdString())), text);
    }

    // A failure line and a quoted text, with the key kept: the key goes before anything is cut,
    // so that no part of it shows; control characters go; the limits hold to the character.
    void failure_lines_data() {
        // clang-format off
        QTest::addColumn<bool>("quote"); // quoted() rather than failure_line()
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("line");
        const QByteArray k = QByteArray::fromStdString(key);
        const QByteArray x190(190, 'x'), x995(995, 'x'), x1000(1000, 'x');
        QTest::newRow("a long typed city ending in the key, quoted") << true
            << x190 + k << x190 + "***";
        QTest::newRow("a long line ending in the key") << false
            << x995 + k << "pogoda: " + x995 + "***\n";
        QTest::newRow("the key across the cut of a quote") << true
            << QByteArray(180, 'x') + k + k << QByteArray(180, 'x') + "******";
        QTest::newRow("1000 characters are not cut") << false
            << x1000 << "pogoda: " + x1000 + "\n";
        QTest::newRow("1001 are cut at 1000") << false
            << x1000 + "y" << "pogoda: " + x1000 + "...\n";
        QTest::newRow("1000 Polish letters are not cut") << false
            << QString(1000, u'ł').toUtf8() << "pogoda: " + QString(1000, u'ł').toUtf8() + "\n";
        QTest::newRow("200 quoted are not cut") << true << QByteArray(200, 'x') << QByteArray(200, 'x');
        QTest::newRow("201 quoted are cut at 200") << true
            << QByteArray(201, 'x') << QByteArray(200, 'x') + "...";
        QTest::newRow("0x1F, the last C0 control, becomes a space") << false
            << QByteArray("a\x1f" "b") << QByteArray("pogoda: a b\n");
        QTest::newRow("0x1F quoted") << true << QByteArray("a\x1f" "b") << QByteArray("a b");
        QTest::newRow("NUL becomes a space") << false << QByteArray("a\0b", 3) << QByteArray("pogoda: a b\n");
        QTest::newRow("a space and a tilde stay") << false << QByteArray("a ~b") << QByteArray("pogoda: a ~b\n");
        // clang-format on
    }
    void failure_lines() {
        QFETCH(bool, quote);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, line);
        forget_secrets();
        keep_secret(key);
        const std::string t = text.toStdString();
        const QByteArray got =
            quote ? QByteArray::fromStdString(quoted(t)) : written([&] { failure_line(t); });
        forget_secrets();
        QCOMPARE(got, line);
    }

    // Qt warns in four lines where the character type is not UTF-8, after it sets the locale
    // from the environment again: set_up_process leaves a UTF-8 one there first, and keeps a
    // locale that has one as it is. Each row runs in a child, in the environment given alone.
    void utf8_characters_whatever_the_locale_data() {
        // clang-format off
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("ctype"); // the character type's locale after Qt's setlocale
        QTest::newRow("an empty environment") << QStringList{} << "C.UTF-8";
        QTest::newRow("LANG=C") << QStringList{"LANG=C"} << "C.UTF-8";
        QTest::newRow("LC_ALL=POSIX over LANG=C.UTF-8")
            << QStringList{"LC_ALL=POSIX", "LANG=C.UTF-8"} << "C.UTF-8";
        QTest::newRow("LC_CTYPE=C over LANG=C.UTF-8")
            << QStringList{"LANG=C.UTF-8", "LC_CTYPE=C"} << "C.UTF-8";
        QTest::newRow("LANG of a locale not installed")
            << QStringList{"LANG=xx_YY.UTF-8"} << "C.UTF-8";
        QTest::newRow("LANG=C.UTF-8: kept") << QStringList{"LANG=C.UTF-8"} << "C.UTF-8";
        QTest::newRow("LC_ALL=C.utf8: kept") << QStringList{"LC_ALL=C.utf8"} << "C.utf8";
        // clang-format on
    }
    void utf8_characters_whatever_the_locale() {
        QFETCH(QStringList, environment);
        QFETCH(QString, ctype);
        int p[2];
        QCOMPARE(pipe(p), 0);
        const pid_t pid = fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            close(p[0]);
            clearenv();
            for (const QString& v : environment)
                putenv(strdup(v.toUtf8().constData()));
            setlocale(LC_ALL, "C");
            set_up_process();
            setlocale(LC_ALL, ""); // as QCoreApplication does
            const std::string got =
                std::string(setlocale(LC_CTYPE, nullptr)) + " " + nl_langinfo(CODESET);
            _exit(write(p[1], got.data(), got.size()) == ssize_t(got.size()) ? 0 : 1);
        }
        close(p[1]);
        const int status = wait_for(pid);
        const QByteArray got = read_all(p[0]);
        close(p[0]);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QCOMPARE(QString::fromUtf8(got), ctype + " UTF-8");
    }
};

QTEST_GUILESS_MAIN(TestTerminal)
#include "test_terminal.moc"
