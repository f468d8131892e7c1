// pogoda.ini: what is accepted, and what a bad file says (never the key).
#include "service/settings.h"
#include "service/terminal.h"
#include "support.h"

#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <fstream>
#include <functional>

using namespace pogoda;

namespace {
const std::string key = "0123456789abcdef0123456789abcdef";

// How one load or parse ended. It runs in a child process, so that one that blocks (a FIFO
// opened for reading) or crashes (a stack overflow) fails its own row within seconds and the
// rows after it still run.
struct Outcome {
    QString broke; // the child hung or died: nothing to judge
    bool accepted = false;
    QString message; // the refusal's what()
    QString base_url, api_key;
    long timeout_s = 0;
    QString terminal; // what it wrote to stderr
};

Outcome broken(const QString& why) {
    Outcome o;
    o.broke = why;
    return o;
}

Outcome bounded(const std::function<Settings()>& load) {
    int fds[2];
    if (pipe(fds) != 0) return broken("no pipe");
    const pid_t pid = fork();
    if (pid < 0) return broken("no fork");
    if (pid == 0) {
        // without QtTest's crash handler, which would print a stack trace for each crash
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
            signal(sig, SIG_DFL);
        close(fds[0]);
        FILE* err = std::tmpfile();
        if (err) dup2(fileno(err), STDERR_FILENO);
        std::string out;
        try {
            const Settings s = load();
            out = "accepted\n" + s.base_url + "\n" + s.api_key + "\n" + std::to_string(s.timeout_s);
        } catch (const std::exception& e) {
            out = std::string("refused\n") + e.what();
        }
        out += '\0';
        char buf[4096];
        ssize_t got;
        for (off_t at = 0; err && (got = pread(fileno(err), buf, sizeof buf, at)) > 0; at += got)
            out.append(buf, got);
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    bool ended = false;
    while (!ended && clock.elapsed() < 5000) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(5000 - clock.elapsed())) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0)
            got.append(buf, n);
        else if (n == 0 || errno != EINTR)
            ended = true;
    }
    close(fds[0]);
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!ended) return broken("did not end within 5 s");
    if (WIFSIGNALED(status))
        return broken(QString("died of signal %1 (%2)")
                          .arg(WTERMSIG(status))
                          .arg(strsignal(WTERMSIG(status))));

    Outcome o;
    if (const qsizetype end = got.indexOf('\0'); end >= 0) {
        o.terminal = QString::fromUtf8(got.mid(end + 1));
        got.truncate(end);
    }
    const qsizetype nl = got.indexOf('\n');
    const QByteArray head = got.left(nl), rest = got.mid(nl + 1);
    if (head == "refused") {
        o.message = QString::fromUtf8(rest);
    } else if (head == "accepted") {
        const QList<QByteArray> f = rest.split('\n');
        o.accepted = true;
        o.base_url = QString::fromUtf8(f.value(0));
        o.api_key = QString::fromUtf8(f.value(1));
        o.timeout_s = f.value(2).toLong();
    } else {
        o.broke = "ended without an answer";
    }
    return o;
}

// What a refusal must be: one line naming the file and saying what is wrong, never the key.
void check_refusal(const Outcome& o, const QString& file, const QString& says) {
    QVERIFY2(o.broke.isEmpty(), qPrintable(o.broke));
    QVERIFY2(!o.accepted, qPrintable("accepted, base_url " + o.base_url.left(100)));
    QVERIFY2(o.message.contains(file), qPrintable(o.message));
    QVERIFY2(o.message.contains(says), qPrintable(o.message));
    QVERIFY2(!o.message.contains('\n'), qPrintable(o.message));
    QVERIFY2(!o.message.contains("0123456789abcdef"), qPrintable(o.message));
}

std::string ini_with_key() {
    return "[service]\napi_key = " + key + "\n";
}

// A settings file of exactly `size` bytes: the key, then one comment line that fills it up.
std::string ini_of_size(std::size_t size) {
    std::string text = ini_with_key();
    text += ";" + std::string(size - text.size() - 2, 'x') + "\n";
    return text;
}

void write_file(const QString& path, const std::string& text) {
    std::ofstream(path.toStdString(), std::ios::binary) << text;
}

// Makes the thing named pogoda.ini (the path given) in a fresh folder.
using MakeFile = std::function<void(const QString& path)>;

MakeFile link_to(const QString& target) {
    return [target](const QString& path) { QFile::link(target, path); };
}

} // namespace

