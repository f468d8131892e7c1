#pragma once
// Small helpers that place a widget on w at an absolute position and show it, and that read
// the program's files from the data folder.

#include "view/layout.h"

#include <QFont>
#include <QImage>
#include <QLabel>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>

class QMessageBox;

namespace pogoda {

template <std::size_t N> QStringList families(const char* const (&names)[N]) {
    QStringList out;
    for (const char* n : names)
        out << QString::fromUtf8(n);
    return out;
}
QFont font(const QStringList& families, int points);

// Placing a widget shows it where it stands among w's children: above those made before it,
// under those made after it. None is raised, since that order is also the order in which a
// screen reader reads them.
// A plain rectangle of one colour.
void place_rect(QWidget* r, layout::Rect at, const QString& colour);
// A label sized to its text.
void place_text(QLabel* l, const QString& text, const QFont& f, const QString& bg,
                const QString& fg, layout::Point at);
// A label without border showing a picture at its own size.
void place_picture(QLabel* l, const QImage& picture, layout::Point at);

// A modal message box over w, with no title and one button. A close of w asked for while a
// lookup waited is taken first: the box is left out and the program ends. Before w is first
// shown, the box waits for it, so that it stands over the window and not alone.
void show_message(const QString& text);
// What show_message does with its box, made and ready: exec() it. A test puts its own in place
// for a while, to look at the box without waiting for it to be closed.
extern std::function<void(QMessageBox& box)> show_box;

// `name` in the data folder.
QString data_file(const QString& name);
// Loads a picture from the data folder: NAME@2x.png instead of NAME.png on a screen with more
// than one device pixel per pixel, where that file exists and is twice the size of NAME.png;
// its size on screen stays the same.
// Throws std::runtime_error when it cannot.
QImage load_picture(const QString& name);

} // namespace pogoda
