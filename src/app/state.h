#pragma once
// The application window's own state: the entry, the search button's picture and the offline
// picture. The window w itself and what the lookup paints with are the view's (view/state.h).

#include <QImage>
#include <QLineEdit>
#include <QPointer>

namespace pogoda {

inline QPointer<QLineEdit> e1;
inline QImage img1; // search button
inline QImage imgx; // offline picture

} // namespace pogoda
