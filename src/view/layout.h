#pragma once
// Where the lookup paints and with what: the city header, the panel, the rules' colours and
// pictures, the five labels and their texts, the not-found message. Positions are top-left
// corners in w. Plain values, so the widget-free code can read them too.

namespace pogoda::layout {

struct Point {
    int x, y;
};
struct Rect {
    int x, y, width, height;
};

// The top bar's colour; the city header paints on it, and the entry shares it.
inline constexpr const char* bar_colour = "#2C3A47";

// City header. Placing the name label again already hides the previous name; the cover is
// kept so that the header, whatever the label's size, never shows a piece of an older name.
inline constexpr Rect header_cover{0, 0, 500, 50};
inline constexpr const char* header_font[] = {"Microsoft JhengHei UI Light",
                                              "Microsoft JhengHei UI"};
inline constexpr int header_points = 18;
inline constexpr Point header_at{20, 8};
inline constexpr const char* header_colour = "white";
// A longer name stops here, short of the search box.
inline constexpr int header_max_width = 480;

// The weather panel and what a rule shows on it.
inline constexpr Rect panel{0, 50, 800, 350};
inline constexpr Point picture_at{170, 130};
inline constexpr Point word_at{160, 130};
inline constexpr const char* panel_font = "Poppins";
inline constexpr int word_points = 18;
inline constexpr const char* word_background = "white";
// The text colour of a light palette: the word sits on white whatever the desktop's theme.
inline constexpr const char* word_colour = "black";

struct RuleLook {
    const char* bcolor;  // panel colour, also the labels' background
    const char* picture; // shown at picture_at; "" for the category word at word_at instead
    const char* fcolor;  // the labels' text colour
};
// Indexed by rule number - 1.
inline constexpr RuleLook rule_looks[6] = {
    {"#ffba19", "sunny1.png", "white"},    // 1: clear, or warm haze
    {"#227093", "cloudy1.png", "white"},   // 2: warm clouds
    {"#7492b3", "cloudcold.png", "white"}, // 3: cold clouds
    {"#60789e", "rain1.png", "white"},     // 4: warm rain
    {"white", "cold.png", "black"},        // 5: cold fog by day
    {"white", "", "black"},                // 6: anything else
};

// What a screen reader calls the weather picture: the category in Polish. The word of rule 6
// stays as the service sends it.
struct PictureName {
    const char* category;
    const char* name;
};
inline constexpr PictureName picture_names[] = {
    {"Clear", "Bezchmurnie"}, {"Clouds", "Pochmurno"}, {"Rain", "Deszcz"},
    {"Fog", "Mgła"},          {"Haze", "Zamglenie"},
};

// The five labels, in the order they are painted: date, humidity, pressure, wind, temperature.
struct LabelPlace {
    int points;
    Point at;
};
inline constexpr LabelPlace label_places[5] = {
    {25, {330, 335}}, {11, {510, 135}}, {11, {510, 175}}, {11, {510, 215}}, {40, {330, 150}},
};
inline constexpr const char* date_gap = "  ";
inline constexpr const char* humidity_text[] = {"Wilgotność: ", "%"};
inline constexpr const char* pressure_text[] = {"Ciśnienie: ", " hPa"};
inline constexpr const char* wind_text[] = {"Prędkość wiatru: ", " m/s"};
inline constexpr const char* degrees_suffix = "°C";

inline constexpr const char* not_found_text = "    Nie znaleziono miasta    ";
// What a screen reader calls the message box's icon.
inline constexpr const char* box_icon_name = "Informacja";

} // namespace pogoda::layout
