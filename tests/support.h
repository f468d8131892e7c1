#pragma once
// What the tests (and the lookup benchmark) share: settings for the stand-in service, and
// catching what the program writes to stderr or shows in message boxes.

#include "service/weather_data.h"
#include "standin.h"

#include <QApplication>
#include <QList>
#include <QMetaEnum>
#include <QMessageBox>
#include <QPainter>
#include <QTimer>

#include <iostream>
#include <sstream>

namespace support {

inline pogoda::Settings standin_settings(int port, long timeout = 5) {
    pogoda::Settings s;
    s.base_url = "http://127.0.0.1:" + std::to_string(port);
    s.api_key = standin::sample_key;
    s.timeout_s = timeout;
    return s;
}

// weather_data asks the stand-in on `port` from now on.
inline void use_standin(int port, long timeout = 5) {
    pogoda::use_client(std::make_unique<pogoda::WeatherClient>(standin_settings(port, timeout)));
}

// Konin's answer with another category and temperature.
inline standin::Answer answer(const std::string& category, double kelvin) {
    auto a = nlohmann::json::parse(standin::canned_answer("Konin").body);
    a["weather"][0]["main"] = category;
    a["main"]["temp"] = kelvin;
    return {200, a.dump()};
}

// How many pixels of the picture file, laid on `bg`, differ from the shot at `at` (device
// pixels of the shot).
inline int picture_mismatches(const QImage& shot, const QString& file, QPoint at,
                              const QColor& bg) {
    QImage pic(file);
    if (pic.isNull()) return -1;
    pic.setDevicePixelRatio(1); // Qt reads NAME@2x.png as two device pixels per pixel
    QImage expect(pic.size(), QImage::Format_RGB32);
    expect.fill(bg);
    QPainter(&expect).drawImage(0, 0, pic);
    int bad = 0;
    for (int y = 0; y < pic.height(); ++y)
        for (int x = 0; x < pic.width(); ++x) {
            const QColor a = expect.pixelColor(x, y), b = shot.pixelColor(at + QPoint(x, y));
            if (std::abs(a.red() - b.red()) > 3 || std::abs(a.green() - b.green()) > 3 ||
                std::abs(a.blue() - b.blue()) > 3)
                ++bad;
        }
    return bad;
}

// Everything std::cerr gets while it lives.
struct CaptureStderr {
    std::ostringstream text;
    std::streambuf* old = std::cerr.rdbuf(text.rdbuf());
    ~CaptureStderr() { std::cerr.rdbuf(old); }
    QString str() const { return QString::fromStdString(text.str()); }
};

// Closes each modal message box as it comes, remembering what it said.
struct ModalCatcher {
    struct Box {
        QString title, text;
        bool modal;
        int buttons;
        QMessageBox::Icon icon;
        bool operator==(const Box&) const = default;
        // for QCOMPARE
        friend char* toString(const Box& b) {
            return qstrdup(QString("title \"%1\", text \"%2\", %3, %4 button(s), icon %5")
                               .arg(b.title, b.text, b.modal ? "modal" : "not modal")
                               .arg(b.buttons)
                               .arg(QMetaEnum::fromType<QMessageBox::Icon>().valueToKey(b.icon))
                               .toUtf8());
        }
    };
    // The program's message: no title, the text, one button, the information icon.
    static Box information(const QString& text) {
        return {"", text, true, 1, QMessageBox::Information};
    }
    QList<Box> boxes;
    QTimer timer;
    ModalCatcher() {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                boxes.append({box->windowTitle(), box->text(), box->isModal(),
                              int(box->buttons().size()), box->icon()});
                box->done(0);
            }
        });
        timer.start();
    }
};

} // namespace support
