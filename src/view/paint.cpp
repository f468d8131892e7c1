#include "view/paint.h"

#include "view/state.h"

#include <QAbstractNativeEventFilter>
#include <QAccessible>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <dlfcn.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pogoda {
namespace {

void set_colours(QWidget* wd, const QString& bg, const QString& fg) {
    QPalette p = wd->palette();
    p.setColor(QPalette::Window, QColor(bg));
    if (!fg.isEmpty()) p.setColor(QPalette::WindowText, QColor(fg));
    if (p != wd->palette()) wd->setPalette(p);
    wd->setAutoFillBackground(true);
}

// Keeps the clicks and keys that came while a lookup waited from reaching the window, which
// did not respond then (a modal box drops them as well).
class NoInput : public QObject {
  public:
    bool eventFilter(QObject*, QEvent* e) override {
        return e->isInputEvent() || e->type() == QEvent::InputMethod;
    }
};

// The X server's events up to now, all of them: a message the program sends itself is
// delivered after every event the server sent before it, so once it has come back, a close
// asked for while a lookup waited has come too, however busy the machine. Through the libxcb
// that Qt's X11 plugin has loaded; nothing under another platform.
class XMarker : public QAbstractNativeEventFilter {
  public:
    // Sends the message; false when there is no X server to send it to.
    bool send() {
        auto* x11 =
            qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        void* lib = x11 ? dlopen("libxcb.so.1", RTLD_LAZY | RTLD_NOLOAD) : nullptr;
        if (!lib) return false;
        using Cookie = unsigned int;
        const auto intern = reinterpret_cast<Cookie (*)(void*, uint8_t, uint16_t, const char*)>(
            dlsym(lib, "xcb_intern_atom"));
        const auto reply =
            reinterpret_cast<void* (*)(void*, Cookie, void**)>(dlsym(lib, "xcb_intern_atom_reply"));
        const auto send_event =
            reinterpret_cast<Cookie (*)(void*, uint8_t, uint32_t, uint32_t, const char*)>(
                dlsym(lib, "xcb_send_event"));
        const auto flush = reinterpret_cast<int (*)(void*)>(dlsym(lib, "xcb_flush"));
        void* c = x11->connection();
        bool sent = false;
        if (intern && reply && send_event && flush && c) {
            static const char name[] = "_POGODA_EVENTS_UP_TO_HERE";
            // the reply: type, pad, sequence, length, then the atom
            if (auto* r = static_cast<uint32_t*>(
                    reply(c, intern(c, 0, sizeof name - 1, name), nullptr))) {
                atom_ = r[2];
                std::free(r);
                window_ = uint32_t(w->winId());
                // a ClientMessage of 32-bit data; no event mask: to the window's own client
                unsigned char event[32] = {33, 32};
                std::memcpy(event + 4, &window_, 4);
                std::memcpy(event + 8, &atom_, 4);
                send_event(c, 0, window_, 0, reinterpret_cast<const char*>(event));
                sent = flush(c) > 0;
            }
        }
        dlclose(lib);
        return sent;
    }
    bool back() const { return back_; }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* e = static_cast<const unsigned char*>(message);
        uint32_t window = 0, atom = 0;
        std::memcpy(&window, e + 4, 4);
        std::memcpy(&atom, e + 8, 4);
        if ((e[0] & 0x7f) != 33 || window != window_ || atom != atom_) return false;
        back_ = true;
        return true; // ours, not Qt's
    }

  private:
    uint32_t atom_ = 0, window_ = 0;
    bool back_ = false;
};

