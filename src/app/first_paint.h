#pragma once
// With QT_LOGGING_RULES="pogoda.startup.debug=true", says on stderr when the window's first
// screen is painted; bench/run times start-up by it. Costs nothing when not enabled.

namespace pogoda {

// Call before showing the window.
void report_first_paint();

} // namespace pogoda
