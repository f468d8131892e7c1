/*
 * Runs a local HTTP or HTTPS server that imitates a weather service's /data/2.5/weather endpoint,
 * with canned JSON for ten cities and per-city failures acted out on request. A pre-routing
 * handler records each request's target, headers and peer pair, and may delay, silence or cut the
 * connection before routing. The weather handler checks q and appid, then serves queued override
 * answers first, then a registered fault, then the canned answer. Every piece of shared state is
 * guarded by mutex_. bind() must come before listen(); start() binds if needed, listens on a
 * thread and returns once /stats answers; stop() ends listening and joins.
 */
#include "standin.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace standin {
namespace {

using nlohmann::ordered_json;

// The temp, pressure, humidity and speed fields are ordered_json so that each keeps its written
// form when dumped: Kraków's temp 278 dumps as 278 and not 278.0.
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
    // A function-local static, so the table is built once, on the first call, and reused after
    // that.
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

// ordered_json keeps keys in insertion order, so every answer has the same layout. feels_like,
// temp_min and temp_max all repeat temp, and every field not taken from City is the same for every
// city.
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

// cod is a string in this body but a number in bad_key, so clients receive both forms.
const char* not_found = R"({"cod":"404","message":"city not found"})";
const char* bad_key =
    R"({"cod":401, "message": "Invalid API key. Please see https://openweathermap.org/faq#error401 for more info."})";

// Shuts down the accepted connection from addr:port to our local_port. cpp-httplib does not give
// its handlers the socket, so it is found among the process's descriptors by its two ends,
// which no other socket shares.
int find_connection(int local_port, const std::string& addr, int port) {
    // Walks every descriptor of the process. Descriptors that are not sockets fail getsockname and
    // are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != local_port)
            continue;
        len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            ntohs(peer.sin_port) != port)
            continue;
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        // The peer address is compared as dotted text, and the first descriptor that matches is
        // returned.
        if (addr == text) return fd;
    }
    return -1;
}

