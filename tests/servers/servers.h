#pragma once
// The test servers, each started by the test that needs it, with its behaviour set beside the
// test's assertion: a weather service that speaks HTTP/1.1 or HTTP/2 and acts out faults per
// request, a service or proxy that acts out a script over bare sockets, a TCP relay that forgets
// its connections, a name server, an HTTP and SOCKS5 proxy, nghttpx in front of a backend, and a
// throwaway certificate authority. Every server binds port 0 and reports the port it got.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st; // OpenSSL's SSL_CTX

namespace servers {

// A port free on 127.0.0.1 a moment ago: bound, then closed again, so nothing listens on it.
// Only for a port that must stay closed; a server binds port 0 instead.
int free_port();
// Whether something accepts connections on 127.0.0.1:port.
bool answers_on(int port);

// A certificate authority made by openssl in a temporary folder, and one server certificate
// it signed for `names` (DNS names, or IP addresses), sharing one key.
struct TestCa {
    explicit TestCa(const std::vector<std::string>& names = {"localhost", "127.0.0.1"});
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;
    bool ok = false;
    std::string dir, ca, cert, key; // the folder and the three PEM files in it
};

// One request as the service read it.
struct Request {
    std::string target;    // as sent: /data/2.5/weather?q=...
    std::string city;      // the q parameter, decoded
    int connection = 0;    // 1 for the first connection made to the server, and so on
    int on_connection = 0; // 1 for the first request on its connection, 2 for the next...
    bool http2 = false;
    bool kept() const { return on_connection > 1; }
};

// What the service does with one request.
struct Act {
    enum Kind {
        answer,            // status and body, after delay_ms
        silent,            // reads on, answers nothing, until the client gives up
        silent_then_close, // answers nothing, closes the connection after delay_ms
        close_unanswered,  // closes the connection at once
        reset_mid_answer,  // the head and half the body, then a TCP reset
        stream_reset,      // HTTP/2: RST_STREAM(INTERNAL_ERROR) for this request
        refused_stream,    // HTTP/2: RST_STREAM(REFUSED_STREAM): not processed, the connection kept
        goaway,            // HTTP/2: GOAWAY, this request not processed, then closes
    } kind = answer;
    int status = 200;
    std::string body; // empty: the stand-in's canned answer for the city
    int delay_ms = 0;
    static Act with(Kind k, int ms = 0) { return {k, 200, {}, ms}; }
};

using Handler = std::function<Act(const Request&)>;

// A weather service on 127.0.0.1: plain HTTP/1.1, or TLS with HTTP/2 chosen by ALPN (and
// HTTP/1.1 over TLS for a client that does not offer h2). Each request is given to the
// handler; without one, every request is answered.
class Service {
  public:
    // tls: a certificate and key (PEM files) to speak TLS with; empty for plain HTTP.
    explicit Service(std::string cert = {}, std::string key = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int port() const { return port_; }
    void set_handler(Handler h);
    // Closes a connection once it has been idle (no request pending) for `ms`; 0: never.
    void close_idle_after(int ms) { idle_ms_ = ms; }

    // How many times a request for `city` was read, on any connection.
    int sends(const std::string& city) const;
    std::vector<Request> requests() const;
    int connections_made() const { return made_; }
    int connections_open() const { return open_; }
    // connections_open() once it has settled at `n`, or after `ms` when it does not.
    int connections_open_settled(int n, int ms = 1000) const;

  private:
    struct Impl;
    friend struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::atomic<int> idle_ms_{0}, made_{0}, open_{0};
};

// A service or proxy on 127.0.0.1 that acts out a script over bare sockets, for what the other
// servers cannot be made to do: `act` runs for each connection on a thread of its own, with the
// connection's number (from 0), and the connection is closed when it returns.
class Scripted {
  public:
    using Act = std::function<void(Scripted&, int fd, int connection)>;
    explicit Scripted(Act act);
    ~Scripted();
    Scripted(const Scripted&) = delete;
    Scripted& operator=(const Scripted&) = delete;
    int port = 0; // 0 when it could not listen
    // Requests read whole, connections accepted, connections still open.
    std::atomic<int> requests{0}, connections{0}, open{0};

    // What happened, in order: "accepted N", "read N" (a request's head), "closing N" (before
    // the script's end closes it), N counting connections from 1.
    std::vector<std::string> events() const;
    // Whether event `a` came before `b`; false when either did not happen.
    bool before(const std::string& a, const std::string& b) const;

    // Reads one request's head (into `head` where given); false when the peer closed first, or
    // the test ends.
    bool read_request(int fd, std::string* head = nullptr);
    // Waits `ms`, or until the peer closes or the test ends.
    void wait(int fd, int ms);
    // Answers every request with `text`, as long as the peer keeps the connection.
    void answer_all(int fd, const std::string& text);
    static void send(int fd, const std::string& text);
    static std::string response(int status, const std::string& headers, const std::string& body);
    static std::string konin(); // the stand-in's answer for Konin
    // Konin's answer but its last 100 bytes, then a TCP reset when the connection is closed.
    static void reset_midway(int fd);

  private:
    void note(const std::string& event);
    int number(int fd) const;
    int fd_;
    Act act_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::map<int, int> numbers_; // open descriptor -> connection number, from 1
    std::vector<std::thread> threads_;
    std::thread accepting_;
};

// A TCP relay on 127.0.0.1 to `backend` on 127.0.0.1, which can forget the connections it
// carries, as a NAT or a new network does: go_silent() makes every connection open then pass
// nothing more either way, while connections made later are carried as before.
class Relay {
  public:
    explicit Relay(int backend);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    int port = 0;
    void go_silent() { silence_ = true; }