// Under X11: every event up to the message sent now, or up to 5 s.
void x11_events_up_to_now() {
    XMarker marker;
    qApp->installNativeEventFilter(&marker);
    if (marker.send()) {
        // a timer, so that a message that never comes back cannot hold the window
        QTimer tick;
        tick.start(50);
        const QDeadlineTimer limit(5000);
        while (!marker.back() && !limit.hasExpired() && w && w->isVisible())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    qApp->removeNativeEventFilter(&marker);
}

// The calls of libwayland-client that the Wayland marker makes, from the library that Qt's
// Wayland plugin has loaded: the program does not link it.
struct WaylandCalls {
    void* lib = dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_NOLOAD);
    void* (*create_queue)(void*) = nullptr;
    void (*queue_destroy)(void*) = nullptr;
    void* (*create_wrapper)(void*) = nullptr;
    void (*wrapper_destroy)(void*) = nullptr;
    void (*set_queue)(void*, void*) = nullptr;
    void* (*marshal)(void*, uint32_t, const void*, ...) = nullptr;
    int (*add_listener)(void*, const void*, void*) = nullptr;
    void (*destroy)(void*) = nullptr;
    int (*prepare_read_queue)(void*, void*) = nullptr;
    int (*read_events)(void*) = nullptr;
    void (*cancel_read)(void*) = nullptr;
    int (*dispatch_queue_pending)(void*, void*) = nullptr;
    int (*dispatch_pending)(void*) = nullptr;
    int (*flush)(void*) = nullptr;
    int (*get_fd)(void*) = nullptr;
    const void* callback_interface = nullptr;

    WaylandCalls() {
        take(create_queue, "wl_display_create_queue");
        take(queue_destroy, "wl_event_queue_destroy");
        take(create_wrapper, "wl_proxy_create_wrapper");
        take(wrapper_destroy, "wl_proxy_wrapper_destroy");
        take(set_queue, "wl_proxy_set_queue");
        take(marshal, "wl_proxy_marshal_constructor");
        take(add_listener, "wl_proxy_add_listener");
        take(destroy, "wl_proxy_destroy");
        take(prepare_read_queue, "wl_display_prepare_read_queue");
        take(read_events, "wl_display_read_events");
        take(cancel_read, "wl_display_cancel_read");
        take(dispatch_queue_pending, "wl_display_dispatch_queue_pending");
        take(dispatch_pending, "wl_display_dispatch_pending");
        take(flush, "wl_display_flush");
        take(get_fd, "wl_display_get_fd");
        if (lib) callback_interface = dlsym(lib, "wl_callback_interface");
    }
    ~WaylandCalls() {
        if (lib) dlclose(lib);
    }
    WaylandCalls(const WaylandCalls&) = delete;
    WaylandCalls& operator=(const WaylandCalls&) = delete;
    // every call found; ok() is false where one is missing
    template <class F> void take(F& f, const char* name) {
        f = lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
        complete_ = complete_ && f;
    }
    bool ok() const { return lib && complete_ && callback_interface; }

  private:
    bool complete_ = true;
};

// Qt's own connection to the Wayland compositor; null under another platform.
void* qt_wayland_display() {
    if (!qGuiApp) return nullptr;
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    auto* wayland = qGuiApp->nativeInterface<QNativeInterface::QWaylandApplication>();
    return wayland ? wayland->display() : nullptr;
#else
    // Qt 6.4 tells it only through its Wayland plugin's native interface, which the plugin's
    // library exports; called as the Itanium ABI calls a member, the object first.
    if (!QGuiApplication::platformName().startsWith("wayland")) return nullptr;
    void* lib = dlopen("libQt6WaylandClient.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return nullptr;
    const auto resource = reinterpret_cast<void* (*)(void*, const QByteArray&)>(
        dlsym(lib, "_ZN15QtWaylandClient23QWaylandNativeInterface28nativeResourceForIntegration"
                   "ERK10QByteArray"));
    void* native = QGuiApplication::platformNativeInterface();
    void* display =
        resource && native ? resource(native, QByteArrayLiteral("wl_display")) : nullptr;
    dlclose(lib);
    return display;
#endif
}

// Reads the connection, as libwayland lets one thread among several (Qt reads it too, on
// threads of its own), and dispatches `queue`, until `done` or `limit`; false on an error.
bool read_until(const WaylandCalls& wl, void* display, void* queue, const bool& done,
                const QDeadlineTimer& limit) {
    pollfd p{wl.get_fd(display), POLLIN, 0};
    while (!done) {
        if (wl.prepare_read_queue(display, queue) != 0) { // ours already: dispatch it first
            if (wl.dispatch_queue_pending(display, queue) < 0) return false;
            continue;
        }
        wl.flush(display);
        const int ready = limit.hasExpired() ? 0 : ::poll(&p, 1, int(limit.remainingTime()));
        if (ready < 0 && errno == EINTR) {
            wl.cancel_read(display);
            continue;
        }
        if (ready <= 0) {
            wl.cancel_read(display);
            return false;
        }
        if (wl.read_events(display) < 0 || wl.dispatch_queue_pending(display, queue) < 0)
            return false;
    }
    return true;
}

// Under Wayland: every event up to the answer to a sync asked for now, or up to 5 s. The
// compositor answers in order, so what it sent before has been read by then, into Qt's queue,
// which is dispatched here, on the thread where Qt dispatches it. A queue of our own keeps the
// answer from Qt, and Qt's events from us while waiting.
void wayland_events_up_to_now(void* display) {
    const WaylandCalls wl;
    void* queue = wl.ok() ? wl.create_queue(display) : nullptr;
    void* wrapper = queue ? wl.create_wrapper(display) : nullptr;
    if (!wrapper) {
        if (queue) wl.queue_destroy(queue);
        return;
    }
    wl.set_queue(wrapper, queue);
    // wl_display.sync is request 0; its one argument is the new wl_callback
    void* callback = wl.marshal(wrapper, 0, wl.callback_interface, nullptr);
    wl.wrapper_destroy(wrapper);
    bool done = false;
    // wl_callback's one event: done
    static void (*const on_done[])(void*, void*, uint32_t) = {
        [](void* data, void*, uint32_t) { *static_cast<bool*>(data) = true; }};
    if (callback && wl.add_listener(callback, on_done, &done) == 0)
        read_until(wl, display, queue, done, QDeadlineTimer(5000));
    if (callback) wl.destroy(callback);
    wl.queue_destroy(queue);
    wl.dispatch_pending(display);
}

// Delivers what came while a lookup waited: under X11 and Wayland, every event up to a marker
// sent now; elsewhere, what Qt holds already.
void deliver_what_came() {
    if (void* display = w ? qt_wayland_display() : nullptr)
        wayland_events_up_to_now(display);
    else if (w)
        x11_events_up_to_now();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
}

// Keeps keypad Enter from the box while a screen reader listens: it is Orca's where-am-I, and
// Qt 6.4 hands a key to the window as well when Orca's word on it comes late (its wait is
// 100 ms). Only the key as Qt hands it on, after asking: the key itself must reach Qt's
// asking. Return and Space still close the box.
class NoKeypadEnter : public QObject {
  public:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease) return false;
        if (e->spontaneous()) return false;
        const auto* k = static_cast<QKeyEvent*>(e);
        return k->key() == Qt::Key_Enter && (k->modifiers() & Qt::KeypadModifier) &&
               QAccessible::isActive();
    }
};

} // namespace