Q_DECLARE_METATYPE(MakeFile)

class TestSettings : public QObject {
    Q_OBJECT

    // load_settings() in a folder of its own, holding what `make` puts there as pogoda.ini.
    Outcome load_in_fresh_folder(const MakeFile& make) {
        QTemporaryDir home, cwd;
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
        make(cwd.path() + "/pogoda.ini");
        const QString old = QDir::currentPath();
        QDir::setCurrent(cwd.path());
        const Outcome o = bounded(load_settings);
        QDir::setCurrent(old);
        return o;
    }

  private slots:
    void initTestCase() { QCoreApplication::setApplicationName("pogoda"); }

    void good_data() {
        // clang-format off
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("base_url");
        QTest::addColumn<long>("timeout");
        const QString k = QString::fromStdString(key);
        const QString with_key = "\napi_key = " + k + "\n";
        QTest::newRow("key only, defaults") << "[service]\napi_key = " + k + "\n"
                                            << "https://api.openweathermap.org" << 10L;
        QTest::newRow("all three") << "[service]\nbase_url=http://127.0.0.1:8080\napi_key=" + k +
                                          "\ntimeout_s=3\n"
                                   << "http://127.0.0.1:8080" << 3L;
        QTest::newRow("trailing slash dropped")
            << "[service]\nbase_url = https://example.org/\napi_key = " + k << "https://example.org"
            << 10L;
        QTest::newRow("white space and CRLF trimmed")
            << "[service]\r\n  api_key =\t " + k + "  \r\n"
            << "https://api.openweathermap.org" << 10L;
        QTest::newRow("comments and a BOM")
            << "\xEF\xBB\xBF; my settings\n# note\n[service]\n; the key\napi_key = " + k
            << "https://api.openweathermap.org" << 10L;
        QTest::newRow("IPv6 host with port")
            << "[service]\nbase_url = http://[::1]:9000\napi_key = " + k << "http://[::1]:9000"
            << 10L;
        QTest::newRow("IPv4 host over http")
            << "[service]\nbase_url = http://192.168.1.10" + with_key << "http://192.168.1.10"
            << 10L;
        QTest::newRow("IPv4 host over https with a slash")
            << "[service]\nbase_url = https://10.0.0.1/" + with_key << "https://10.0.0.1" << 10L;
        QTest::newRow("name with a final dot")
            << "[service]\nbase_url = https://api.openweathermap.org." + with_key
            << "https://api.openweathermap.org." << 10L;
        QTest::newRow("port 65535") << "[service]\nbase_url = http://example.org:65535" + with_key
                                    << "http://example.org:65535" << 10L;
        QTest::newRow("port 1") << "[service]\nbase_url = http://example.org:1" + with_key
                                << "http://example.org:1" << 10L;
        QTest::newRow("timeout 3600") << "[service]\ntimeout_s = 3600" + with_key
                                      << "https://api.openweathermap.org" << 3600L;
        QTest::newRow("timeout 1") << "[service]\ntimeout_s = 1" + with_key
                                   << "https://api.openweathermap.org" << 1L;
        QTest::newRow("hyphens and digits inside labels")
            << "[service]\nbase_url = http://my-host-2.a1.example" + with_key
            << "http://my-host-2.a1.example" << 10L;
        QTest::newRow("single-label name") << "[service]\nbase_url = http://localhost:8080" +
                                                  with_key
                                           << "http://localhost:8080" << 10L;
        QTest::newRow("international name in its xn-- form")
            << "[service]\nbase_url = https://xn--w-uga1v8h.pl" + with_key
            << "https://xn--w-uga1v8h.pl" << 10L;
        QTest::newRow("label of 63 characters")
            << "[service]\nbase_url = http://" + QString(63, 'a') + ".pl" + with_key
            << "http://" + QString(63, 'a') + ".pl" << 10L;
        // stored as libcurl reads it, so that every request asks exactly the host checked here
        QTest::newRow("upper-case scheme stored lower case")
            << "[service]\nbase_url = HTTPS://Example.ORG" + with_key << "https://Example.ORG"
            << 10L;
        QTest::newRow("short IPv4 form stored in full")
            << "[service]\nbase_url = http://127.1:8080" + with_key << "http://127.0.0.1:8080"
            << 10L;
        // a comment after white space is taken off, as many INI readers do
        QTest::newRow("comment after the key") << "[service]\napi_key = " + k + " ; my key"
                                               << "https://api.openweathermap.org" << 10L;
        QTest::newRow("# comment after the key, after a tab")
            << "[service]\napi_key = " + k + "\t# my key" << "https://api.openweathermap.org"
            << 10L;
        QTest::newRow("comment after the section") << "[service] ; note" + with_key
                                                   << "https://api.openweathermap.org" << 10L;
        QTest::newRow("comments after the base and the timeout")
            << "[service]\nbase_url = http://127.0.0.1:8080 # the stand-in\ntimeout_s = 5 ; s" +
                   with_key
            << "http://127.0.0.1:8080" << 5L;
        // clang-format on
    }
    void good() {
        QFETCH(QString, ini);
        QFETCH(QString, base_url);
        QFETCH(long, timeout);
        const Outcome o = bounded([&] { return parse_settings(ini.toStdString(), "pogoda.ini"); });
        QVERIFY2(o.broke.isEmpty(), qPrintable(o.broke));
        QVERIFY2(o.accepted, qPrintable(o.message));
        QCOMPARE(o.base_url, base_url);
        QCOMPARE(o.api_key, QString::fromStdString(key));
        QCOMPARE(o.timeout_s, timeout);
    }

