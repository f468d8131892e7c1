#pragma once
// A stand-in for the weather service on 127.0.0.1: canned current-weather answers in the real
// service's shape, and the faults of a broken service or network, acted out for the cities it
// is told.

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace standin {

// The key the stand-in accepts unless told another.
inline constexpr const char* sample_key = "00000000000000000000000000005a3c";

struct Answer {
    int status;
    std::string body;
};

// What a broken service answers.
enum class Fault {
    html,         // 200 with an HTML page
    redirect,     // 302 to Konin's weather
    empty,        // 200 with an empty body
    cut_json,     // 200 with JSON cut off
    hang,         // Konin's weather after 30 s
    slow,         // Konin's weather after 1.5 s
    slow_unknown, // 404 after 1.5 s
    big,          // 200 with 2 MiB of body
    broken,       // promises 4000 bytes, sends 100, then closes the connection
};

// The reserved cities with which the stand-in program acts out each fault, for ./run and the
// tests that drive the built program: test-html, test-redirect, and so on.
const std::vector<std::pair<std::string, Fault>>& named_faults();

// A certificate and its key, both PEM files: the stand-in speaks HTTPS with them.
struct Tls {
    std::string cert, key;
};

class Standin {
  public:
    // Throws when the certificate or its key cannot be loaded.
    explicit Standin(std::string key = sample_key, std::string log_path = {}, Tls tls = {});
    ~Standin();
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    // Binds address:port (0: a free port) and returns the port; throws, saying why, when it
    // cannot (a port in use is refused, not shared).
    int bind(int port = 0, const std::string& address = "127.0.0.1");
    // Serves until stop(); blocks. Throws when it was not bound or accepting connections fails.
    void listen();
    // bind(port) unless bound already, and listen() on a thread of its own. Returns the port once
    // the stand-in answers on it; throws when listening fails.
    int start(int port = 0);
    void stop();

    // Acts out a service that closes each kept-alive connection just after reading its next
    // request: the first request on a connection is answered, the second is read and the
    // connection closed without an answer, so the client sends it again on a new one.
    void drop_kept_alive(bool on) { drop_kept_alive_ = on; }

    // Acts out a network that forgets the connections it carries: when the first request for
    // `city` arrives, every connection open then (that request's own too) goes silent, reading
    // requests and answering none until stop(). Connections made later answer.
    void go_silent_on(const std::string& city);

    // Acts out a service slow to start on a new connection: the first request on each
    // connection is answered after `ms` milliseconds.
    void slow_new_connections(int ms) { slow_new_ms_ = ms; }

    // Acts out a slow service: every weather request is answered after `ms` milliseconds.
    void slow_answers(int ms) { slow_ms_ = ms; }

    // Replaces the answers for one city (exact name): each request takes the next one, and the
    // last one stays.
    void set_answers(const std::string& city, std::vector<Answer> answers);

    // Answers requests for `city` (exact name) with the fault.
    void act_out(const std::string& city, Fault fault);

    // Requests read (dropped ones too, but not /stats), and the connections they came on.
    int requests() const;
    int connections() const;
    std::vector<int> peer_ports() const;      // the client's port of each connection, ascending
    std::vector<std::string> targets() const; // raw request targets, in order
    // The headers of each request, name and value as sent, in the order of targets().
    std::vector<std::vector<std::pair<std::string, std::string>>> headers() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> listening_ended_{false};
    std::exception_ptr listen_failure_;
    std::string key_;
    std::string log_path_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> drop_kept_alive_{false};
    std::atomic<int> slow_new_ms_{0};
    std::atomic<int> slow_ms_{0};
    std::string silent_city_;
    bool gone_silent_ = false;
    std::set<std::pair<std::string, int>> silent_peers_;
    bool tls_ = false;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Answer>> overrides_;
    std::map<std::string, Fault> faults_;
    std::set<std::pair<std::string, int>> peers_;
    std::vector<std::string> targets_;
    std::vector<std::vector<std::pair<std::string, std::string>>> headers_;
};

// The canned answer for a city, or a 404 answer; exposed for tests of the stand-in's data.
Answer canned_answer(const std::string& city);

} // namespace standin
