#include "service/weather_data.h"

#include "service/words.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace pogoda {
namespace {

struct Body {
    std::string data;
    bool too_large = false;
};

size_t on_data(char* ptr, size_t size, size_t n, void* user) {
    auto* body = static_cast<Body*>(user);
    size_t len = size * n;
    if (body->data.size() + len > max_answer_bytes) {
        body->too_large = true;
        return 0; // makes curl stop with CURLE_WRITE_ERROR
    }
    body->data.append(ptr, len);
    return len;
}

// "host[:port]" of a base_url, as libcurl parses it; the address itself where it cannot.
std::string host_and_port(const std::string& base_url) {
    struct Free {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
        void operator()(char* p) const { curl_free(p); }
    };
    std::unique_ptr<CURLU, Free> url(curl_url());
    char* host = nullptr;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base_url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return base_url;
    std::string out = std::unique_ptr<char, Free>(host).get();
    char* port = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK)
        out += ":" + std::string(std::unique_ptr<char, Free>(port).get());
    return out;
}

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

WeatherClient::WeatherClient(Settings settings) : settings_(std::move(settings)) {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (ready) curl_.reset(curl_easy_init());
    if (!curl_) throw std::runtime_error("cannot start the HTTP client (libcurl)");
}

std::string WeatherClient::without_key(std::string text) const {
    if (settings_.api_key.empty()) return text;
    for (auto p = text.find(settings_.api_key); p != std::string::npos;
         p = text.find(settings_.api_key, p))
        text.replace(p, settings_.api_key.size(), "***");
    return text;
}

nlohmann::json WeatherClient::get(const std::string& query) {
    const std::string url = settings_.base_url + "/data/2.5/weather?" + query +
                            "&appid=" + settings_.api_key + "&lang=pl";
    if (!curl_) throw std::logic_error("request on a WeatherClient that was moved from");
    CURL* curl = curl_.get();
    Body body;
    char error[CURL_ERROR_SIZE] = "";
    // libcurl 7.88 counts resends over dropped kept-alive connections for the handle's whole
    // life, and gives up after five; a reset starts each request afresh and keeps the
    // connection and DNS caches. It clears every option, so all are set again.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, settings_.timeout_s);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    if (rc != CURLE_OK) {
        const std::string host = host_and_port(settings_.base_url);
        std::string detail = error[0] ? error : curl_easy_strerror(rc);
        std::string what;
        switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
            what = "host not found: " + host;
            break;
        case CURLE_COULDNT_CONNECT: {
            long os_errno = 0;
            curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
            if (os_errno) detail = os_error(static_cast<int>(os_errno)); // "connection refused"
            what = "cannot connect to " + host + ": " + detail;
            break;
        }
        case CURLE_OPERATION_TIMEDOUT:
            what = "weather service did not answer within " + std::to_string(settings_.timeout_s) +
                   " s";
            break;
        case CURLE_WRITE_ERROR:
            what = body.too_large ? "answer too large (over 1 MiB)" : "cannot store the answer";
            break;
        default:
            what = "request to " + host + " failed: " + detail;
            break;
        }
        throw std::runtime_error(without_key(what));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    try {
        auto answer = nlohmann::json::parse(body.data);
        status_ = status;
        return answer;
    } catch (const nlohmann::json::parse_error& e) {
        throw std::runtime_error("answer is not JSON (at byte " + std::to_string(e.byte) + ")");
    } catch (const nlohmann::json::exception& e) {
        // such as a number too large for a double
        throw std::runtime_error(std::string("answer is not usable JSON: ") + e.what());
    }
}

nlohmann::json weather_data(const std::string& query) {
    auto& client = current();
    if (!client) client = std::make_unique<WeatherClient>(load_settings());
    return client->get(query);
}

long last_status() {
    const auto& client = current();
    return client ? client->status() : 0;
}

std::string without_key(std::string text) {
    const auto& client = current();
    return client ? client->without_key(std::move(text)) : text;
}

void use_client(std::unique_ptr<WeatherClient> client) {
    current() = std::move(client);
}

} // namespace pogoda
