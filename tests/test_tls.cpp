// Start-up over HTTPS against the stand-in, with a throwaway authority that the program trusts
// through SSL_CERT_FILE or SSL_CERT_DIR; the machine's store is never touched.
#include "app/startup.h"
#include "service/client.h"
#include "standin.h"
#include "support.h"

#include <QFontDatabase>
#include <QProcess>
#include <QtTest>

#include <cstdlib>

using namespace pogoda;
using namespace support;

// Certificates are made once for the whole run and kept in the temporary folder until the object
// ends. Each test sets the trust variables it needs, and cleanup clears them again.
class TestTls : public QObject {
    Q_OBJECT
    QTemporaryDir certs;
    // Its copied flag must be true before anything else is prepared; initTestCase checks it first.
    ScratchFiles files;

    QString cert(const QString& name) const { return certs.filePath(name); }

    // An empty argument unsets a variable rather than setting it to an empty value. Each call
    // replaces both variables, so trust("", "") leaves neither set.
    static void trust(const QString& file, const QString& dir) {
        file.isEmpty() ? unsetenv("SSL_CERT_FILE")
                       : setenv("SSL_CERT_FILE", file.toUtf8().constData(), 1);
        dir.isEmpty() ? unsetenv("SSL_CERT_DIR")
                      : setenv("SSL_CERT_DIR", dir.toUtf8().constData(), 1);
    }

    // Held in an optional so it can be made in initTestCase and ended in cleanupTestCase, while
    // the object itself lives longer.
    std::optional<ScopedClock> clock;

