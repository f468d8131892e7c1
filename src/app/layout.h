#pragma once
// The application window at a glance: its size, title and files, the top bar, the search box
// and the offline screen. Positions are top-left corners in w.

#include "view/layout.h"

namespace pogoda::app_layout {

using layout::Point;
using layout::Rect;

inline constexpr int window_width = 800, window_height = 400;
inline constexpr const char* title = "Pogoda";
inline constexpr const char* icon_file = "icon.ico";
inline constexpr const char* fonts_folder = "fonts";
inline constexpr const char* default_city = "Konin";

inline constexpr Rect top_bar{0, 0, 800, 50};
using layout::bar_colour;

// The entry: 21 average characters wide, white on the bar, no border.
inline constexpr const char* entry_font[] = {"Calibri (Body)", "Calibri", "Carlito"};
inline constexpr int entry_points = 12;
inline constexpr int entry_chars = 21;
inline constexpr Point entry_at{620, 15};
inline constexpr const char* entry_colour = "white";
inline constexpr const char* placeholder = "Szukaj miasta";
inline constexpr const char* entry_name = "Miasto"; // for screen readers

inline constexpr const char* search_file = "search.png";
inline constexpr Point button_at{750, 10};
inline constexpr const char* button_name = "Szukaj";
// The keyboard focus: an underline under the entry in its text colour, a ring around the
// button (6.8:1 against the bar).
inline constexpr int focus_line = 2;
inline constexpr const char* ring_colour = "#ffba19";
inline constexpr const char* failed_text = "    Nie udało się pobrać pogody    ";

// The offline screen: the window alone, white, the picture centred on it.
inline constexpr const char* offline_colour = "white";
inline constexpr const char* offline_file = "nointernet.png";
// What the picture says, for screen readers too; true whatever went wrong.
inline constexpr const char* offline_name = "Nie udało się pobrać pogody";
inline constexpr const char* offline_description =
    "Sprawdź połączenie z siecią i ustawienia w pliku ~/.config/pogoda/pogoda.ini, a potem "
    "uruchom Pogodę ponownie.";

} // namespace pogoda::app_layout
