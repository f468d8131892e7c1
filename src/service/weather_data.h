#pragma once
// The current-weather request as the program makes it: one GET to the weather service, its body
// parsed as JSON, through one client kept for the run (service/client.h). No header of the
// service names libcurl; of its sources, http.cpp starts it, client.cpp makes the requests with
// it, city_query here encodes the city with it, and settings.cpp checks base_url with its URL
// parser, the one the requests use.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace pogoda {

class WeatherClient;

// An answer of the weather service: its HTTP status, and its body as JSON whatever the status.
struct Answer {
    long status = 0;
    nlohmann::json body;
};

// "q=" and the city percent-encoded as UTF-8 (everything but A-Z a-z 0-9 - . _ ~).
std::string city_query(const std::string& city);

// The program's request. Reads the settings on first use (again after a failure to read them).
Answer weather_data(const std::string& query);

// The program's first request, started before it is asked for: the settings read (a line they
// bring is kept for the first weather_data, which writes it) and the request for `query` started
// on the client that weather_data uses, without waiting. Where the settings cannot be read or
// the client cannot start, nothing starts, and the first weather_data reads them as it would.
void start_weather_data(const std::string& query);
// Takes the started request as far as it goes without waiting; nothing when none runs.
void advance_weather_data();
// For tests: whether a request start_weather_data started waits for its weather_data.
bool weather_data_started();

// For tests and benchmarks: the client that weather_data uses from now on (nullptr: read
// pogoda.ini again on the next request).
void use_client(std::unique_ptr<WeatherClient> client);

} // namespace pogoda