    void bad_data() {
        // clang-format off
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("names");
        QTest::addColumn<QString>("says");
        const QString k = QString::fromStdString(key);
        const QString with_key = "\napi_key = " + k + "\n";
        const QString host_rule = "letters, digits and hyphens";
        QTest::newRow("empty file") << "" << "api_key" << "is not set";
        QTest::newRow("key outside [service]") << "api_key = " + k << "api_key"
                                               << "stands before any section";
        QTest::newRow("key too short") << "[service]\napi_key = 0123456789abcdef" << "api_key"
                                       << "32 lowercase hexadecimal";
        QTest::newRow("key too long") << "[service]\napi_key = " + k + "0" << "api_key"
                                      << "32 lowercase hexadecimal";
        QTest::newRow("key upper case") << "[service]\napi_key = " + k.toUpper() << "api_key"
                                        << "32 lowercase hexadecimal";
        QTest::newRow("key with a letter after f")
            << "[service]\napi_key = 0123456789abcdef0123456789abcdeg" << "api_key"
            << "32 lowercase hexadecimal";
        QTest::newRow("key with a space inside")
            << "[service]\napi_key = 0123456789abcdef 123456789abcdef" << "api_key"
            << "32 lowercase hexadecimal";
        // every base_url line ends saying what one must be: these name what is wrong
        const QString not_http = "does not start with http:// or https://";
        QTest::newRow("ftp base") << "[service]\nbase_url = ftp://example.org\napi_key = " + k
                                  << "base_url" << not_http;
        QTest::newRow("base without a scheme")
            << "[service]\nbase_url = example.org" + with_key << "base_url" << not_http;
        QTest::newRow("base of a scheme libcurl does not know")
            << "[service]\nbase_url = foo://example.org" + with_key << "base_url" << not_http;
        QTest::newRow("base without slashes after the scheme")
            << "[service]\nbase_url = http:example.org" + with_key << "base_url" << not_http;
        QTest::newRow("file:// base, refused in libcurl's words")
            << "[service]\nbase_url = file://a/b" + with_key << "base_url"
            << "is not an address (bad file:// URL)";
        QTest::newRow("base with a path")
            << "[service]\nbase_url = https://example.org/data\napi_key = " + k << "base_url"
            << "path";
        QTest::newRow("base ending in two slashes")
            << "[service]\nbase_url = https://example.org//" + with_key << "base_url" << "path";
        QTest::newRow("base without host") << "[service]\nbase_url = https://\napi_key = " + k
                                           << "base_url" << "no host";
        QTest::newRow("base with a query") << "[service]\nbase_url = http://a?x=1\napi_key = " + k
                                           << "base_url" << "query";
        QTest::newRow("base with an empty query")
            << "[service]\nbase_url = http://a?" + with_key << "base_url" << "query";
        QTest::newRow("base with an empty query after the slash")
            << "[service]\nbase_url = http://a:8080/?" + with_key << "base_url" << "query";
        QTest::newRow("base with the key in its query")
            << "[service]\nbase_url = https://example.org/?appid=" + k + with_key << "base_url"
            << "query";
        QTest::newRow("base with a fragment")
            << "[service]\nbase_url = http://a#top" + with_key << "base_url" << "fragment";
        QTest::newRow("base with an empty fragment")
            << "[service]\nbase_url = http://a#" + with_key << "base_url" << "fragment";
        QTest::newRow("base with user and password")
            << "[service]\nbase_url = http://ala:kot@example.org" + with_key << "base_url"
            << "user name or password";
        QTest::newRow("base with the key as user name")
            << "[service]\nbase_url = https://" + k + "@example.org" + with_key << "base_url"
            << "user name or password";
        QTest::newRow("base with an empty user name")
            << "[service]\nbase_url = http://@example.org" + with_key << "base_url"
            << "user name or password";
        QTest::newRow("host ..") << "[service]\nbase_url = http://.." + with_key << "base_url"
                                 << "empty label";
        QTest::newRow("host -") << "[service]\nbase_url = http://-" + with_key << "base_url"
                                << "hyphen";
        QTest::newRow("host [:::::]") << "[service]\nbase_url = http://[:::::]" + with_key
                                      << "base_url" << "IPv6";
        QTest::newRow("host [1::2::3]") << "[service]\nbase_url = http://[1::2::3]:80" + with_key
                                        << "base_url" << "IPv6";
        QTest::newRow("IPv6 host with a zone")
            << "[service]\nbase_url = http://[fe80::1%25eth0]" + with_key << "base_url" << "zone";
        QTest::newRow("label starting with a hyphen")
            << "[service]\nbase_url = http://-api.example.org" + with_key << "base_url"
            << "hyphen";
        QTest::newRow("label ending with a hyphen")
            << "[service]\nbase_url = http://api.example-.org" + with_key << "base_url"
            << "hyphen";
        QTest::newRow("empty label in a..b") << "[service]\nbase_url = http://a..b" + with_key
                                             << "base_url" << "empty label";
        QTest::newRow("name starting with a dot")
            << "[service]\nbase_url = http://.example.org" + with_key << "base_url"
            << "empty label";
        QTest::newRow("name of two final dots")
            << "[service]\nbase_url = http://example.org.." + with_key << "base_url"
            << "empty label";
        QTest::newRow("underscore in a name")
            << "[service]\nbase_url = http://my_host.example" + with_key << "base_url"
            << host_rule;
        QTest::newRow("space in a name") << "[service]\nbase_url = http://my host" + with_key
                                         << "base_url" << host_rule;
        QTest::newRow("space in the path") << "[service]\nbase_url = http://a/ b" + with_key
                                           << "base_url" << "path";
        QTest::newRow("tab in a name") << "[service]\nbase_url = http://my\thost" + with_key
                                       << "base_url" << "control character";
        QTest::newRow("encoded slash in a name")
            << "[service]\nbase_url = http://a%2fb" + with_key << "base_url" << host_rule;
        QTest::newRow("label of 64 characters")
            << "[service]\nbase_url = http://" + QString(64, 'a') + ".pl" + with_key << "base_url"
            << "longer than 63";
        QTest::newRow("name of 254 characters")
            << "[service]\nbase_url = http://" + (QString(62, 'a') + ".").repeated(4) + "pl" +
                   with_key
            << "base_url" << "longer than 253";
        QTest::newRow("host of 30,000 characters")
            << "[service]\nbase_url = https://" + QString(30000, 'a') + with_key << "base_url"
            << "longer than 253";
        QTest::newRow("numeric name that is no IPv4 address")
            << "[service]\nbase_url = http://999.1.1.1" + with_key << "base_url" << "IPv4";
        QTest::newRow("five numbers") << "[service]\nbase_url = http://1.2.3.4.5" + with_key
                                      << "base_url" << "IPv4";
        QTest::newRow("port 0") << "[service]\nbase_url = http://example.org:0" + with_key
                                << "base_url" << "from 1 to 65535";
        QTest::newRow("port 65536") << "[service]\nbase_url = http://example.org:65536" + with_key
                                    << "base_url" << "from 1 to 65535";
        QTest::newRow("port 99999") << "[service]\nbase_url = http://example.org:99999" + with_key
                                    << "base_url" << "from 1 to 65535";
        QTest::newRow("port 0 after IPv6") << "[service]\nbase_url = http://[::1]:0" + with_key
                                           << "base_url" << "from 1 to 65535";
        QTest::newRow("port that is a word")
            << "[service]\nbase_url = http://example.org:http" + with_key << "base_url"
            << "from 1 to 65535";
        QTest::newRow("NUL inside the base")
            << "[service]\nbase_url = http://example.org" + QString(QChar(0)) + "x" + with_key
            << "base_url" << "NUL";
        QTest::newRow("timeout zero") << "[service]\ntimeout_s = 0\napi_key = " + k << "timeout_s"
                                      << "from 1 to 3600";
        QTest::newRow("timeout 3601") << "[service]\ntimeout_s = 3601\napi_key = " + k
                                      << "timeout_s" << "from 1 to 3600";
        QTest::newRow("timeout fraction") << "[service]\ntimeout_s = 2.5\napi_key = " + k
                                          << "timeout_s" << "from 1 to 3600";
        QTest::newRow("timeout word") << "[service]\ntimeout_s = ten\napi_key = " + k
                                      << "timeout_s" << "from 1 to 3600";
        QTest::newRow("line without =") << "[service]\napi_key " + k << "line 2" << "not a setting";
        QTest::newRow("broken section") << "[service\napi_key = " + k << "line 1"
                                        << "not a [section]";
        QTest::newRow("[Service]") << "[Service]" + with_key << "[Service]"
                                   << "is not [service]: names are lower case";
        QTest::newRow("[SERVICE] after [service]")
            << "[service]" + with_key + "[SERVICE]" + with_key << "[SERVICE]"
            << "is not [service]: names are lower case";
        QTest::newRow("API_KEY") << "[service]\nAPI_KEY = " + k << "API_KEY"
                                 << "is not api_key: names are lower case";
        QTest::newRow("Timeout_s") << "[service]\nTimeout_s = 5" + with_key << "Timeout_s"
                                   << "is not timeout_s: names are lower case";
        // without white space before it, the mark is part of the value
        QTest::newRow("comment straight after the key")
            << "[service]\napi_key = " + k + ";mine" << "api_key" << "32 lowercase hexadecimal";
        QTest::newRow("text after the section") << "[service] x" + with_key << "line 1"
                                                << "not a [section]";
        // clang-format on
    }
    void bad() {
        QFETCH(QString, ini);
        QFETCH(QString, names);
        QFETCH(QString, says);
        const QString file = "/home/ala/.config/pogoda/pogoda.ini";
        const Outcome o =
            bounded([&] { return parse_settings(ini.toStdString(), file.toStdString()); });
        check_refusal(o, file, says);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(o.message.contains(names), qPrintable(o.message));
    }