void shut_connection(int local_port, const std::string& addr, int port) {
    // shutdown, not close, so the descriptor stays open for the library to close; pending reads
    // see end of stream and later writes fail.
    if (const int fd = find_connection(local_port, addr, port); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Whether the client has closed its end (or the connection is gone).
bool closed_by_client(int fd) {
    // The zero timeout makes this a check that returns at once. A negative fd, such as
    // find_connection's -1 for a socket it could not find, counts as closed, so callers stop
    // waiting.
    pollfd p{fd, POLLRDHUP, 0};
    return fd < 0 || (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

} // namespace

const std::vector<std::pair<std::string, Fault>>& named_faults() {
    static const std::vector<std::pair<std::string, Fault>> list = {
        {"test-html", Fault::html},
        {"test-redirect", Fault::redirect},
        {"test-empty", Fault::empty},
        {"test-cut-json", Fault::cut_json},
        {"test-hang", Fault::hang},
        {"test-slow", Fault::slow},
        {"test-big", Fault::big},
        {"test-broken", Fault::broken},
        {"test-slow-unknown", Fault::slow_unknown},
    };
    return list;
}

// Names must match byte for byte, Polish letters included. For example, "konin" or any unlisted
// name gets 404 with not_found.
Answer canned_answer(const std::string& city) {
    for (const auto& c : cities())
        if (city == c.name) return {200, answer_for(c).dump()};
    return {404, not_found};
}

namespace {

// A plain Server is built when no certificate is given. An SSLServer that cannot load its files
// throws, so the Standin constructor fails.
std::unique_ptr<httplib::Server> make_server(const Tls& tls) {
    if (tls.cert.empty()) return std::make_unique<httplib::Server>();
    auto server = std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str());
    if (!server->is_valid())
        throw std::runtime_error("cannot load the certificate " + tls.cert + " with the key " +
                                 tls.key);
    return server;
}

} // namespace

// tls_ only records whether HTTPS is in use, so that start()'s probe picks the matching scheme.
Standin::Standin(std::string key, std::string log_path, Tls tls)
    : server_(make_server(tls)), key_(std::move(key)), log_path_(std::move(log_path)),
      tls_(!tls.cert.empty()) {
    auto& s = *server_;
    // Clients may reuse one connection for many requests. kept-alive detection and the drop option
    // both depend on this.
    s.set_keep_alive_max_count(1'000'000);
    s.set_keep_alive_timeout(60);
    s.set_tcp_nodelay(true); // headers and body go out in two writes
    // cpp-httplib's own options add SO_REUSEPORT, with which a second stand-in on a port in use
    // shares it silently instead of failing.
    s.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Runs before routing for every request. Returning Handled skips the route handlers; returning
    // Unhandled lets them answer.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        // /stats bypasses recording, delays and silence, so start()'s probes and stats queries
        // never change the counts.
        if (req.path == "/stats") return httplib::Server::HandlerResponse::Unhandled;
        bool kept_alive = false, silent = false;
        {
            std::lock_guard lock(mutex_);
            kept_alive = !peers_.insert({req.remote_addr, req.remote_port}).second;
            // This fires only once per go_silent_on call. The first request asking for
            // silent_city_ snapshots every peer pair seen so far, this one included, and
            // connections opened later stay unaffected.
            if (!gone_silent_ && !silent_city_.empty() &&
                req.get_param_value("q") == silent_city_) {
                gone_silent_ = true;
                silent_peers_ = peers_;
            }
            // Checked on every request, so later requests on a snapshotted connection are held as
            // well.
            silent = silent_peers_.count({req.remote_addr, req.remote_port}) > 0;
            // targets_ and headers_ each grow by one entry per recorded request, in arrival order;
            // requests() is targets_.size().
            targets_.push_back(req.target);
            auto& sent = headers_.emplace_back();
            for (const auto& h : req.headers)
                // the HTTP library adds the two ends' addresses as headers of its own
                if (h.first != "REMOTE_ADDR" && h.first != "REMOTE_PORT" &&
                    h.first != "LOCAL_ADDR" && h.first != "LOCAL_PORT")
                    sent.push_back(h);
            // The log is reopened and appended while the lock is held, so lines from concurrent
            // requests never interleave.
            if (!log_path_.empty()) {
                std::ofstream log(log_path_, std::ios::app);
                log << req.method << ' ' << req.target << '\n';
            }
        }
        // slow_new_ms_ delays only the first request of a connection. A silent connection waits up
        // to one hour instead.
        if (silent || (!kept_alive && slow_new_ms_ > 0)) {
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(silent ? 3'600'000 : slow_new_ms_.load());
            // a silent connection holds its thread until the client gives it up
            const int fd = silent ? find_connection(port_, req.remote_addr, req.remote_port) : -2;
            // The loop checks every 20 ms, and stopping_ ends it early so that stop() is not held
            // up.
            while (!stopping_ && std::chrono::steady_clock::now() < until &&
                   (fd == -2 || !closed_by_client(fd)))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (silent) {
                // The connection is shut before the library writes anything, so the client never
                // gets an answer.
                shut_connection(port_, req.remote_addr, req.remote_port);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        // This delay adds to the new-connection delay. With slow_new_ms_ 200 and slow_ms_ 100, a
        // connection's first request waits about 300 ms and later requests about 100 ms.
        if (!silent && slow_ms_ > 0) {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(slow_ms_.load());
            while (!stopping_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Only requests that reuse a connection are dropped; the first request on each connection
        // is answered.
        if (kept_alive && drop_kept_alive_) {
            // the answer written after this goes nowhere, and the connection is closed
            shut_connection(port_, req.remote_addr, req.remote_port);
            return httplib::Server::HandlerResponse::Handled;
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
        // A missing q or a missing or wrong appid gives 401. This check comes before overrides and
        // faults, so the reserved cities also need the right key.
        if (!req.has_param("q") || req.get_param_value("appid") != key_) {
            res.status = 401;
            res.set_content(bad_key, "application/json; charset=utf-8");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Overrides take precedence over faults and canned data.
            auto it = overrides_.find(city);
            if (it != overrides_.end()) {
                auto& queue = it->second;
                res.status = queue.front().status;
                res.set_content(queue.front().body, "application/json; charset=utf-8");
                // The front answer is removed only while others remain, so the last one repeats.
                // For example, answers {503, 200} give 503 once and then 200 for every later
                // request.
                if (queue.size() > 1) queue.erase(queue.begin());
                return;
            }
        }
        // The fault is read under its own short lock, so the sleeps below run without holding
        // mutex_.
        std::optional<Fault> fault;
        {
            std::lock_guard lock(mutex_);
            if (auto f = faults_.find(city); f != faults_.end()) fault = f->second;
        }
        if (!fault) {
            const Answer a = canned_answer(city);
            res.status = a.status;
            res.set_content(a.body, "application/json; charset=utf-8");
            return;
        }
        switch (*fault) {
        case Fault::html:
            res.status = 200;
            res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
            break;
        case Fault::redirect:
            res.status = 302;
            // Redirects to Konin with the same key, so a client that follows the redirect receives
            // a valid answer.
            res.set_header("Location", "/data/2.5/weather?q=Konin&appid=" + key_ + "&lang=pl");
            res.set_content(R"({"cod":"302","message":"moved"})", "application/json");
            break;
        case Fault::empty:
            res.status = 200;
            res.set_content("", "application/json");
            break;
        case Fault::cut_json:
            res.status = 200;
            res.set_content(R"({"main":{"temp":285.93,"humid)", "application/json");
            break;
        case Fault::hang:
            // 600 steps of 50 ms make 30 s before Konin's answer is sent, unless stop() cuts the
            // wait short.
            for (int i = 0; i < 600 && !stopping_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            res.status = 200;
            res.set_content(canned_answer("Konin").body, "application/json");
            break;
        case Fault::slow:
        case Fault::slow_unknown: {
            // a slow service: Konin's weather, or no such city, after a second and a half
            for (int i = 0; i < 30 && !stopping_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The wait is 30 steps of 50 ms, which is 1.5 s. slow answers with Konin; slow_unknown
            // looks up the requested name, so "test-slow-unknown" itself matches no city and gets
            // 404.
            const Answer a = canned_answer(*fault == Fault::slow ? "Konin" : city);
            res.status = a.status;
            res.set_content(a.body, "application/json; charset=utf-8");
            break;
        }
        case Fault::big:
            res.status = 200;
            // 2 << 20 is 2,097,152 spaces followed by "{}", so the body is about 2 MiB long.
            res.set_content(std::string(2 << 20, ' ') + "{}", "application/json");
            break;
        case Fault::broken:
            // The declared length is 4000, but the provider writes 100 bytes on its first call and
            // returns false on the next, ending the body short.
            res.set_content_provider(4000, "application/json",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;
                                         std::string part(100, ' ');
                                         sink.write(part.data(), part.size());
                                         return true;
                                     });
            break;
        }
    });
}

Standin::~Standin() {
    stop();
}

// Binding is allowed only once. errno is cleared first, so the message adds an OS reason only when
// the failed call set one.
int Standin::bind(int port, const std::string& address) {
    if (port_) throw std::logic_error("the stand-in is bound already");
    errno = 0;
    int bound = port == 0 ? server_->bind_to_any_port(address)
                          : (server_->bind_to_port(address, port) ? port : -1);
    if (bound <= 0) {
        const int why = errno;
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) +
                                 (why ? std::string(": ") + std::strerror(why) : ""));
    }
    // A non-zero port_ marks the server as bound. The pre-routing handler also uses it to find
    // connection sockets.
    port_ = bound;
    return bound;
}

void Standin::listen() {
    if (!port_) throw std::logic_error("the stand-in listens only once bound");
    // false when accepting failed; a stop() ends it with true
    if (!server_->listen_after_bind() && !stopping_)
        throw std::runtime_error("stopped listening on 127.0.0.1:" + std::to_string(port_) +
                                 ": accepting a connection failed");
}

// Returns the bound port only after the server has answered its own /stats request with 200.
int Standin::start(int port) {
    if (thread_.joinable()) throw std::logic_error("the stand-in is started already");
    const int bound = port_ ? port_ : bind(port);
    // Reset before the thread starts, so the wait below concerns this run only.
    listening_ended_ = false;
    thread_ = std::thread([this] {
        try {
            listen();
        } catch (...) {
            // Captured here so the failure can be rethrown on the thread that called start().
            listen_failure_ = std::current_exception();
        }
        listening_ended_ = true;
    });
    // Serving is known only from an answer; listening may also end before the first one.
    httplib::Client probe((tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") +
                          std::to_string(bound));
    probe.enable_server_certificate_verification(false); // it is our own
    probe.set_connection_timeout(1);
    probe.set_read_timeout(1);
    // A loopback that is down (a network namespace not set up) refuses every probe: give up
    // rather than wait for ever.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Probes about every millisecond until it gets a 200. After 30 s it stops the server and
    // throws, citing the last probe's error.
    while (!listening_ended_) {
        auto r = probe.Get("/stats");
        if (r && r->status == 200) return bound;
        if (std::chrono::steady_clock::now() > give_up) {
            stop();
            throw std::runtime_error("the stand-in on 127.0.0.1:" + std::to_string(bound) +
                                     " does not answer itself within 30 s (" +
                                     httplib::to_string(r.error()) + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Listening ended before any answer: rethrow its failure, or report that it stopped.
    thread_.join();
    if (listen_failure_) std::rethrow_exception(listen_failure_);
    throw std::runtime_error("stopped listening on 127.0.0.1:" + std::to_string(bound));
}

void Standin::stop() {
    // Set first, so that handlers waiting in hang, slow or silent loops finish within one sleep
    // step.
    stopping_ = true;
    // ends a listen() that is serving, which start() waits for
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Re-arms the trigger: the next request for city takes a new snapshot of peers.
void Standin::go_silent_on(const std::string& city) {
    std::lock_guard lock(mutex_);
    silent_city_ = city;
    gone_silent_ = false;
    silent_peers_.clear();
}

void Standin::act_out(const std::string& city, Fault fault) {
    std::lock_guard lock(mutex_);
    // A later call for the same city replaces its earlier fault.
    faults_[city] = fault;
}

void Standin::set_answers(const std::string& city, std::vector<Answer> answers) {
    // An empty list is rejected because the weather handler always reads queue.front().
    if (answers.empty()) throw std::invalid_argument("set_answers needs at least one answer");
    std::lock_guard lock(mutex_);
    overrides_[city] = std::move(answers);
}

int Standin::requests() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(targets_.size());
}

// Counts every distinct peer pair seen so far, not only the connections still open.
int Standin::connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(peers_.size());
}

std::vector<int> Standin::peer_ports() const {
    std::lock_guard lock(mutex_);
    std::vector<int> ports;
    for (const auto& peer : peers_)
        ports.push_back(peer.second);
    std::sort(ports.begin(), ports.end());
    return ports;
}

// Returns a copy taken under the lock, so callers can read it while requests keep arriving.
std::vector<std::vector<std::pair<std::string, std::string>>> Standin::headers() const {
    std::lock_guard lock(mutex_);
    return headers_;
}

std::vector<std::string> Standin::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

} // namespace standin