std::function<void(QMessageBox&)> show_box = [](QMessageBox& box) { box.exec(); };

QFont font(const QStringList& families, int points) {
    QFont f;
    f.setFamilies(families);
    f.setPointSize(points);
    return f;
}

void place_rect(QWidget* r, layout::Rect at, const QString& colour) {
    r->setObjectName("patch"); // for a screen reader (speech.cpp)
    set_colours(r, colour, "");
    r->setGeometry(at.x, at.y, at.width, at.height);
    r->show();
}

void place_text(QLabel* l, const QString& text, const QFont& f, const QString& bg,
                const QString& fg, layout::Point at) {
    l->setTextFormat(Qt::PlainText);
    if (l->font() != f) l->setFont(f);
    if (l->text() != text) l->setText(text);
    set_colours(l, bg, fg);
    // the size of the text itself, as adjustSize() would give it, at a fraction of the cost
    l->setGeometry(QRect(QPoint(at.x, at.y), QFontMetrics(f).size(0, text)));
    l->show();
}

void place_picture(QLabel* l, const QImage& picture, layout::Point at) {
    l->setPixmap(QPixmap::fromImage(picture));
    l->setGeometry(QRect(QPoint(at.x, at.y), picture.deviceIndependentSize().toSize()));
    l->show();
}

void show_message(const QString& text) {
    if (!w->isVisible()) { // start-up: w is shown next
        QTimer::singleShot(0, w, [text] {
            if (w->isVisible()) show_message(text);
        });
        return;
    }
    // A modal box swallows a close of the window it blocks, and Qt counts a close as input, so
    // what is waiting is delivered first, without the clicks and keys.
    NoInput no_input;
    qApp->installEventFilter(&no_input);
    deliver_what_came();
    qApp->removeEventFilter(&no_input);
    if (!w || !w->isVisible()) return;
    // One box on w for every message, kept once closed: a box destroyed as it closes leaves a
    // screen reader asking after objects that are gone, and Qt 6.8 writes a line for each ask.
    static QPointer<QMessageBox> box; // gone with w
    if (!box) {
        // as QMessageBox::information makes it: no title, OK as the default button
        box = new QMessageBox(QMessageBox::Information, "", "", QMessageBox::NoButton, w);
        box->setDefaultButton(box->addButton(QMessageBox::Ok));
        // the icon says what the text says
        if (auto* icon = box->findChild<QLabel*>("qt_msgboxex_icon_label"))
            icon->setAccessibleName(layout::box_icon_name);
        box->setTextFormat(Qt::PlainText);
        if (auto* l = box->findChild<QLabel*>("qt_msgbox_label"))
            l->setTextInteractionFlags(Qt::NoTextInteraction);
    }
    box->setText(text);
    NoKeypadEnter no_keypad_enter;
    qApp->installEventFilter(&no_keypad_enter);
    show_box(*box);
    qApp->removeEventFilter(&no_keypad_enter);
}

QString data_file(const QString& name) {
    return data_folder.isEmpty() ? name : data_folder + '/' + name;
}

QImage load_picture(const QString& name) {
    if (qGuiApp && qGuiApp->devicePixelRatio() > 1 && name.endsWith(".png")) {
        const QString sharp = data_file(name.chopped(4) + "@2x.png");
        if (QFileInfo(sharp).isFile()) {
            // only a picture of exactly twice the size keeps the layout; the header tells
            const QSize plain = QImageReader(data_file(name)).size();
            QImage image(sharp);
            if (plain.isValid() && image.size() == plain * 2) {
                image.setDevicePixelRatio(2);
                return image;
            }
        }
    }
    QImageReader reader(data_file(name));
    QImage image = reader.read();
    if (image.isNull()) {
        const QString where = data_folder.isEmpty() ? "" : " from " + data_folder;
        throw std::runtime_error("cannot load " + name.toStdString() + where.toStdString() + ": " +
                                 reader.errorString().toStdString());
    }
    return image;
}

} // namespace pogoda
