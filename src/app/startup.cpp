#include "app/startup.h"

#include "app/first_paint.h"
#include "app/layout.h"
#include "app/search_box.h"
#include "app/state.h"
#include "service/failure_line.h"
#include "service/weather_data.h"
#include "view/lookup.h"
#include "view/paint.h"
#include "view/speech.h"
#include "view/state.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pogoda {

using namespace app_layout;

namespace {

// A window of fixed size has no fullscreen or maximised state: one that a window manager
// sets anyway is taken back at once, and the window keeps its size.
class StaysFixed : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* o, QEvent* e) override {
        constexpr Qt::WindowStates larger = Qt::WindowFullScreen | Qt::WindowMaximized;
        auto* wd = qobject_cast<QWidget*>(o);
        if (e->type() == QEvent::WindowStateChange && wd && (wd->windowState() & larger))
            QMetaObject::invokeMethod(
                wd, [wd, larger] { wd->setWindowState(wd->windowState() & ~larger); },
                Qt::QueuedConnection);
        return QObject::eventFilter(o, e);
    }
};

// A big-endian 32-bit number, as PNG stores its lengths and sizes.
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

bool read_at(int fd, void* to, std::size_t n, off_t at) {
    return ::pread(fd, to, n, at) == ssize_t(n);
}

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// A PNG's chunks, walked by their lengths from IHDR to IEND: one cut short anywhere, or no PNG
// at all, fails here as it fails to load. Damage inside the image data only decoding finds.
bool png_whole(int fd, off_t size) {
    unsigned char head[8 + 8 + 13];
    if (!read_at(fd, head, sizeof head, 0) || std::memcmp(head, png_signature, 8) != 0 ||
        be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0 || be32(head + 16) == 0 ||
        be32(head + 20) == 0)
        return false;
    for (off_t at = sizeof head + 4; at + 12 <= size;) { // past IHDR and its CRC
        unsigned char chunk[8];
        if (!read_at(fd, chunk, sizeof chunk, at) || be32(chunk) > 0x7fffffff) return false;
        const off_t next = at + 12 + off_t(be32(chunk));
        if (std::memcmp(chunk + 4, "IEND", 4) == 0) return next <= size;
        at = next;
    }
    return false;
}

// An ICO's directory and at least one of its images whole (a PNG, or a bitmap's 40-byte
// header): Qt takes every size it can read, and fails only where it can read none.
bool ico_usable(int fd, off_t size) {
    unsigned char head[6];
    if (!read_at(fd, head, sizeof head, 0) || head[0] || head[1] || head[2] != 1 || head[3])
        return false;
    const int count = head[4] | head[5] << 8;
    for (int i = 0; i < count; ++i) {
        unsigned char entry[16], start[8];
        if (!read_at(fd, entry, sizeof entry, 6 + 16 * i)) return false;
        const off_t length = le32(entry + 8), at = le32(entry + 12);
        if (length < 8 || at + length > size || !read_at(fd, start, sizeof start, at)) continue;
        if (std::memcmp(start, png_signature, 8) == 0 || le32(start) == 40) return true;
    }
    return false;
}

} // namespace

QString installed_folder() {
    // before the application is made, from where Qt itself finds the program
    const QString bin = QCoreApplication::instance()
                            ? QCoreApplication::applicationDirPath()
                            : QFileInfo(QFileInfo("/proc/self/exe").canonicalFilePath()).path();
    return QDir::cleanPath(bin + "/../share/pogoda");
}

bool holds_every_file(const QString& folder) {
    QStringList files{icon_file, offline_file, search_file};
    for (const auto& look : layout::rule_looks)
        if (*look.picture) files << look.picture;
    return std::all_of(files.begin(), files.end(), [&folder](const QString& f) {
        return QFileInfo(folder.isEmpty() ? f : folder + '/' + f).isFile();
    });
}

bool every_file_readable(const QString& folder) {
    QStringList files{icon_file, offline_file, search_file};
    for (const auto& look : layout::rule_looks)
        if (*look.picture) files << look.picture;
    return std::all_of(files.begin(), files.end(), [&folder](const QString& f) {
        const QByteArray path = QFile::encodeName(folder.isEmpty() ? f : folder + '/' + f);
        // not blocking on a FIFO; a folder opens too, and fstat tells it
        const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return false;
        struct stat st{};
        const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        (f == icon_file ? ico_usable(fd, st.st_size) : png_whole(fd, st.st_size));
        ::close(fd);
        return ok;
    });
}

