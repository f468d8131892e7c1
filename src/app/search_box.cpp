#include "app/search_box.h"

#include "app/layout.h"
#include "app/state.h"
#include "service/failure_line.h"
#include "service/weather_data.h"
#include "view/lookup.h"
#include "view/paint.h"
#include "view/state.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPushButton>

#include <exception>
#include <limits>
#include <string>

namespace pogoda {
namespace {

using namespace app_layout;

// Calls on_enter and on_leave for the entry's focus events. Qt tells a screen reader of the
// new focus only after the focus-in event, and a text deleted before that makes Orca take the
// focus as already told and say nothing. So on_enter runs once the event loop is back, or
// before the first key, click or input method text that reaches the entry, whichever comes
// first: nothing typed can land in the text about to be deleted.
class FocusHandlers : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* o, QEvent* e) override {
        switch (e->type()) {
        case QEvent::FocusIn:
            enter_pending = true;
            QMetaObject::invokeMethod(this, &FocusHandlers::enter, Qt::QueuedConnection);
            break;
        case QEvent::KeyPress:
        case QEvent::InputMethod:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease: // a middle click pastes
            enter();
            break;
        case QEvent::FocusOut:
            enter();
            on_leave();
            break;
        default:
            break;
        }
        return QObject::eventFilter(o, e);
    }

  private:
    void enter() {
        if (!enter_pending) return;
        enter_pending = false;
        on_enter();
    }
    bool enter_pending = false;
};

} // namespace

void search_box_entry() {
    img1 = load_picture(search_file);
    e1 = new QLineEdit(w);
    e1->setObjectName("e1");
    e1->setAccessibleName(entry_name);
    // The style sheet alone sets the look, its lack of a border included. With the focus, an
    // underline in the text colour; the padding above it keeps the text where it stands
    // without the focus.
    e1->setStyleSheet(QString("QLineEdit#e1 { color: %1; background: %2; border: none; }"
                              "QLineEdit#e1:focus { border-bottom: %3px solid %1;"
                              " padding-top: %3px; }")
                          .arg(entry_colour, bar_colour)
                          .arg(focus_line));
    advance_weather_data(); // the style sheet and the font are the slow steps of start-up
    e1->setContextMenuPolicy(Qt::NoContextMenu);
    e1->setMaxLength(std::numeric_limits<int>::max()); // no limit: Qt's default is 32,767
    e1->setFont(font(families(entry_font), entry_points));
    QFontMetrics fm(e1->font());
    advance_weather_data();
    e1->resize(entry_chars * fm.averageCharWidth(), fm.height() + 4);
    e1->installEventFilter(new FocusHandlers(e1));
    e1->insert(placeholder);
    e1->move(entry_at.x, entry_at.y);
    e1->show();
}

void search_box_button() {
    auto* b = new QPushButton(w);
    b->setObjectName("cmd1");
    b->setAccessibleName(button_name);
    const QSize size = img1.deviceIndependentSize().toSize();
    b->setIcon(QIcon(QPixmap::fromImage(img1)));
    b->setIconSize(size);
    // The ring lies on the picture's empty margin, so the magnifier does not move.
    b->setStyleSheet(QString("QPushButton#cmd1 { border: none; background: transparent;"
                             " padding: 0; outline: none; }"
                             "QPushButton#cmd1:focus { border: %1px solid %2; }")
                         .arg(focus_line)
                         .arg(ring_colour));
    b->setCursor(Qt::PointingHandCursor);
    // Tab reaches it, and Space presses it. A click leaves the focus in the entry: it must
    // not clear or refill the entry before the lookup reads it.
    b->setFocusPolicy(Qt::TabFocus);
    QWidget::setTabOrder(e1, b);
    b->resize(size);
    b->move(button_at.x, button_at.y);
    // A screen reader reads w's children in order: the top bar as it stands, the city and then
    // the search box, before the panel, which covers neither.
    if (panel_widgets.panel) b->stackUnder(panel_widgets.panel);
    e1->stackUnder(b);
    QObject::connect(b, &QPushButton::clicked, b, [] {
        // No failure may leave this handler into Qt.
        try {
            cmd1();
        } catch (const std::exception& e) {
            failure_line(std::string("search failed: ") + e.what());
            show_message(failed_text);
        }
    });
    b->show();
}

void on_enter() {
    e1->clear();
}

void on_leave() {
    if (e1->text().isEmpty()) {
        e1->setCursorPosition(0);
        e1->insert(placeholder);
    }
}

void cmd1() {
    label(e1->text());
}

} // namespace pogoda