    // A name or a section the reader does not know, or a name given twice, is refused, the
    // line saying where; a typo is never taken in silence.
    void typo_data() {
        // clang-format off
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("line");
        const QString k = QString::fromStdString(key);
        const QString known = " (known: api_key, base_url, timeout_s)";
        QTest::newRow("timeout") << "[service]\napi_key = " + k + "\ntimeout = 3"
            << "cannot use pogoda.ini: line 3: unknown setting timeout" + known;
        QTest::newRow("timeut_s, after comments")
            << "; mine\n[service]\napi_key = " + k + "\ntimeut_s = 3"
            << "cannot use pogoda.ini: line 4: unknown setting timeut_s" + known;
        QTest::newRow("a name of two words")
            << "[service]\napi key = " + k
            << "cannot use pogoda.ini: line 2: unknown setting api key" + known;
        QTest::newRow("a whole line of junk before =, cut")
            << "[service]\n" + QString(100, 'x') + " = 1\napi_key = " + k
            << "cannot use pogoda.ini: line 2: unknown setting " + QString(40, 'x') + "..." + known;
        QTest::newRow("a value without a name") << "[service]\n= 3\napi_key = " + k
            << "cannot use pogoda.ini: line 2: not a setting (name = value)";
        QTest::newRow("[servce] before the settings")
            << "[servce]\napi_key = " + k + "\n[service]\napi_key = " + k
            << "cannot use pogoda.ini: line 1: unknown section [servce]; the settings go under [service]";
        QTest::newRow("[other] after the settings")
            << "[service]\napi_key = " + k + "\n\n[other]\nx = 1"
            << "cannot use pogoda.ini: line 4: unknown section [other]; the settings go under [service]";
        QTest::newRow("a setting before any section")
            << "timeout_s = 3\n[service]\napi_key = " + k
            << "cannot use pogoda.ini: line 1: timeout_s stands before any section; put [service] above it";
        QTest::newRow("timeout_s twice")
            << "[service]\ntimeout_s = 3\napi_key = " + k + "\ntimeout_s = 5"
            << "cannot use pogoda.ini: line 4: timeout_s is set twice (first on line 2)";
        QTest::newRow("api_key twice, under two [service] headers")
            << "[service]\napi_key = " + k + "\n[service]\napi_key = " + k
            << "cannot use pogoda.ini: line 4: api_key is set twice (first on line 2)";
        QTest::newRow("Timeout_s") << "[service]\nTimeout_s = 5\napi_key = " + k
            << "cannot use pogoda.ini: line 2: Timeout_s is not timeout_s: names are lower case";
        QTest::newRow("BASE_URL") << "[service]\napi_key = " + k + "\r\nBASE_URL = http://a"
            << "cannot use pogoda.ini: line 3: BASE_URL is not base_url: names are lower case";
        QTest::newRow("[Service]") << "[Service]\napi_key = " + k
            << "cannot use pogoda.ini: line 1: [Service] is not [service]: names are lower case";
        // the lines of a bad value say where it is too
        QTest::newRow("a bad timeout on line 3") << "[service]\napi_key = " + k + "\ntimeout_s = 0"
            << "cannot use pogoda.ini: line 3: timeout_s must be a whole number of seconds from 1 to 3600";
        // clang-format on
    }
    void typo() {
        QFETCH(QString, ini);
        QFETCH(QString, line);
        const Outcome o = bounded([&] { return parse_settings(ini.toStdString(), "pogoda.ini"); });
        QVERIFY2(o.broke.isEmpty(), qPrintable(o.broke));
        QVERIFY2(!o.accepted, "accepted");
        QCOMPARE(o.message, line);
    }

