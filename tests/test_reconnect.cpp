// The window drawn offscreen against a service that drops each kept-alive connection after
// reading the next request: libcurl sends that request again on a new connection, however many
// times it happens in a run.
#include "app/startup.h"
#include "app/state.h"
#include "service/weather_data.h"
#include "standin.h"
#include "support.h"
#include "view/lookup.h"
#include "view/state.h"

#include <QFontDatabase>
#include <QLabel>
#include <QtTest>

using namespace pogoda;

using namespace support;

class TestReconnect : public QObject, WindowFixture {
    Q_OBJECT

  private slots:
    void initTestCase() {
        QFontDatabase::addApplicationFont(POGODA_ASSETS "/fonts/Poppins-Regular.ttf");
        QVERIFY(set_up(true));
    }

    void cleanupTestCase() { tear_down(); }

    void eight_lookups_in_a_row_all_paint_their_panel() {
        QVERIFY(start());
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
