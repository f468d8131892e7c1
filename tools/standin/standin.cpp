#include "standin.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

namespace standin {
namespace {

using nlohmann::ordered_json;

struct City {
    const char* name;
    int id;
    double lat, lon;
    int weather_id;
    const char* main;
    const char* description;
    const char* icon;
    ordered_json temp; // kelvin, as the service writes it
    ordered_json pressure, humidity, speed;
    int deg;
};

// Numbers are written as the service writes them: some whole, some with a fraction.
const std::vector<City>& cities() {
    static const std::vector<City> list = {
        {"Konin", 3095049, 52.2230, 18.2511, 803, "Clouds", "zachmurzenie umiarkowane", "04d",
         285.93, 998, 81, 3.6, 240},
        {"Zielona Góra", 3080165, 51.9355, 15.5064, 800, "Clear", "bezchmurnie", "01d", 268.15,
         1021, 74, 4, 90},
        {"Łódź", 3093133, 51.7500, 19.4667, 804, "Clouds", "zachmurzenie duże", "04d", 283.99, 1009,
         88, 5.14, 200},
        {"Gdańsk", 3099434, 54.3520, 18.6466, 501, "Rain", "umiarkowane opady deszczu", "10d",
         288.4, 1003, 93, 7.2, 270},
        {"Kraków", 3094802, 50.0833, 19.9167, 500, "Rain", "słabe opady deszczu", "10d", 278, 1012,
         90, 2.06, 150},
        {"Wrocław", 3081368, 51.1000, 17.0333, 741, "Fog", "mgła", "50d", 276.2, 1018, 100, 1.0, 0},
        {"Poznań", 3088171, 52.4069, 16.9299, 721, "Haze", "zamglenie", "50d", 290.15, 1015, 64,
         3.09, 310},
        {"Zakopane", 3080866, 49.2992, 19.9496, 601, "Snow", "śnieg", "13d", 265.4, 1010, 85, 4.63,
         180},
        {"Warszawa", 756135, 52.2298, 21.0118, 721, "Haze", "zamglenie", "50d", 283.15, 1013, 77,
         2.57, 100},
        {"Szczecin", 3083829, 53.4289, 14.5530, 300, "Drizzle", "mżawka", "09d", 281.6, 1006, 95,
         6.17, 230},
    };
    return list;
}

ordered_json answer_for(const City& c) {
    return {
        {"coord", {{"lon", c.lon}, {"lat", c.lat}}},
        {"weather",
         {{{"id", c.weather_id},
           {"main", c.main},
           {"description", c.description},
           {"icon", c.icon}}}},
        {"base", "stations"},
        {"main",
         {{"temp", c.temp},
          {"feels_like", c.temp},
          {"temp_min", c.temp},
          {"temp_max", c.temp},
          {"pressure", c.pressure},
          {"humidity", c.humidity}}},
        {"visibility", 10000},
        {"wind", {{"speed", c.speed}, {"deg", c.deg}}},
        {"clouds", {{"all", 75}}},
        {"dt", 1765800000},
        {"sys",
         {{"type", 2},
          {"id", 2000001},
          {"country", "PL"},
          {"sunrise", 1765780000},
          {"sunset", 1765808000}}},
        {"timezone", 3600},
        {"id", c.id},
        {"name", c.name},
        {"cod", 200},
    };
}

const char* not_found = R"({"cod":"404","message":"city not found"})";
const char* bad_key =
    R"({"cod":401, "message": "Invalid API key. Please see https://openweathermap.org/faq#error401 for more info."})";

} // namespace

Answer canned_answer(const std::string& city) {
    for (const auto& c : cities())
        if (city == c.name) return {200, answer_for(c).dump()};
    return {404, not_found};
}

Standin::Standin(std::string key, std::string log_path)
    : server_(std::make_unique<httplib::Server>()), key_(std::move(key)),
      log_path_(std::move(log_path)) {
    auto& s = *server_;
    s.set_keep_alive_max_count(1'000'000);
    s.set_keep_alive_timeout(60);
    s.set_tcp_nodelay(true); // headers and body go out in two writes
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        if (req.path == "/stats") return httplib::Server::HandlerResponse::Unhandled;
        std::lock_guard lock(mutex_);
        peers_.insert({req.remote_addr, req.remote_port});
        targets_.push_back(req.target);
        if (!log_path_.empty()) {
            std::ofstream log(log_path_, std::ios::app);
            log << req.method << ' ' << req.target << '\n';
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/stats", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            nlohmann::json{{"requests", requests()}, {"connections", connections()}}.dump(),
            "application/json");
    });
    s.Get("/data/2.5/weather", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string city = req.get_param_value("q");
        if (!req.has_param("q") || req.get_param_value("appid") != key_) {
            res.status = 401;
            res.set_content(bad_key, "application/json; charset=utf-8");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            auto it = overrides_.find(city);
            if (it != overrides_.end()) {
                auto& queue = it->second;
                res.status = queue.front().status;
                res.set_content(queue.front().body, "application/json; charset=utf-8");
                if (queue.size() > 1) queue.erase(queue.begin());
                return;
            }
        }
        // Reserved names that act out what a broken service or network does.
        if (city == "test-html") {
            res.status = 200;
            res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
        } else if (city == "test-redirect") {
            res.status = 302;
            res.set_header("Location", "/data/2.5/weather?q=Konin&appid=" + key_ + "&lang=pl");
            res.set_content(R"({"cod":"302","message":"moved"})", "application/json");
        } else if (city == "test-empty") {
            res.status = 200;
            res.set_content("", "application/json");
        } else if (city == "test-cut-json") {
            res.status = 200;
            res.set_content(R"({"main":{"temp":285.93,"humid)", "application/json");
        } else if (city == "test-hang") {
            for (int i = 0; i < 600 && !stopping_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            res.status = 200;
            res.set_content(canned_answer("Konin").body, "application/json");
        } else if (city == "test-big") {
            res.status = 200;
            res.set_content(std::string(2 << 20, ' ') + "{}", "application/json");
        } else if (city == "test-broken") {
            // promises 4000 bytes, sends 100, then closes the connection
            res.set_content_provider(4000, "application/json",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;
                                         std::string part(100, ' ');
                                         sink.write(part.data(), part.size());
                                         return true;
                                     });
        } else {
            Answer a = canned_answer(city);
            res.status = a.status;
            res.set_content(a.body, "application/json; charset=utf-8");
        }
    });
}

Standin::~Standin() {
    stop();
}

int Standin::bind(int port) {
    int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                          : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    return bound;
}

void Standin::listen() {
    server_->listen_after_bind();
}

int Standin::start(int port) {
    int bound = bind(port);
    thread_ = std::thread([this] { listen(); });
    while (!server_->is_running() && thread_.joinable())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bound;
}

void Standin::stop() {
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void Standin::set_answers(const std::string& city, std::vector<Answer> answers) {
    if (answers.empty()) throw std::invalid_argument("set_answers needs at least one answer");
    std::lock_guard lock(mutex_);
    overrides_[city] = std::move(answers);
}

int Standin::requests() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(targets_.size());
}

int Standin::connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(peers_.size());
}

std::vector<std::string> Standin::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

} // namespace standin
