#pragma once
// What every test (and the lookup benchmark) links, from the support library: the stand-in
// service and its settings, the program's files in a scratch folder, start-up and the window's
// labels and pixels, the clock, and what the program writes to stderr or puts in message boxes.

#include "app/startup.h"
#include "servers.h"
#include "service/client.h"
#include "standin.h"
#include "view/state.h"

#include <QImage>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QMetaType>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace support {

// Settings for the stand-in on `port`, with its key.
pogoda::Settings standin_settings(int port, long timeout = 5);
// weather_data asks the stand-in on `port` from now on.
void use_standin(int port, long timeout = 5);

// The stand-in program, pogoda-standin, started with `args`; killed when this goes, failed or
// not.
struct StandinProgram : QProcess {
    explicit StandinProgram(const QStringList& args);
    ~StandinProgram() override;
    // The port in the first line it prints ("... listening on http://127.0.0.1:PORT"); 0 when it
    // ends first.
    int port();
};

// Sets the clock for as long as it lives, then puts back the one before.
class ScopedClock {
  public:
    explicit ScopedClock(std::function<std::time_t()> clock)
        : before_(std::exchange(pogoda::now, std::move(clock))) {}
    ~ScopedClock() { pogoda::now = std::move(before_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    std::function<std::time_t()> before_;
};

std::time_t local_time(int year, int month, int day, int hour, int minute, int second);

// The message of the std::runtime_error that `f` throws, or "(no failure)" when it returns.
template <class F> QString failure(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return "(no failure)";
}

// The program's files copied into a scratch folder, which is the working directory while this
// lives, so that a test may remove or spoil them.
struct ScratchFiles {
    QTemporaryDir dir;
    QString old_cwd;
    bool copied = true;
    ScratchFiles();
    ~ScratchFiles();
};

// What a window test stands on: a stand-in on its own thread that weather_data asks, the
// program's files in a scratch working directory, and the clock at noon on 7 November 2026.
struct WindowFixture {
    std::unique_ptr<standin::Standin> server;
    int port = 0;
    std::unique_ptr<ScratchFiles> dir;
    std::optional<ScopedClock> clock;
    // false when the files could not be copied
    bool set_up(bool drop_kept_alive = false);
    void tear_down();
};

// Why `line` is not the program's words `own` followed by a library's detail (libcurl's,
// OpenSSL's: their wording changes between releases, so only its form is checked): some text,
// one line, no control character, no `key`. Empty when it is.
QString not_own_words_and_detail(const QString& line, const QString& own, const std::string& key);

// Start-up as the program runs it, with the window shown; false when it went offline.
// `after_window` runs once the data folder is chosen, to spoil a file in it.
inline bool start(const std::function<void()>& after_window = {}) {
    return pogoda::start_up(after_window);
}

// The window as the screen shows it, in device pixels.
QImage shot();

QList<QLabel*> visible_labels();
// The last made of the visible labels showing `text`.
QLabel* label_with(const QString& text);
// The label shown at (x, y) of w, on top of whatever is under it; nullptr where none is.
QLabel* label_at(int x, int y);

// Konin's answer with another category and temperature.
standin::Answer answer(const std::string& category, double kelvin);

// How many pixels of the picture file, laid on `bg`, differ from the shot at `at` (device
// pixels of the shot).
int picture_mismatches(const QImage& shot, const QString& file, QPoint at, const QColor& bg);

// Everything written to stderr (file descriptor 2) while it lives: it is a file meanwhile.
struct CaptureStderr {
    FILE* file;
    int saved;
    CaptureStderr();
    ~CaptureStderr();
    QString str() const;
};

// Takes the program's message boxes while it lives: each is recorded, and closed without
// being shown, so that nothing waits for it.
struct BoxRecorder {
    struct Box {
        QString title, text;
        bool modal;
        int buttons;
        QMessageBox::Icon icon;
        bool operator==(const Box&) const = default;
        // for QCOMPARE
        friend char* toString(const Box& b);
    };
    // The program's message: no title, the text, one button, the information icon.
    static Box information(const QString& text) {
        return {"", text, true, 1, QMessageBox::Information};
    }
    QList<Box> boxes;
    // Also runs for each box, as it stands ready to be shown.
    std::function<void(QMessageBox&)> also;
    BoxRecorder();
    ~BoxRecorder();
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

  private:
    std::function<void(QMessageBox&)> before_;
};

// The test servers of the servers library, by their old names.
using servers::answers_on;
using servers::free_port;
using servers::NameServer;
using servers::Relay;

} // namespace support

Q_DECLARE_METATYPE(standin::Fault)