    // The file's defaults are those of settings made in code.
    void defaults_are_those_of_settings_made_in_code() {
        const Settings read = parse_settings(ini_with_key(), "pogoda.ini"), made;
        QCOMPARE(read.base_url, made.base_url);
        QCOMPARE(read.host, made.host);
        QCOMPARE(read.timeout_s, made.timeout_s);
    }

    // Once read, the key is handed to the line writer: no line shows it from then on, not even
    // the refusal of a later line that quotes it.
    void the_key_read_is_kept_from_every_line() {
        forget_secrets();
        parse_settings(ini_with_key(), "pogoda.ini");
        QCOMPARE(without_secrets("key " + key + "."), std::string("key ***."));
        forget_secrets();
        const QString named =
            support::failure([] { parse_settings(ini_with_key() + key + " = 1", "f"); });
        QCOMPARE(without_secrets(named.toStdString()),
                 std::string("cannot use f: line 3: unknown setting *** (known: api_key, "
                             "base_url, timeout_s)"));
        forget_secrets();
    }

    // libcurl 7.88 gives an international name in its xn-- form only where the locale's
    // character set is UTF-8; the name is checked in that form, and refused where there is none.
    void international_name_data() {
        // clang-format off
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("in a UTF-8 locale: accepted, as written") << "C.UTF-8" << true;
        QTest::newRow("in the C locale: refused") << "C" << false;
        // clang-format on
    }
    void international_name() {
        QFETCH(QString, locale);
        QFETCH(bool, accepted);
        const std::string ini = "[service]\nbase_url = https://żółw.pl/\n" + ini_with_key();
        const Outcome o = bounded([&] {
            if (!std::setlocale(LC_ALL, locale.toUtf8().constData()))
                throw std::runtime_error("no locale " + locale.toStdString());
            return parse_settings(ini, "pogoda.ini");
        });
        if (accepted) {
            QVERIFY2(o.accepted, qPrintable(o.broke + o.message));
            QCOMPARE(o.base_url, "https://żółw.pl");
        } else {
            check_refusal(o, "pogoda.ini", "xn--");
            QVERIFY2(o.message.contains("base_url"), qPrintable(o.message));
        }
    }

