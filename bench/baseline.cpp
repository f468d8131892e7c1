// The floor for the start-up and memory figures: the program itself, built from the same
// start-up and painting code, with this file in place of the weather service. The Konin answer
// is made in memory, so what the floor leaves out is just the network, libcurl with TLS, the
// settings file and the JSON parser.
#include "service/http.h"
#include "service/weather_data.h"

namespace pogoda {

// nothing to start: the floor has no libcurl
bool start_http() {
    return true;
}

std::string city_query(const std::string& city) {
    return "q=" + city; // only ever "Konin" here
}

// the floor's answer is there at once
void start_weather_data(const std::string&) {}
void advance_weather_data() {}

Answer weather_data(const std::string&) {
    return {200,
            {
                {"weather",
                 {{{"id", 803}, {"main", "Clouds"}, {"description", "zachmurzenie umiarkowane"}}}},
                {"main", {{"temp", 285.93}, {"pressure", 998}, {"humidity", 81}}},
                {"wind", {{"speed", 3.6}, {"deg", 240}}},
                {"name", "Konin"},
                {"cod", 200},
            }};
}

} // namespace pogoda
