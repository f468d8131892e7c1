// The window drawn offscreen against a service that drops each kept-alive connection after
// reading the next request: libcurl sends that request again on a new connection, however many
// times it happens in a run.
#include "app/startup.h"
#include "service/weather_data.h"
#include "standin.h"
#include "support.h"
#include "view/lookup.h"
#include "app/state.h"
#include "view/state.h"

#include <QFontDatabase>
#include <QLabel>
#include <QtTest>

using namespace pogoda;

namespace {

QLabel* label_with(const QString& text) {
    for (auto* l : w->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        if (l->isVisible() && l->text() == text) return l;
    return nullptr;
}

} // namespace

class TestReconnect : public QObject {
    Q_OBJECT
    std::unique_ptr<standin::Standin> server;
    std::unique_ptr<QTemporaryDir> dir;
    QString old_cwd;

  private slots:
    void initTestCase() {
        QFontDatabase::addApplicationFont(POGODA_ASSETS "/fonts/Poppins-Regular.ttf");
        server = std::make_unique<standin::Standin>();
        server->drop_kept_alive(true);
        support::use_standin(server->start());
        dir = std::make_unique<QTemporaryDir>();
        for (const auto& f : QDir(POGODA_ASSETS).entryList({"*.png", "*.ico"}, QDir::Files))
            QVERIFY(QFile::copy(POGODA_ASSETS "/" + f, dir->filePath(f)));
        old_cwd = QDir::currentPath();
        QDir::setCurrent(dir->path());
        const std::time_t noon = [] {
            std::tm tm{};
            tm.tm_year = 2026 - 1900;
            tm.tm_mon = 10;
            tm.tm_mday = 7;
            tm.tm_hour = 12;
            tm.tm_isdst = -1;
            return std::mktime(&tm);
        }();
        now = [noon] { return noon; };
    }

    void cleanupTestCase() {
        delete w.data();
        use_client(nullptr);
        QDir::setCurrent(old_cwd);
        server.reset();
    }

    void eight_lookups_in_a_row_all_paint_their_panel() {
        create_window();
        QVERIFY(guarded_startup());
        w->show();
        QVERIFY(label_with("12°C"));

        struct Expect {
            const char* city;
            const char* colour;
            const char* temperature;
        };
        const Expect rain{"Gdańsk", "#60789e", "15°C"}, clear{"Zielona Góra", "#ffba19", "-5°C"};
        for (int i = 0; i < 8; ++i) {
            const Expect& e = i % 2 ? clear : rain;
            try {
                label(e.city);
            } catch (const std::runtime_error& err) {
                QFAIL(qPrintable(QString("lookup %1 (%2): %3").arg(i + 1).arg(e.city, err.what())));
            }
            const QImage shot = w->grab().toImage();
            QCOMPARE(shot.pixelColor(5, 55), QColor(e.colour));
            QCOMPARE(shot.pixelColor(795, 395), QColor(e.colour));
            QVERIFY(label_with(e.city));
            auto* temp = label_with(e.temperature);
            QVERIFY2(temp, e.temperature);
            QCOMPARE(temp->palette().color(QPalette::Window), QColor(e.colour));
        }
        // 18 requests: the first answered on the first connection, each other one read on the
        // kept connection, dropped, and answered on a new one.
        QCOMPARE(server->connections(), 18);
        QCOMPARE(server->requests(), 35);
    }
};

QTEST_MAIN(TestReconnect)
#include "test_reconnect.moc"