    // What is named pogoda.ini in the working directory, and why it cannot be used.
    void refused_file_data() {
        // clang-format off
        QTest::addColumn<MakeFile>("make");
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("skip"); // why the row cannot run here, if it cannot
        QTest::newRow("FIFO") << MakeFile([](const QString& p) {
            QVERIFY(mkfifo(p.toLocal8Bit().constData(), 0600) == 0);
        }) << "is a FIFO, not a regular file" << "";
        QTest::newRow("link to /dev/zero")
            << link_to("/dev/zero") << "is a link to a character device, not a regular file" << "";
        QTest::newRow("link to /dev/urandom")
            << link_to("/dev/urandom") << "is a link to a character device, not a regular file"
            << "";
        QTest::newRow("file of 64 KiB + 1") << MakeFile([](const QString& p) {
            write_file(p, ini_of_size(65537));
        }) << "is larger than 64 KiB" << "";
        QTest::newRow("file of 1 MiB") << MakeFile([](const QString& p) {
            write_file(p, ini_of_size(1 << 20));
        }) << "is larger than 64 KiB" << "";
        // a regular file whose size says 0, as /proc gives it, holding megabytes
        QTest::newRow("link to /proc/kallsyms, of size 0 and megabytes long")
            << link_to("/proc/kallsyms") << "is larger than 64 KiB"
            << (QFile("/proc/kallsyms").open(QIODevice::ReadOnly) ? "" : "no /proc/kallsyms");
        QTest::newRow("folder") << MakeFile([](const QString& p) { QDir().mkdir(p); })
                                << "is a directory, not a regular file" << "";
        QTest::newRow("link to a folder") << link_to(QDir::tempPath())
                                          << "is a link to a directory, not a regular file" << "";
        QTest::newRow("link to nothing")
            << link_to("/nonexistent/pogoda.ini") << "is a link to nothing" << "";
        QTest::newRow("file nobody may read") << MakeFile([](const QString& p) {
            write_file(p, ini_with_key());
            chmod(p.toLocal8Bit().constData(), 0);
        }) << "permission denied" << (geteuid() == 0 ? "root may read any file" : "");
        QTest::newRow("file with a 30,000-character host") << MakeFile([](const QString& p) {
            write_file(p, ini_with_key() + "base_url = https://" + std::string(30000, 'a') + "\n");
        }) << "longer than 253" << "";
        // clang-format on
    }
    void refused_file() {
        QFETCH(MakeFile, make);
        QFETCH(QString, says);
        QFETCH(QString, skip);
        if (!skip.isEmpty()) QSKIP(qPrintable(skip));
        check_refusal(load_in_fresh_folder(make), "pogoda.ini", says);
    }

