/*
 * Keeps one WeatherClient for the run in a function-local static, made from the settings on first
 * use or handed in by start_weather_data or use_client. start_weather_data builds a client and
 * starts its request, and installs it and the settings line only if neither throws. weather_data
 * writes that pending line once, makes a client if none is held, and asks it for the answer.
 */
#include "service/weather_data.h"

#include "service/client.h"
#include "service/failure_line.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace pogoda {
namespace {

std::unique_ptr<WeatherClient>& current() {
    static std::unique_ptr<WeatherClient> client;
    return client;
}

// What reading the settings for the started request said, written at the first weather_data.
std::optional<std::string>& settings_line() {
    static std::optional<std::string> line;
    return line;
}

} // namespace

std::string city_query(const std::string& city) {
    // The limit keeps the size within the int that curl_easy_escape takes.
    if (city.size() > 1'000'000) throw std::runtime_error("city name is too long");
    char* e = curl_easy_escape(nullptr, city.data(), static_cast<int>(city.size()));
    if (!e) throw std::runtime_error("cannot encode the city name");
    std::string q = "q=" + std::string(e);
    curl_free(e);
    return q;
}

Answer weather_data(const std::string& query) {
    // Cleared before it is written, so later requests do not write it again.
    if (auto line = std::exchange(settings_line(), std::nullopt); line && !line->empty())
        failure_line(*line);
    auto& client = current();
    // If load_settings throws, no client is kept, so the next call reads the settings again.
    if (!client) client = std::make_unique<WeatherClient>(load_settings());
    return client->get(query);
}

void start_weather_data(const std::string& query) {
    try {
        std::string line;
        auto client = std::make_unique<WeatherClient>(load_settings_holding_line(line));
        client->start(query);
        // Reached only when building and starting succeeded; a throw before it leaves current()
        // and the pending line as they were.
        current() = std::move(client);
        settings_line() = std::move(line);
    } catch (const std::exception&) {
        // the first weather_data reads the settings again, and says what is wrong
    }
}

void advance_weather_data() {
    if (auto& client = current()) client->advance();
}

bool weather_data_started() {
    return current() && current()->started();
}

void use_client(std::unique_ptr<WeatherClient> client) {
    // Drops a line from an earlier start, so it is not written for a client it did not come from.
    settings_line().reset();
    current() = std::move(client);
}

} // namespace pogoda
