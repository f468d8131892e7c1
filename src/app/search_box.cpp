#include "app/search_box.h"

#include "app/layout.h"
#include "app/state.h"
#include "service/terminal.h"
#include "view/lookup.h"
#include "view/paint.h"
#include "view/state.h"

#include <QEvent>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>

#include <exception>
#include <limits>
#include <string>

namespace pogoda {
namespace {

using namespace app_layout;

// Calls on_enter and on_leave for the entry's focus events.
class FocusHandlers : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::FocusIn)
            on_enter();
        else if (e->type() == QEvent::FocusOut)
            on_leave();
        return QObject::eventFilter(o, e);
    }
};

} // namespace

void search_box_entry() {
    img1 = load_picture(search_file);
    e1 = new QLineEdit(w);
    e1->setObjectName("e1");
    e1->setAccessibleName(entry_name);
    // the style sheet alone sets the look, its lack of a border included
    e1->setStyleSheet(QString("QLineEdit#e1 { color: %1; background: %2; border: none; }")
                          .arg(entry_colour, bar_colour));
    e1->setContextMenuPolicy(Qt::NoContextMenu);
    e1->setMaxLength(std::numeric_limits<int>::max()); // no limit: Qt's default is 32,767
    e1->setFont(font(families(entry_font), entry_points));
    QFontMetrics fm(e1->font());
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
    b->setStyleSheet("QPushButton#cmd1 { border: none; background: transparent; padding: 0; }");
    b->setCursor(Qt::PointingHandCursor);
    // The focus stays in the entry: a click here must not clear or refill it first.
    b->setFocusPolicy(Qt::NoFocus);
    b->resize(size);
    b->move(button_at.x, button_at.y);
    QObject::connect(b, &QPushButton::clicked, b, [] {
        // No failure may leave this handler into Qt.
        try {
            cmd1();
        } catch (const std::exception& e) {
            terminal_line(std::string("pogoda: search failed: ") + e.what());
            QMessageBox::information(w, "", failed_text);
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
