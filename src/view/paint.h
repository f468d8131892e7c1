#pragma once
// Small helpers that create a widget on w at an absolute position and show it.

#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace pogoda {

// Loads the bundled Poppins files from fonts/ in the working directory, where present.
void load_fonts();
QFont font(const QStringList& families, int points);
// A plain rectangle of one colour.
QWidget* rect(int x, int y, int width, int height, const QString& colour);
// A label sized to its text; an empty fg keeps the toolkit's text colour.
QLabel* text_label(const QString& text, const QFont& f, const QString& bg, const QString& fg, int x,
                   int y);
// A label without border showing a picture at its own size.
QLabel* picture_label(const QImage& picture, int x, int y);

// The same on a widget made before, which then covers everything made or placed before it.
void place_rect(QWidget* r, int x, int y, int width, int height, const QString& colour);
void place_text(QLabel* l, const QString& text, const QFont& f, const QString& bg,
                const QString& fg, int x, int y);
void place_picture(QLabel* l, const QImage& picture, int x, int y);
// Loads a PNG from the working directory; throws std::runtime_error when it cannot.
QImage load_picture(const QString& file);

} // namespace pogoda