    void accepted_file_data() {
        // clang-format off
        QTest::addColumn<MakeFile>("make");
        QTest::newRow("file of 64 KiB") << MakeFile([](const QString& p) {
            write_file(p, ini_of_size(65536));
        });
        QTest::newRow("link to a regular file") << MakeFile([](const QString& p) {
            write_file(p + ".real", ini_with_key());
            QFile::link(p + ".real", p);
        });
        // clang-format on
    }
    void accepted_file() {
        QFETCH(MakeFile, make);
        const Outcome o = load_in_fresh_folder(make);
        QVERIFY2(o.broke.isEmpty(), qPrintable(o.broke));
        QVERIFY2(o.accepted, qPrintable(o.message));
        QCOMPARE(o.api_key, QString::fromStdString(key));
    }

    // The configuration folder from XDG_CONFIG_HOME and HOME, as the environment has them ("-":
    // unset); the file there is named when it is missing. FOLDER stands for a scratch folder.
    void where_the_file_is_looked_for_data() {
        // clang-format off
        QTest::addColumn<QString>("xdg_config_home");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("says");
        const QString none = "no configuration folder is known";
        QTest::newRow("XDG_CONFIG_HOME absolute")
            << "FOLDER/cfg" << "FOLDER/home" << "FOLDER/cfg/pogoda/pogoda.ini";
        QTest::newRow("XDG_CONFIG_HOME relative: ignored, HOME's .config")
            << "rel/cfg" << "FOLDER/home" << "FOLDER/home/.config/pogoda/pogoda.ini";
        QTest::newRow("XDG_CONFIG_HOME empty: HOME's .config")
            << "" << "FOLDER/home" << "FOLDER/home/.config/pogoda/pogoda.ini";
        QTest::newRow("XDG_CONFIG_HOME unset: HOME's .config")
            << "-" << "FOLDER/home" << "FOLDER/home/.config/pogoda/pogoda.ini";
        QTest::newRow("HOME unset, XDG_CONFIG_HOME absolute")
            << "FOLDER/cfg" << "-" << "FOLDER/cfg/pogoda/pogoda.ini";
        QTest::newRow("HOME unset, XDG_CONFIG_HOME unset") << "-" << "-" << none;
        QTest::newRow("HOME unset, XDG_CONFIG_HOME relative") << "rel/cfg" << "-" << none;
        QTest::newRow("HOME empty") << "-" << "" << none;
        QTest::newRow("HOME relative") << "-" << "home" << none;
        QTest::newRow("HOME the root folder") << "-" << "/" << "/.config/pogoda/pogoda.ini";
        // clang-format on
    }
    void where_the_file_is_looked_for() {
        QFETCH(QString, xdg_config_home);
        QFETCH(QString, home);
        QFETCH(QString, says);
        QTemporaryDir cwd;
        const QString folder = cwd.path();
        // a file where a relative value would lead, which must not be read
        QDir().mkpath(folder + "/rel/cfg/pogoda");
        write_file(folder + "/rel/cfg/pogoda/pogoda.ini", ini_with_key());
        QDir().mkpath(folder + "/home");
        const QString old = QDir::currentPath();
        QDir::setCurrent(folder);
        const Outcome o = bounded([&] {
            const std::pair<const char*, QString> vars[] = {{"XDG_CONFIG_HOME", xdg_config_home},
                                                            {"HOME", home}};
            for (const auto& [name, value] : vars) {
                if (value == "-")
                    unsetenv(name);
                else
                    setenv(name, QString(value).replace("FOLDER", folder).toUtf8().constData(), 1);
            }
            return load_settings();
        });
        QDir::setCurrent(old);
        check_refusal(o, QString(says).replace("FOLDER", folder), "no settings: ");
        QVERIFY2(!o.message.contains("//"), qPrintable(o.message));
        if (says.endsWith(".ini"))
            QVERIFY2(o.message.contains("create "), qPrintable(o.message));
        else
            QVERIFY2(o.message.contains("create pogoda.ini in the working directory"),
                     qPrintable(o.message));
    }

