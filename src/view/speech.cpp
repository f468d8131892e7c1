#include "view/speech.h"

#include "view/state.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <utility>

namespace pogoda {
namespace {

constexpr const char* told_name = "told";
constexpr const char* rest_name = "rest";
constexpr const char* temperature_name = "temperature";
constexpr const char* sky_name = "sky";
constexpr const char* patch_name = "patch";

// A plain widget's role, taken when it is asked for: the interface is made while the widget
// is still being made, before its name is set.
class PlainWidget : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    using QAccessibleWidget::QAccessibleWidget;
    QAccessible::Role role() const override {
        // the main window a frame, whose title Orca 43's title command tells; Qt makes a plain
        // widget's window a filler
        if (widget()->isWindow()) return QAccessible::Window;
        if (widget()->objectName() == told_name) return QAccessible::Notification;
        return QAccessibleWidget::role();
    }
    // A patch of colour (the top bar, the panel) lies under the labels and controls painted on
    // it and before them among the window's children: Orca's mouse review, which takes the
    // first child at the pointer, found the patch and said nothing. It takes no place.
    QRect rect() const override {
        if (widget()->objectName() == patch_name) return {};
        return QAccessibleWidget::rect();
    }

    // The main window's children, the panel that holds the focus last: Orca 48's Say All reads
    // on from the focus through the nodes after it, and leaves its focus on the last it read,
    // which would be the entry (and the next Tab to it then says nothing of it).
    QAccessibleInterface* child(int index) const override {
        const int at = rest_index();
        if (at < 0 || index < at) return QAccessibleWidget::child(index);
        if (index == childCount() - 1) return QAccessibleWidget::child(at);
        return QAccessibleWidget::child(index + 1);
    }
    int indexOfChild(const QAccessibleInterface* c) const override {
        const int at = rest_index(), index = QAccessibleWidget::indexOfChild(c);
        if (at < 0 || index < at) return index;
        return index == at ? childCount() - 1 : index - 1;
    }

    // The panel that holds the focus while no control has it has for its text what it tells
    // (its description): Orca 48's Say All reads text alone. Its text is nowhere on the screen,
    // so that flat review does not read it beside the labels that show it.
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface && widget()->objectName() == rest_name)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QString text(QAccessible::Text t) const override { return QAccessibleWidget::text(t); }
    QString text(int start, int end) const override { return told().mid(start, end - start); }
    int characterCount() const override { return int(told().size()); }
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

    // The child painted on top at the point, as a click finds it: Qt takes the first child
    // there, which is the entry where the button lies over its end. What is not showing (the
    // temperature, which the picture names) and the panel that holds the focus, over all, are
    // passed over.
    QAccessibleInterface* childAt(int x, int y) const override {
        const int rest = rest_index();
        if (rest < 0) return QAccessibleWidget::childAt(x, y);
        for (int i = childCount() - 1; i >= 0; --i) {
            QAccessibleInterface* c = child(i);
            if (c && i != childCount() - 1 && c->isValid() && !c->state().invisible &&
                c->rect().contains(x, y))
                return c;
        }
        return nullptr;
    }

  private:
    int rest_index() const {
        if (!widget()->isWindow()) return -1;
        auto* rest = widget()->findChild<QWidget*>(rest_name, Qt::FindDirectChildrenOnly);
        if (!rest) return -1;
        return QAccessibleWidget::indexOfChild(QAccessible::queryAccessibleInterface(rest));
    }
    QString told() const { return widget()->accessibleDescription(); }
};

// The message box: an alert that holds the window until it is closed, named by its text as Qt
// names it when it has no title.
class Alert : public QAccessibleWidget {
  public:
    explicit Alert(QMessageBox* box) : QAccessibleWidget(box, QAccessible::AlertMessage) {}
    QString text(QAccessible::Text t) const override {
        const auto* box = static_cast<QMessageBox*>(widget());
        // as the label shows it, so that Orca, finding the two the same, says it once
        if (t == QAccessible::Name || t == QAccessible::Value) return box->text();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.modal = true;
        return s;
    }
};

// The message box's buttons, as Qt makes them but for the key: Qt gives a default button the
// key binding "Enter", whose last letter Orca 48 says as the button's shortcut ("OK button. r").
// Return presses it all the same.
class BoxButton : public QAccessibleWidget {
  public:
    explicit BoxButton(QPushButton* b) : QAccessibleWidget(b, QAccessible::Button) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return button()->text().remove('&');
        if (t == QAccessible::Accelerator) return {};
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.defaultButton = button()->isDefault();
        s.pressed = button()->isDown();
        return s;
    }
    QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == pressAction() && button()->isEnabled())
            button()->animateClick();
        else
            QAccessibleWidget::doAction(action);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    QPushButton* button() const { return static_cast<QPushButton*>(widget()); }
};

