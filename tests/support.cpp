#include "support.h"

#include "service/http.h"
#include "service/terminal.h"
#include "view/paint.h"

#include <QDir>
#include <QFile>
#include <QMetaEnum>
#include <QPainter>

#include <unistd.h>

#include <iostream>

namespace support {

// libcurl started before any test calls it, as main starts it in the program
[[maybe_unused]] static const bool http_started = (pogoda::start_http(), true);

pogoda::Settings standin_settings(int port, long timeout) {
    pogoda::Settings s = pogoda::with_base_url({}, "http://127.0.0.1:" + std::to_string(port));
    s.api_key = standin::sample_key;
    pogoda::keep_secret(s.api_key); // as reading pogoda.ini does
    s.timeout_s = timeout;
    return s;
}

void use_standin(int port, long timeout) {
    pogoda::use_client(std::make_unique<pogoda::WeatherClient>(standin_settings(port, timeout)));
}

StandinProgram::StandinProgram(const QStringList& args) {
    start(POGODA_STANDIN, args);
    waitForStarted(10'000);
}

StandinProgram::~StandinProgram() {
    if (state() != QProcess::NotRunning) {
        kill();
        waitForFinished(10'000);
    }
}

int StandinProgram::port() {
    while (!canReadLine() && waitForReadyRead(10'000)) {
    }
    return QString(readLine()).section(':', -1).trimmed().toInt();
}

// The month is 1-based, so 2026-11-07 becomes tm_year 126 and tm_mon 10; tm_isdst -1 lets mktime
// work out daylight saving itself.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// The copy is evaluated before `&& copied`, so after one failure the remaining files are still
// copied while copied stays false. The working directory moves only once copying is done.
ScratchFiles::ScratchFiles() : old_cwd(QDir::currentPath()) {
    for (const auto& f : QDir(POGODA_ASSETS).entryList({"*.png", "*.ico"}, QDir::Files))
        copied = QFile::copy(POGODA_ASSETS "/" + f, dir.filePath(f)) && copied;
    QDir::setCurrent(dir.path());
}

ScratchFiles::~ScratchFiles() {
    QDir::setCurrent(old_cwd);
}

// The server must start first because use_standin needs its port. The result only reports the
// copy; the other steps run regardless.
bool WindowFixture::set_up(bool drop_kept_alive) {
    server = std::make_unique<standin::Standin>();
    server->drop_kept_alive(drop_kept_alive);
    port = server->start();
    dir = std::make_unique<ScratchFiles>();
    use_standin(port);
    const std::time_t noon = local_time(2026, 11, 7, 12, 0, 0);
    clock.emplace([noon] { return noon; });
    return dir->copied;
}

void WindowFixture::tear_down() {
    pogoda::take_down_window();
    pogoda::use_client(nullptr);
    server.reset();
    dir.reset();
    clock.reset();
}

// Returns the first failed check. For example, own "request failed: " with nothing after it gives
// "no detail". A control character is percent-encoded, keeping spaces, colons, quotes and slashes,
// so the reason prints on one line.
QString not_own_words_and_detail(const QString& line, const QString& own, const std::string& key) {
    if (!line.startsWith(own)) return "not \"" + own + "\" and a detail: " + line;
    const QString detail = line.mid(own.size());
    if (detail.trimmed().isEmpty()) return "no detail after \"" + own + "\"";
    for (const QChar c : detail)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return "a control character in the detail: " + line.toUtf8().toPercentEncoding(" :'/");
    if (line.contains(QString::fromStdString(key))) return "the key in: " + line;
    return {};
}

QImage shot() {
    return pogoda::w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QList<QLabel*> visible_labels() {
    QList<QLabel*> out;
    for (auto* l : pogoda::w->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        if (l->isVisible()) out << l;
    return out;
}

// The loop goes on past a match, so the last match in findChildren order is returned.
QLabel* label_with(const QString& text) {
    QLabel* found = nullptr;
    for (auto* l : visible_labels())
        if (l->text() == text) found = l;
    return found;
}

// childAt gives the topmost child at that point; qobject_cast yields nullptr when that child is
// not a QLabel.
QLabel* label_at(int x, int y) {
    return qobject_cast<QLabel*>(pogoda::w->childAt(x, y));
}

standin::Answer answer(const std::string& category, double kelvin) {
    auto a = nlohmann::json::parse(standin::canned_answer("Konin").body);
    a["weather"][0]["main"] = category;
    a["main"]["temp"] = kelvin;
    return {200, a.dump()};
}

// Returns -1 when the file cannot be read. Each channel may differ by 3, so expected (200,100,50)
// against (203,97,54) counts as a mismatch because blue is off by 4.
int picture_mismatches(const QImage& shot, const QString& file, QPoint at, const QColor& bg) {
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

// Flushing first sends text that was already buffered to the old stderr; saved keeps a duplicate
// of fd 2 to restore later.
CaptureStderr::CaptureStderr() : file(std::tmpfile()), saved(::dup(STDERR_FILENO)) {
    std::cerr.flush();
    ::dup2(::fileno(file), STDERR_FILENO);
}

CaptureStderr::~CaptureStderr() {
    std::cerr.flush();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::fclose(file);
}

// pread leaves the shared file offset alone, so later writes to fd 2 keep appending after the text
// already read.
QString CaptureStderr::str() const {
    std::cerr.flush();
    QByteArray text;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(::fileno(file), buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, n);
    return QString::fromUtf8(text);
}

char* toString(const BoxRecorder::Box& b) {
    return qstrdup(QString("title \"%1\", text \"%2\", %3, %4 button(s), icon %5")
                       .arg(b.title, b.text, b.modal ? "modal" : "not modal")
                       .arg(b.buttons)
                       .arg(QMetaEnum::fromType<QMessageBox::Icon>().valueToKey(b.icon))
                       .toUtf8());
}

// Installs a recorder that only records the box and runs `also` without showing it, and keeps the
// previous handler for the destructor.
BoxRecorder::BoxRecorder()
    : before_(std::exchange(pogoda::show_box, [this](QMessageBox& box) {
          boxes.append({box.windowTitle(), box.text(), box.isModal(), int(box.buttons().size()),
                        box.icon()});
          if (also) also(box);
      })) {}

BoxRecorder::~BoxRecorder() {
    pogoda::show_box = std::move(before_);
}

} // namespace support
