#pragma once
// The current-weather request: one GET to the weather service, its body parsed as JSON.

#include "service/settings.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

typedef void CURL;

namespace pogoda {

// Bodies larger than this fail the request.
inline constexpr std::size_t max_answer_bytes = 1 << 20;

// "q=" and the city percent-encoded as UTF-8 (everything but A-Z a-z 0-9 - . _ ~).
std::string city_query(const std::string& city);

// One curl handle for the whole run, so that requests reuse the connection.
class WeatherClient {
  public:
    explicit WeatherClient(Settings settings);
    ~WeatherClient();
    WeatherClient(const WeatherClient&) = delete;
    WeatherClient& operator=(const WeatherClient&) = delete;

    // GET base/data/2.5/weather?QUERY&appid=KEY&lang=pl; the body as JSON, whatever the status.
    nlohmann::json get(const std::string& query);
    const Settings& settings() const { return settings_; }

  private:
    std::string redact(std::string text) const;
    Settings settings_;
    CURL* curl_;
};

// The program's request. Reads the settings on first use (again after a failure to read them).
nlohmann::json weather_data(const std::string& query);

// For tests and benchmarks: the client that weather_data uses from now on (nullptr: read
// pogoda.ini again on the next request).
void use_client(std::unique_ptr<WeatherClient> client);

} // namespace pogoda
