#pragma once
// The weather service's client: one kept for the run, its certificate store and its limits. Only
// the service and the tests see it; the rest of the program asks weather_data.

#include "service/budget.h"
#include "service/settings.h"
#include "service/weather_data.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace pogoda {

// Bodies larger than this fail the request.
inline constexpr std::size_t max_answer_bytes = 1 << 20;

// Where libcurl finds the certificates it trusts. SSL_CERT_FILE (a file of certificates) and
// SSL_CERT_DIR (a hashed folder, or several joined by ':') each stand in for their half of the
// system's store, as OpenSSL reads them. Without SSL_CERT_FILE, and with the system's hashed
// folder there, certificates are looked up in that folder one by one rather than the whole
// bundle file read for the first connection; the folder holds the same certificates.
struct CaStore {
    // CURLOPT_CAINFO and CURLOPT_CAPATH: nullopt keeps libcurl's default, "" sets none.
    std::optional<std::string> file, dir;
    bool operator==(const CaStore&) const = default;
};
inline constexpr const char* system_cert_folder = "/etc/ssl/certs";
// From the two variables' values (nullptr or empty: unset) and whether the system's folder is
// hashed.
CaStore ca_store(const char* cert_file, const char* cert_dir, bool system_folder_hashed);
// From the environment and the system's folder.
CaStore ca_store();

// One client for the whole run, so that requests reuse the connection. How a request runs, and
// when it goes out a second time, is told at the top of client.cpp.
class WeatherClient {
  public:
    explicit WeatherClient(Settings settings);
    ~WeatherClient();
    WeatherClient(WeatherClient&&) noexcept;
    WeatherClient& operator=(WeatherClient&&) noexcept;
    WeatherClient(const WeatherClient&) = delete;
    WeatherClient& operator=(const WeatherClient&) = delete;

    // GET base/data/2.5/weather?QUERY&appid=KEY&lang=pl.
    Answer get(const std::string& query);
    // Starts get(query)'s request without waiting for it, with its limit from now: the next get
    // of the same query goes on with it and reads its answer (or says why it failed); any other
    // request first stops it. A request that cannot start keeps its line for that get.
    void start(const std::string& query);
    // Takes a started request as far as it goes without waiting: a step of its name lookup,
    // connection or answer.
    void advance();
    // Whether a request started by start() waits for its get().
    bool started() const { return early_ != nullptr; }
    const Settings& settings() const { return settings_; }
    // Connections (TCP sockets) made in this client's life, to the service or its proxy.
    int connections_made() const;

    struct State; // the handles, the attempts and the open sockets
    struct Early; // a request started ahead of its get()

  private:
    Settings settings_;
    CaStore ca_;
    std::unique_ptr<State> state_;
    std::unique_ptr<Early> early_; // after state_: stopped before the handles go
};

} // namespace pogoda
