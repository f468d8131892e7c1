#pragma once
// The program's state: the main window, the entry, the picture slots and the date text.
// Every widget is a direct child of w, placed at an absolute position; a widget created later
// covers earlier ones.

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QString>

#include <ctime>
#include <functional>

namespace pogoda {

inline QPointer<QWidget> w;
inline QPointer<QLineEdit> e1;
inline QImage img1; // search button
inline QImage img;  // current weather picture
inline QImage imgx; // offline picture
inline QString month, date;

// The top bar's colour, which the city header and the entry share.
inline const QString bar_colour = "#2C3A47";

// The clock; tests set it.
inline std::function<std::time_t()> now = [] { return std::time(nullptr); };

// month ("Jan".."Dec", English whatever the locale) and date ("01".."31") from now().
void set_date_text();
// The local hour of now().
int local_hour();

} // namespace pogoda