// The big temperature beside the picture, which the picture (or the word) names as well: Orca's
// flat review groups its lines by where things stand alone, and read the figure, as tall as two
// detail lines beside it, on the pressure's line. Told as not showing, flat review leaves it
// out; its place and its text stay as they are.
class Temperature : public QAccessibleWidget {
  public:
    explicit Temperature(QLabel* l) : QAccessibleWidget(l, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true; // as the other labels
        s.invisible = true;
        s.offscreen = true;
        return s;
    }
};

// The picture (or the word) of the sky, named with the temperature beside it: under the pointer
// the figure is the picture's too, as the temperature's own node is not showing (above), and
// mouse review, which passes over what is not showing, said nothing there.
class Sky : public QAccessibleWidget, public QAccessibleImageInterface {
  public:
    explicit Sky(QLabel* l) : QAccessibleWidget(l) {}
    QAccessible::Role role() const override {
        return label()->pixmap().isNull() ? QAccessible::StaticText : QAccessible::Graphic;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return label()->text();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true; // as the other labels
        return s;
    }
    QRect rect() const override {
        const QRect own = QAccessibleWidget::rect();
        auto* figure = widget()->parentWidget()->findChild<QLabel*>(temperature_name,
                                                                    Qt::FindDirectChildrenOnly);
        if (own.isEmpty() || !figure || !figure->isVisible()) return own;
        return own.united(QRect(figure->mapToGlobal(QPoint(0, 0)), figure->size()));
    }
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ImageInterface && role() == QAccessible::Graphic)
            return static_cast<QAccessibleImageInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QString imageDescription() const override { return widget()->toolTip(); }
    QSize imageSize() const override { return label()->pixmap().deviceIndependentSize().toSize(); }
    QPoint imagePosition() const override { return QAccessibleWidget::rect().topLeft(); }

  private:
    QLabel* label() const { return static_cast<QLabel*>(widget()); }
};

QAccessibleInterface* plain_widget(const QString& class_name, QObject* o) {
    if (auto* l = qobject_cast<QLabel*>(o);
        l && class_name == "QLabel" && l->objectName() == temperature_name)
        return new Temperature(l);
    if (auto* l = qobject_cast<QLabel*>(o);
        l && class_name == "QLabel" && l->objectName() == sky_name)
        return new Sky(l);
    if (auto* box = qobject_cast<QMessageBox*>(o); box && class_name == "QMessageBox")
        return new Alert(box);
    if (auto* b = qobject_cast<QPushButton*>(o);
        b && class_name == "QPushButton" && qobject_cast<QMessageBox*>(b->window()))
        return new BoxButton(b);
    auto* wd = qobject_cast<QWidget*>(o);
    return class_name == "QWidget" && wd ? new PlainWidget(wd) : nullptr;
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)

void say(const QString& text) {
    QAccessibleAnnouncementEvent event(w, text);
    QAccessible::updateAccessibility(&event);
}

#else

// Before Qt 6.8 there is no announcement, and Qt's change events carry the object where Orca
// wants the new text. Orca reads a notification that shows, so the text shows as one: a widget
// of one pixel under the top bar, where nobody sees it, shown for a moment. Orca reads it even
// so, and then it is not in the way of flat review.
QPointer<QWidget> told;

void say(const QString& text) {
    if (!told) {
        told = new QWidget(w);
        told->setObjectName(told_name);
        told->setGeometry(0, 0, 1, 1);
        told->lower();
    }
    told->hide();
    told->setAccessibleName(text);
    told->show();
    QTimer::singleShot(0, told, [] { told->hide(); }); // the show has gone out
}

#endif

QString waiting;
// the control the weather was last told on, while it keeps the focus
QPointer<QWidget> told_on;

#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
// With Qt 6.4 the control takes the weather as its description at the next key, not at once:
// Orca 43, often seconds behind, reads the description of a control whose focus it has yet to
// tell as it tells it, and said the weather twice, there and in the notification. A key comes
// after that focus in Orca's queue, and where-am-I is a key. Put in front of Qt's own filter,
// which hands the key to Orca, at every weather told.
class AtNextKey : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::KeyPress && e->spontaneous()) {
            qApp->removeEventFilter(this);
            if (told_on) told_on->setAccessibleDescription(text);
        }
        return QObject::eventFilter(o, e);
    }
    QString text;
};

