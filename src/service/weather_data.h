#pragma once
// The current-weather request: one GET to the weather service, its body parsed as JSON.

#include "service/settings.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace pogoda {

// Bodies larger than this fail the request.
inline constexpr std::size_t max_answer_bytes = 1 << 20;

// "q=" and the city percent-encoded as UTF-8 (everything but A-Z a-z 0-9 - . _ ~).
std::string city_query(const std::string& city);

// One curl handle for the whole run, so that requests reuse the connection.
class WeatherClient {
  public:
    explicit WeatherClient(Settings settings);
    WeatherClient(WeatherClient&&) noexcept = default;
    WeatherClient& operator=(WeatherClient&&) noexcept = default;
    WeatherClient(const WeatherClient&) = delete;
    WeatherClient& operator=(const WeatherClient&) = delete;

    // GET base/data/2.5/weather?QUERY&appid=KEY&lang=pl; the body as JSON, whatever the status.
    nlohmann::json get(const std::string& query);
    // The HTTP status of the last answer get() returned; 0 before any.
    long status() const { return status_; }
    const Settings& settings() const { return settings_; }
    // text with every occurrence of the access key replaced by "***".
    std::string without_key(std::string text) const;

  private:
    struct Cleanup {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    Settings settings_;
    std::unique_ptr<CURL, Cleanup> curl_;
    long status_ = 0;
};

// The program's request. Reads the settings on first use (again after a failure to read them).
nlohmann::json weather_data(const std::string& query);

// The HTTP status of the most recent answer weather_data's client returned; 0 before any, and
// with no client.
long last_status();

// text without the access key of the client weather_data uses (unchanged when there is none).
std::string without_key(std::string text);

// For tests and benchmarks: the client that weather_data uses from now on (nullptr: read
// pogoda.ini again on the next request).
void use_client(std::unique_ptr<WeatherClient> client);

} // namespace pogoda
