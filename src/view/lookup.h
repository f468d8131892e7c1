#pragma once
// The lookup of one city: the city header, two requests, the panel and its five labels.

#include <QString>

namespace pogoda {

// Paints the weather of city `a` into w. A city the service does not know brings the
// not-found message and ends quietly; any other failure throws, leaving what was painted.
void label(const QString& a);

} // namespace pogoda
