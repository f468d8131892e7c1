// The weather pictures against their own panels: each stands out along its outline by at least
// 3:1 (WCAG contrast), at 1x and 2x, so that no picture fades into its colour. And the offline
// picture says what its label tells a screen reader.
#include "app/layout.h"
#include "view/layout.h"

#include <QtTest>

#include <algorithm>
#include <cmath>

namespace {

// WCAG relative luminance of an sRGB colour.
double luminance(QRgb c) {
    const auto lin = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
}

double contrast(QRgb a, QRgb b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The pixel as the screen shows it: the picture's colour laid over the panel.
QRgb over(QRgb fg, QRgb bg) {
    const int a = qAlpha(fg);
    const auto mix = [a](int f, int b) { return (f * a + b * (255 - a) + 127) / 255; };
    return qRgb(mix(qRed(fg), qRed(bg)), mix(qGreen(fg), qGreen(bg)), mix(qBlue(fg), qBlue(bg)));
}

// A pixel that hides the panel behind it; the rest is the shape's soft edge or background.
constexpr int opaque_alpha = 250;

} // namespace

class TestPictures : public QObject {
    Q_OBJECT
  private slots:
    void outline_stands_out_data() {
        // clang-format off
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("panel");
        QTest::addColumn<int>("scale");
        for (int rule = 1; rule <= 5; ++rule) {
            const auto& look = pogoda::layout::rule_looks[rule - 1];
            const QString plain = look.picture;
            const QString sharp = QString(plain).replace(".png", "@2x.png");
            for (const auto& [file, scale] : {std::pair{plain, 1}, std::pair{sharp, 2}})
                QTest::addRow("rule %d: %s on %s", rule, qPrintable(file), look.bcolor)
                    << file << QString(look.bcolor) << scale;
        }
        // clang-format on
    }
    // The outline is every opaque pixel that touches a pixel which is not, or the picture's
    // edge. Each of them must reach 3:1 against the panel.
    void outline_stands_out() {
        QFETCH(QString, file);
        QFETCH(QString, panel);
        QFETCH(int, scale);
        const QImage pic = QImage(POGODA_ASSETS "/" + file).convertToFormat(QImage::Format_ARGB32);
        QVERIFY2(!pic.isNull(), qPrintable(file));
        const QRgb bg = QColor(panel).rgb();
        const auto opaque = [&](int x, int y) {
            return x >= 0 && y >= 0 && x < pic.width() && y < pic.height() &&
                   qAlpha(pic.pixel(x, y)) >= opaque_alpha;
        };
        int outline = 0, faint = 0, under = 0;
        QStringList weak;
        for (int y = 0; y < pic.height(); ++y)
            for (int x = 0; x < pic.width(); ++x) {
                const int alpha = qAlpha(pic.pixel(x, y));
                if (alpha > 0 && alpha < opaque_alpha) {
                    // a soft edge is a pixel or two wide; a wider translucent part, such as
                    // a pale halo, has no opaque outline of its own to check
                    const int reach = 2 * scale;
                    bool near = false;
                    for (int dy = -reach; dy <= reach && !near; ++dy)
                        for (int dx = -reach; dx <= reach && !near; ++dx)
                            near = opaque(x + dx, y + dy);
                    if (!near) ++faint;
                }
                if (!opaque(x, y)) continue;
                bool edge = false;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        edge = edge || !opaque(x + dx, y + dy);
                if (!edge) continue;
                ++outline;
                const double k = contrast(over(pic.pixel(x, y), bg), bg);
                if (k < 3.0 && under++ < 4)
                    weak << QString("(%1, %2) %3:1").arg(x).arg(y).arg(k, 0, 'f', 2);
            }
        QVERIFY2(outline > 100 * scale, qPrintable(QString("%1 outline pixels").arg(outline)));
        QVERIFY2(faint == 0,
                 qPrintable(QString("%1 translucent pixels far from the outline").arg(faint)));
        QVERIFY2(under == 0, qPrintable(QString("%1 of %2 outline pixels under 3:1, as at %3")
                                            .arg(under)
                                            .arg(outline)
                                            .arg(weak.join(", "))));
    }

    // The words drawn into nointernet.png by tools/make-assets: the heading is the accessible
    // name, the lines under it the description.
    void offline_picture_says_its_accessible_text() {
        QFile script(POGODA_ASSETS "/../tools/make-assets");
        QVERIFY(script.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(script.readAll());
        const auto start = text.indexOf("> \"$work/nointernet.svg\"");
        QVERIFY(start > 0);
        const QString svg = text.left(start).section("<svg ", -1);
        QStringList lines;
        const QRegularExpression words("<text [^>]*>([^<]*)</text>");
        for (const auto& m : words.globalMatch(svg))
            lines << m.captured(1);
        QVERIFY2(lines.size() >= 2, qPrintable(lines.join(" | ")));
        QCOMPARE(lines.takeFirst(), QString(pogoda::app_layout::offline_name));
        QCOMPARE(lines.join(' '), QString(pogoda::app_layout::offline_description));
    }
};

QTEST_GUILESS_MAIN(TestPictures)
#include "test_pictures.moc"
