#include "service/weather_data.h"

#include "service/client.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace pogoda {
namespace {

std::unique_ptr<WeatherClient>& current() {
    static std::unique_ptr<WeatherClient> client;
    return client;
}

} // namespace

std::string city_query(const std::string& city) {
    if (city.size() > 1'000'000) throw std::runtime_error("city name is too long");
    char* e = curl_easy_escape(nullptr, city.data(), static_cast<int>(city.size()));
    if (!e) throw std::runtime_error("cannot encode the city name");
    std::string q = "q=" + std::string(e);
    curl_free(e);
    return q;
}

Answer weather_data(const std::string& query) {
    auto& client = current();
    if (!client) client = std::make_unique<WeatherClient>(load_settings());
    return client->get(query);
}

void use_client(std::unique_ptr<WeatherClient> client) {
    current() = std::move(client);
}

} // namespace pogoda