  private slots:
    void initTestCase() {
        QVERIFY(files.copied);
        QProcess make;
        // The certificates are made by the tools/test-ca script run under bash into the temporary
        // folder. On a non-zero exit its stderr becomes the failure message.
        make.start("bash", {POGODA_SOURCE "/tools/test-ca", certs.path()});
        QVERIFY(make.waitForFinished(60'000));
        QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
        // Every test sees the same fixed local time from this clock, however long the run takes.
        const std::time_t noon = local_time(2026, 11, 7, 12, 0, 0);
        clock.emplace([noon] { return noon; });
    }
    void cleanupTestCase() { clock.reset(); }
    // Run after each test, so no row inherits the window, the installed client or the trust
    // variables of the one before.
    void cleanup() {
        take_down_window();
        use_client(nullptr);
        trust("", "");
    }

    // The stand-in program over HTTPS, as bench/run starts it.
    void standin_program_speaks_https() {
        StandinProgram bad({"--tls", cert("missing.pem"), cert("key.pem")});
        QVERIFY(bad.waitForFinished(10'000));
        QCOMPARE(bad.exitCode(), 1);
        QCOMPARE(QString(bad.readAllStandardError()),
                 "pogoda-standin: cannot load the certificate " + cert("missing.pem") +
                     " with the key " + cert("key.pem") + "\n");

        StandinProgram program({"--port", "0", "--tls", cert("localhost.pem"), cert("key.pem")});
        QVERIFY(program.waitForReadyRead(10'000));
        const QString line = program.readLine().trimmed();
        QVERIFY2(line.startsWith("pogoda-standin listening on https://127.0.0.1:"),
                 qPrintable(line));
        // Only SSL_CERT_FILE names the authority here; SSL_CERT_DIR stays unset.
        trust(cert("ca.pem"), "");
        Settings s = standin_settings(line.section(':', -1).toInt());
        s = with_base_url(s, "https://" + line.section("//", 1).toStdString());
        Answer answer;
        try {
            answer = WeatherClient(s).get(city_query("Gdańsk"));
        } catch (const std::runtime_error& e) {
            QFAIL(e.what());
        }
        QCOMPARE(answer.body["name"], "Gdańsk");
    }

    // In the file and dir columns, "-" passes a null pointer, meaning the variable is unset; ""
    // passes an empty value.
    void ca_store_data() {
        // clang-format off
        QTest::addColumn<QString>("file"); // "-": unset
        QTest::addColumn<QString>("dir");
        QTest::addColumn<bool>("hashed");
        QTest::addColumn<QString>("cainfo"); // "default": libcurl's own; "": none
        QTest::addColumn<QString>("capath");
        QTest::newRow("nothing set, hashed system folder: the folder alone")
            << "-" << "-" << true << "" << "/etc/ssl/certs";
        QTest::newRow("nothing set, no hashed folder: libcurl's defaults")
            << "-" << "-" << false << "default" << "default";
        QTest::newRow("empty values count as unset") << "" << "" << true << "" << "/etc/ssl/certs";
        QTest::newRow("SSL_CERT_FILE: that file, the default folder")
            << "/tmp/ca.pem" << "-" << true << "/tmp/ca.pem" << "default";
        QTest::newRow("SSL_CERT_DIR: that folder, the default file")
            << "-" << "/tmp/certs:/srv/certs" << true << "default" << "/tmp/certs:/srv/certs";
        QTest::newRow("both") << "/tmp/ca.pem" << "/tmp/certs" << false << "/tmp/ca.pem"
                              << "/tmp/certs";
        // clang-format on
    }
    void ca_store() {
        QFETCH(QString, file);
        QFETCH(QString, dir);
        QFETCH(bool, hashed);
        QFETCH(QString, cainfo);
        QFETCH(QString, capath);
        const QByteArray f = file.toUtf8(), d = dir.toUtf8();
        // f and d are named locals so the pointers from constData stay valid for the whole call.
        const CaStore got = pogoda::ca_store(file == "-" ? nullptr : f.constData(),
                                             dir == "-" ? nullptr : d.constData(), hashed);
        // An empty optional reads as "default", so an expected "" means a value that is set but
        // empty.
        const auto text = [](const std::optional<std::string>& v) {
            return v ? QString::fromStdString(*v) : QString("default");
        };
        QCOMPARE(text(got.file), cainfo);
        QCOMPARE(text(got.dir), capath);
    }

    // This machine's hashed folder is found, and nothing else is read without the variables.
    void the_system_folder_is_used_when_hashed() {
        trust("", "");
        // With no arguments, the environment and this machine are read; the row expects a hashed
        // /etc/ssl/certs to exist here.
        QCOMPARE(pogoda::ca_store(), (CaStore{"", "/etc/ssl/certs"}));
    }

    void start_up_over_https_data() {
        // clang-format off
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("trust_file");
        QTest::addColumn<QString>("trust_dir");
        // The cause is libcurl's and OpenSSL's, worded by their release ("SSL: no alternative
        // certificate subject name matches target host name '127.0.0.1'", "... target ipv4
        // address ..."); each of them speaks of the certificate.
        QTest::addColumn<bool>("refused");
        QTest::newRow("trusted through SSL_CERT_FILE, by address")
            << "localhost.pem" << "127.0.0.1" << "ca.pem" << "" << false;
        QTest::newRow("trusted through SSL_CERT_DIR, by name")
            << "localhost.pem" << "localhost" << "" << "ca-dir" << false;
        QTest::newRow("a certificate for another host name")
            << "other-host.pem" << "127.0.0.1" << "ca.pem" << "" << true;
        QTest::newRow("an expired certificate")
            << "expired.pem" << "localhost" << "ca.pem" << "" << true;
        QTest::newRow("a self-signed certificate")
            << "self-signed.pem" << "localhost" << "ca.pem" << "" << true;
        QTest::newRow("an authority that only the variables name")
            << "localhost.pem" << "localhost" << "" << "" << true;
        // clang-format on
    }
    void start_up_over_https() {
        QFETCH(QString, certificate);
        QFETCH(QString, host);
        QFETCH(QString, trust_file);
        QFETCH(QString, trust_dir);
        QFETCH(bool, refused);
        standin::Standin server(standin::sample_key, {},
                                {cert(certificate).toStdString(), cert("key.pem").toStdString()});
        const int port = server.start();
        // An empty column leaves that variable unset, so the last row trusts nothing from the
        // environment.
        trust(trust_file.isEmpty() ? "" : cert(trust_file),
              trust_dir.isEmpty() ? "" : cert(trust_dir));
        Settings s = standin_settings(port);
        const std::string address = host.toStdString() + ":" + std::to_string(port);
        s = with_base_url(s, "https://" + address);
        // Installed before start() so that start-up makes its requests through this client.
        use_client(std::make_unique<WeatherClient>(s));
        CaptureStderr err;
        const bool shown = start();
        use_client(nullptr); // closes the kept connection, which the stand-in waits for
        if (!refused) {
            QVERIFY2(shown, qPrintable(err.str()));
            QVERIFY(label_with("12°C"));
            QCOMPARE(server.requests(), 2);
            QCOMPARE(err.str(), QString());
            return;
        }
        QVERIFY(!shown);
        QString line = err.str();
        // The failure is expected as exactly one line. Its trailing newline is removed before the
        // text is compared.
        QVERIFY2(line.endsWith('\n'), qPrintable(line));
        line.chop(1);
        const QString own =
            QString::fromStdString("pogoda: offline: request to " + address + " failed: ");
        // Whatever this returns is taken as the failure reason, so the check passes only when it
        // returns nothing.
        const QString why = not_own_words_and_detail(line, own, standin::sample_key);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // Only the text after the program's own prefix is searched, so the word must come from the
        // TLS library's cause.
        QVERIFY2(line.mid(own.size()).contains("certificate"), qPrintable(line));
        QVERIFY(!label_with("12°C"));
        // the request, and the key in it, never reached the service
        QCOMPARE(server.requests(), 0);
    }
};

// QTEST_MAIN supplies main, which runs the slots. The .moc include is needed because Q_OBJECT is
// declared in this .cpp file.
QTEST_MAIN(TestTls)
#include "test_tls.moc"
