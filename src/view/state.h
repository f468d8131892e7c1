#pragma once
// What a lookup paints with: the main window, the panel's widgets, the weather picture, the date
// text, the folder the pictures come from, and the clock. Every widget is a direct child of w,
// placed at an absolute position; a widget placed later covers earlier ones.

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <ctime>
#include <functional>

namespace pogoda {

inline QPointer<QWidget> w;

// The widgets a lookup paints with, made on w by the first lookup and placed again by each
// later one: placing one covers what was there, as painting a new one would, and nothing piles
// up.
struct PanelWidgets {
    QPointer<QWidget> header_cover, panel;
    QPointer<QLabel> name, picture, word;
    QPointer<QLabel> labels[5];
};
inline PanelWidgets panel_widgets;

inline QImage img; // current weather picture
inline QString month, date;
inline QString said_date; // the date as a screen reader says it: "17 grudnia"

// The folder every file is read from, chosen once at start-up ("" reads the working directory).
inline QString data_folder;

// The clock; tests set it for their scope (support::ScopedClock).
inline std::function<std::time_t()> now = [] { return std::time(nullptr); };

// month ("Jan".."Dec", English whatever the locale), date ("01".."31") and said_date from
// now().
void set_date_text();
// The local hour of now().
int local_hour();

} // namespace pogoda