  private:
    void serve();
    int fd_, backend_;
    std::atomic<bool> stopping_{false}, silence_{false};
    std::thread thread_;
};

// A name server on addr:53 (UDP), the port the C library's resolver asks, so it needs root in
// a network namespace of its own. It answers A queries for the names it knows, an empty answer
// for their other types, and "no such name" for the rest; or acts out a fault. A name's
// addresses are IPv4 addresses separated by spaces ("127.0.0.5 127.0.0.1"), answered in that
// order.
class NameServer {
  public:
    enum Behaviour { answers, late, silent, servfail, nxdomain };
    NameServer(const std::string& addr, std::map<std::string, std::string> names);
    ~NameServer();
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;
    bool ok() const { return fd_ >= 0; }
    // late: every answer after `late_ms`.
    void behave(Behaviour b, int late_ms = 4500) {
        late_ms_ = late_ms;
        behaviour_ = b;
    }
    // For one name only, over what behave() says for the rest.
    void behave_for(const std::string& name, Behaviour b);
    // `name` now at `addresses`, as a service that moved.
    void move(const std::string& name, const std::string& addresses);
    int queries() const { return queries_; }
    // The queries for one name, of any type.
    int queries(const std::string& name);

  private:
    void serve();
    int fd_ = -1;
    std::map<std::string, std::string> names_; // name -> IPv4 addresses
    std::atomic<Behaviour> behaviour_{answers};
    std::atomic<int> late_ms_{4500}, queries_{0};
    std::mutex mutex_;
    std::map<std::string, Behaviour> for_name_;
    std::map<std::string, int> asked_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Every packet to `address` dropped while this lives, as by a host that is gone (iptables, in
// the network namespace of the process's own). The address is the loopback's own too: the
// resolver sorts a name's addresses by how well they match the source address, and would
// otherwise put 127.0.0.1 first. Needs root.
class BlackHole {
  public:
    explicit BlackHole(std::string address);
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    bool ok() const { return ok_; }
    // The packets dropped so far: a connection tried there shows as its SYNs.
    int packets() const;

  private:
    std::string address_;
    bool ok_ = false;
};

// Moves this process into a network and mounts of its own, with the loopback up and mounts
// that reach no other process; must come before any thread. Needs root. Empty when done, or
// why it was not.
std::string own_namespaces();

// Name servers on 127.0.0.10, .11 and so on that know `names` (name -> IPv4 addresses), named by
// a private /etc/resolv.conf, with a private /etc/hosts that knows localhost alone: in
// namespaces of the process's own, while this lives. `options`: a resolv.conf options line's
// words, such as "timeout:30 attempts:3".
class PrivateNames {
  public:
    PrivateNames(int count, const std::map<std::string, std::string>& names,
                 const std::string& options = "");
    ~PrivateNames();
    PrivateNames(const PrivateNames&) = delete;
    PrivateNames& operator=(const PrivateNames&) = delete;
    bool ok() const;
    NameServer& operator[](int i) { return *servers_[i]; }
    int size() const { return int(servers_.size()); }

  private:
    std::string dir_;
    std::vector<std::unique_ptr<NameServer>> servers_;
    std::vector<std::string> mounted_;
};

// A proxy on 127.0.0.1: HTTP (CONNECT for https, an absolute address for http), SOCKS5 (no
// authentication or a user name and password; an address or a name, which it looks up itself)
// or SOCKS4 and SOCKS4a. What it was asked is "SOCKS4 HOST:PORT" for either of the last two.
// It refuses with 407 or 502 when told to.
class Proxy {
  public:
    // bad_gateway: SOCKS5 refuses the way too ("not allowed"); silent: reads the request (or
    // SOCKS's first byte), keeps the connection, says nothing; resets: begins an answer to an
    // HTTP request, then resets the connection
    enum Behaviour { forwards, needs_authentication, bad_gateway, silent, resets };
    // An https:// proxy where `cert` and `key` are given.
    explicit Proxy(const std::string& cert = "", const std::string& key = "");
    ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    int port = 0;
    void behave(Behaviour b) { behaviour_ = b; }
    // Carries every request to 127.0.0.1:port, whatever host it names.
    void send_all_to(int port) { backend_ = port; }
    // What it was asked, one entry each: the HTTP request line, or "SOCKS5 HOST:PORT".
    std::vector<std::string> requests() const;
    // The credentials it was given: a Proxy-Authorization value, or SOCKS5's "USER:PASSWORD".
    std::vector<std::string> credentials() const;

  private:
    void serve();
    void carry(int client);
    void untls(int client); // TLS off the client's connection, the rest carried as plain
    void hold(int client);
    void http(int client, std::string head);
    void socks(int client);
    void socks4(int client);
    int fd_;
    ::ssl_ctx_st* tls_ = nullptr;
    std::atomic<Behaviour> behaviour_{forwards};
    std::atomic<int> backend_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_, credentials_;
    std::vector<std::thread> threads_;
    std::thread thread_;
};

// nghttpx speaking HTTP/2 (and HTTP/1.1) over TLS on 127.0.0.1, in front of a backend on
// 127.0.0.1. nghttpx must be given its port: a port taken meanwhile by another program is
// retried with another.
class NghttpxFront {
  public:
    static std::string program(); // empty when nghttpx is not installed
    // The certificate and key of `ca`; the protocols of the requests go to `log`, one a line.
    NghttpxFront(int backend, const TestCa& ca, std::string log = "/dev/null");
    ~NghttpxFront();
    NghttpxFront(const NghttpxFront&) = delete;
    NghttpxFront& operator=(const NghttpxFront&) = delete;
    int port = 0; // 0 when it did not start
    std::string protocols() const;

  private:
    int pid_ = -1;
    std::string log_;
};

} // namespace servers