QString find_data_folder(const QString& installed) {
    // A stray icon.ico does not make the working directory a data folder while the installed
    // one holds every file; where neither does, the working directory is read all the same, so
    // that a missing picture brings the offline screen and a line naming it.
    if (!holds_every_file("") && holds_every_file(installed)) return installed;
    return "";
}

void start_first_lookup(const QString& installed) {
    // bound for the offline screen, or for no window at all: nothing goes out
    if (!every_file_readable(find_data_folder(installed))) return;
    try {
        start_weather_data(city_query(default_city));
    } catch (const std::exception&) {
        // the lookup itself meets it again, and says so
    }
}

void load_fonts() {
    static QSet<QString> loaded; // a start-up again (tests) would add the same fonts again
    const QDir fonts(data_file(fonts_folder));
    for (const auto& f : fonts.entryList({"*.ttf"}, QDir::Files)) {
        const QString path = fonts.absoluteFilePath(f);
        if (loaded.contains(path)) continue;
        loaded.insert(path);
        QFontDatabase::addApplicationFont(path);
        advance_weather_data();
    }
}

void create_window() {
    data_folder = find_data_folder();
    advance_weather_data(); // the first request, started before the window, goes on meanwhile
    // every size the file holds, for the frame, the task bar and the window switcher, decoded
    // once; it fails here, before any window, when it cannot be read
    const QIcon icon(data_file(icon_file));
    if (icon.availableSizes().isEmpty()) {
        load_picture(icon_file); // throws, saying why
        throw std::runtime_error(std::string("cannot load ") + icon_file);
    }
    advance_weather_data();
    give_roles();
    w = new QWidget;
    w->setObjectName("w");
    w->setWindowTitle(title);
    w->setWindowIcon(icon);
    w->setFixedSize(window_width, window_height);
    // A window of fixed size has nothing to maximise to.
    w->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                      Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    w->installEventFilter(new StaysFixed(w));
    // Holds the focus while no control has it, so that Qt does not hand it to the entry when
    // the window first becomes active (which would clear the placeholder before anyone touched
    // it). Not the window itself: while a frame holds the focus, Orca 48 looks for the focus
    // itself on a key, and on the first one Qt has already moved it to the entry, which Orca
    // then takes without a word.
    auto* rest = new QWidget(w);
    rest->setObjectName("rest");
    rest->setGeometry(0, 0, window_width, window_height);
    rest->setAttribute(Qt::WA_TransparentForMouseEvents); // clicks reach the window as before
    rest->setFocus();
    advance_weather_data();
}

bool guarded_startup() {
    try {
        place_rect(new QWidget(w), top_bar, bar_colour);
        advance_weather_data();
        search_box_entry();
        advance_weather_data();
        set_date_text();
        label(default_city);
        search_box_button();
        return true;
    } catch (const std::exception& e) {
        failure_line(std::string("offline: ") + e.what());
        return false;
    }
}

void show_offline() {
    // Only the picture is left, and the panel that holds the focus, which tells the message
    // when asked: what a sheet would cover goes, so that neither Tab nor a screen reader finds
    // it, and the window itself is the white sheet.
    for (QWidget* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->objectName() != "rest") delete child;
    QPalette sheet = w->palette();
    sheet.setColor(QPalette::Window, QColor(offline_colour));
    w->setPalette(sheet);
    w->setAutoFillBackground(true);
    imgx = load_picture(offline_file);
    const QSize size = imgx.deviceIndependentSize().toSize();
    auto* picture = new QLabel(w);
    place_picture(picture, imgx,
                  {(window_width - size.width()) / 2, (window_height - size.height()) / 2});
    picture->setAccessibleName(offline_name);
    picture->setAccessibleDescription(offline_description);
    announce(QString(offline_name) + ". " + offline_description);
}

bool start_up(const std::function<void()>& before_guarded) {
    create_window();
    load_fonts();
    if (before_guarded) before_guarded();
    const bool ok = guarded_startup();
    if (!ok) show_offline();
    report_first_paint();
    w->show();
    return ok;
}

int run() {
    try {
        start_up();
    } catch (const std::exception& e) {
        failure_line(e.what());
        delete w.data();
        return 1;
    }
    return QApplication::exec();
}

void take_down_window() {
    delete w.data(); // and every widget on it: the QPointers to them become null
    panel_widgets = {};
    img = img1 = imgx = QImage();
    month.clear();
    date.clear();
    data_folder.clear();
}

} // namespace pogoda