void tell_at_next_key(const QString& text) {
    static QPointer<AtNextKey> filter;
    if (!filter) filter = new AtNextKey(qApp);
    filter->text = text;
    qApp->removeEventFilter(filter);
    qApp->installEventFilter(filter);
}
#endif

// Says what waits once w becomes active: a text told before then would come before the
// window's own title, or be lost.
class OnceActive : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* o, QEvent* e) override;
};
QPointer<OnceActive> waits; // on w, gone with it

bool OnceActive::eventFilter(QObject* o, QEvent* e) {
    if (e->type() == QEvent::WindowActivate) {
        o->removeEventFilter(this);
        waits = nullptr;
        deleteLater();
        // after the window's own activation has gone out
        QTimer::singleShot(0, w, [] {
            if (!waiting.isEmpty()) say(std::exchange(waiting, QString()));
        });
    }
    return QObject::eventFilter(o, e);
}

QtMessageHandler said_before = nullptr;

// Qt's notes on what a screen reader asks or answers, each harmless here:
// - Orca 48 listens for window:destroy, which Qt 6.8 does not know of, once a run;
// - Orca's Say All and flat review ask for a text or a node to be scrolled into view, which
//   Qt does without the kind of scroll asked for, or not at all: nothing in the window scrolls.
// - Qt 6.4 asks Orca 43 about each key and waits 100 ms for the answer; Orca answers once it
//   has dealt with what came before, which a word typed at speed (every key's echo and the
//   entry's changes) puts seconds behind, while the program answers Orca's every question at
//   once. Qt then hands the key on, as it would have had Orca not taken it, and says so. Only
//   keypad Enter, Orca's where-am-I, would act on the window: the box keeps it out (paint.cpp);
//   Orca 48 takes its keys before Qt sees them.
bool harmless_atspi_note(const QMessageLogContext& context, const QString& message) {
    if (qstrcmp(context.category, "default") == 0)
        return (message.startsWith("QSpiApplication::keyEventError") &&
                message.contains("org.freedesktop.DBus.Error.NoReply")) ||
               message == "QSpiApplication::notifyKeyboardListenerCallback with no queued key "
                          "called";
    if (qstrcmp(context.category, "qt.accessibility.atspi") != 0) return false;
    return (message.startsWith("Subscription string not handled") &&
            message.contains("Window:Destroy:", Qt::CaseInsensitive)) ||
           (message.startsWith("AtSpiAdaptor::ScrollSubstringTo") &&
            message.contains("scroll type into account")) ||
           (message.startsWith("AtSpiAdaptor::componentInterface does not implement") &&
            message.contains("\"ScrollTo\""));
}

void quiet_about_harmless_notes(QtMsgType type, const QMessageLogContext& context,
                                const QString& message) {
    if (harmless_atspi_note(context, message)) return;
    if (said_before)
        said_before(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

} // namespace

void give_roles() {
    static bool given = false; // a start-up again (tests) would add it again
    if (!given) {
        QAccessible::installFactory(plain_widget);
        said_before = qInstallMessageHandler(quiet_about_harmless_notes);
        QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget* old, QWidget*) {
            if (!old || old != told_on) return;
            told_on = nullptr;
            old->setAccessibleDescription(QString());
        });
    }
    given = true;
}

void announce(const QString& text) {
    if (!w) return;
    // what the panel that holds the focus tells when asked (where-am-I, Say All); at start-up
    // Orca tells it with the focus, as the window opens, and it is not told twice
    auto* rest = w->findChild<QWidget*>(rest_name, Qt::FindDirectChildrenOnly);
    if (rest) rest->setAccessibleDescription(text);
    if (rest && !w->isActiveWindow() && w->focusWidget() == rest) {
        waiting.clear();
        return;
    }
    if (w->isActiveWindow()) {
        waiting.clear();
        QWidget* focus = QApplication::focusWidget();
        if (focus && focus->window() == w) {
            // Told as the description of what holds the focus, which Orca says as it changes
            // and again when asked: a control keeps it until the focus leaves it, so that Tab
            // back to it says its name alone. Emptied first: the same weather again is a
            // change too.
            focus->setAccessibleDescription(QString());
            if (focus != rest) told_on = focus;
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
            if (focus != rest) {
                tell_at_next_key(text);
            } else {
                focus->setAccessibleDescription(text);
            }
            // Qt 6.4 sends the change with the object where Orca 43 wants the new text, and
            // Orca says nothing of it
            say(text);
#else
            focus->setAccessibleDescription(text);
#endif
        } else {
            say(text);
        }
        return;
    }
    if (!waits) {
        waits = new OnceActive(w);
        w->installEventFilter(waits);
    }
    waiting = text;
}

} // namespace pogoda