    // A file that others may read is used, with one line on the terminal saying how to make it
    // the user's alone.
    void a_file_others_may_read_data() {
        // clang-format off
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("who"); // who the line says can read it; "": no line
        QTest::newRow("644, anyone may read") << 0644 << "its group and others";
        QTest::newRow("640, the group may read") << 0640 << "its group";
        QTest::newRow("604, others may read") << 0604 << "others";
        QTest::newRow("620, the group may only write") << 0620 << "";
        QTest::newRow("600") << 0600 << "";
        QTest::newRow("400") << 0400 << "";
        // clang-format on
    }
    void a_file_others_may_read() {
        QFETCH(int, mode);
        QFETCH(QString, who);
        for (const bool linked : {false, true}) {
            const Outcome o = load_in_fresh_folder([&](const QString& p) {
                const QString file = linked ? p + ".real" : p;
                write_file(file, ini_with_key());
                chmod(file.toLocal8Bit().constData(), mode);
                if (linked) QFile::link(file, p);
            });
            QVERIFY2(o.broke.isEmpty(), qPrintable(o.broke));
            QVERIFY2(o.accepted, qPrintable(o.message));
            const QString line = "pogoda: " + who +
                                 " can read pogoda.ini, which holds the access key; make it yours "
                                 "alone: chmod 600 pogoda.ini\n";
            QCOMPARE(o.terminal, who.isEmpty() ? QString() : line);
        }
    }

    // A bad file says what is wrong in one line, the error alone, however readable it is.
    void a_bad_file_others_may_read() {
        for (const int mode : {0644, 0600}) {
            const Outcome o = load_in_fresh_folder([&](const QString& p) {
                write_file(p, "[service]\ntimeout_s = 0\n" + ini_with_key());
                chmod(p.toLocal8Bit().constData(), mode);
            });
            check_refusal(o, "pogoda.ini", "timeout_s must be");
            QCOMPARE(o.terminal, QString());
        }
    }

    // The working directory's file wins; without one, the user's configuration folder is read.
    void where_the_file_is_read() {
        QTemporaryDir home, cwd;
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
        const QString old = QDir::currentPath();
        QDir::setCurrent(cwd.path());

        const QString e = support::failure([] { load_settings(); });
        QVERIFY2(e.contains(home.path() + "/pogoda/pogoda.ini"), qPrintable(e));
        QDir().mkpath(home.path() + "/pogoda");
        std::ofstream(home.path().toStdString() + "/pogoda/pogoda.ini")
            << "[service]\napi_key = " << key << "\ntimeout_s = 7\n";
        QCOMPARE(load_settings().timeout_s, 7L);
        std::ofstream("pogoda.ini") << "[service]\napi_key = " << key << "\ntimeout_s = 2\n";
        QCOMPARE(load_settings().timeout_s, 2L);

        QDir::setCurrent(old);
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
