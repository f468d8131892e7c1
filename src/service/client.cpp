#include "service/client.h"

#include "service/http.h"
#include "service/outcome.h"
#include "service/proxy.h"
#include "service/terminal.h"
#include "service/words.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

// How a request runs. These rules hold on libcurl 7.88 and 8.14 alike:
// - It goes out at most twice: once on the kept connection, once on a new one. Every attempt
//   sends at most once (a second send, libcurl's own resend, is aborted before it goes out), an
//   attempt on the kept connection never opens a socket (libcurl's resend on a new connection
//   ends it instead), and a request has at most one attempt on a new connection.
// - Any end of the kept attempt before a complete answer (silence for the race's wait with no
//   byte back, a reset, a close, GOAWAY, a stream error, no usable kept connection at all)
//   starts the attempt on a new connection at once, within the one deadline, unless it runs.
//   So does a stream of a new connection that the service refused (RST_STREAM REFUSED_STREAM,
//   or a GOAWAY before the stream), which it did not process: the request's second send.
//   The first complete answer wins.
// - Every name is looked up by the client itself, on a thread of its own, with all that is left
//   of the limit: the service's, the proxy's, and the service's again for a SOCKS proxy that
//   takes an address. What is found is used for names_kept (service/budget.h), and handed to
//   libcurl (CURLOPT_RESOLVE), which then looks nothing up. A new connection keeps
//   connect_limit, its first address half of it where there are more; where the proxy looks
//   the service's name up during the connection (socks5h, socks4a, a CONNECT tunnel),
//   libcurl's connect phase has all that is left, and the client keeps that for the
//   connection to the proxy itself: it hands libcurl the proxy's addresses one at a time, and
//   an address not connected in its time starts the attempt, which has sent nothing, again on
//   the next (still the one attempt on a new connection), until none is left.
// - After a request, only the connection that gave the answer stays open: every other one is
//   shut down at once (shutdown() on its socket, HTTP/1.1 or HTTP/2 alike, which makes libcurl
//   drop it), and a request that brought no answer leaves no connection at all (a new multi
//   handle). libcurl's own FORBID_REUSE, set after a transfer, does not do this.
// - The proxy is chosen here from the variables as each release's libcurl reads them, no_proxy
//   included, and read apart here too: a failure names it by host and port, its user name and
//   password are kept as secrets that no line may hold, and one libcurl cannot use is refused
//   before any libcurl error could quote it.
// - A failure becomes an Outcome (which step failed, the HTTP status, the peer, a redirect's
//   target) and its line is made from that alone (service/outcome.h).

namespace pogoda {
namespace {

// Where an attempt stands. It begins on the kept connection or looking up the names of a new
// one, which then carries the request; each of the three ends in a phase of its own, by an
// answer, a failure or a stop, so that what it was stays known.
enum class Phase {
    idle,       // no part of this request
    looking_up, // the names of a new connection being looked up
    on_kept,    // the request on the kept connection
    on_new,     // the request on a new connection
    lookup_ended,
    kept_ended,
    new_ended,
};

bool running(Phase p) {
    return p == Phase::looking_up || p == Phase::on_kept || p == Phase::on_new;
}

// The phase a running one ends in.
Phase ended(Phase p) {
    switch (p) {
    case Phase::looking_up:
        return Phase::lookup_ended;
    case Phase::on_kept:
        return Phase::kept_ended;
    case Phase::on_new:
        return Phase::new_ended;
    default:
        return p;
    }
}

// A name lookup of the client's own, on a thread that may outlive the request (getaddrinfo
// cannot be stopped): what it finds is shared, and a byte on a pipe wakes the loop. One runs
// per name at a time, in the whole process: a request that needs a name being looked up joins
// that lookup, so that name servers that never answer cost one thread and one pipe, however
// often the user searches.
struct Lookup {
    std::string name;
    int wake[2] = {-1, -1};
    std::mutex mutex;
    bool done = false;
    int error = 0;     // EAI_*
    int sys_errno = 0; // for EAI_SYSTEM
    std::vector<std::string> addresses;
    ~Lookup() {
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }
    bool finished() {
        std::lock_guard lock(mutex);
        return done;
    }
};

// What one attempt needs found: a lookup, maybe shared, and whose name it is.
struct Need {
    std::shared_ptr<Lookup> lookup;
    bool of_proxy = false;
    bool cached = false; // found earlier, not looked up again
};

bool is_ip_literal(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool is_localhost(const std::string& name) {
    const std::string n = lower(name);
    const std::string suffix = ".localhost";
    return n == "localhost" || (n.size() > suffix.size() &&
                                n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::vector<std::string> addresses_of(const addrinfo* found) {
    std::vector<std::string> addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        const void* at =
            a->ai_family == AF_INET6
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                : &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            ::inet_ntop(a->ai_family, at, text, sizeof text) &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.push_back(text);
    }
    return addresses;
}

void run_lookup(const std::shared_ptr<Lookup>& l) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(l->name.c_str(), nullptr, &hints, &found);
    const int sys_errno = rc == EAI_SYSTEM ? errno : 0;
    std::vector<std::string> addresses = rc == 0 ? addresses_of(found) : std::vector<std::string>{};
    if (found) ::freeaddrinfo(found);
    {
        std::lock_guard lock(l->mutex);
        l->error = rc != 0 ? rc : addresses.empty() ? EAI_NONAME : 0;
        l->sys_errno = sys_errno;
        l->addresses = std::move(addresses);
        l->done = true;
    }
    (void)!::write(l->wake[1], "x", 1);
}

// The lookups running, by name.
std::mutex running_mutex;
std::map<std::string, std::weak_ptr<Lookup>> running_lookups;

std::shared_ptr<Lookup> finished_lookup(const std::string& name, int error, int sys_errno,
                                        std::vector<std::string> addresses = {}) {
    auto l = std::make_shared<Lookup>();
    l->name = name;
    l->error = error;
    l->sys_errno = sys_errno;
    l->addresses = std::move(addresses);
    l->done = true;
    return l;
}

// `name` looked up, or the lookup of it that is running already joined.
std::shared_ptr<Lookup> look_up(const std::string& name) {
    if (is_localhost(name)) // as libcurl has it: never asked of a name server
        return finished_lookup(name, 0, 0, {"127.0.0.1", "::1"});
    std::lock_guard lock(running_mutex);
    std::erase_if(running_lookups, [](const auto& r) { return r.second.expired(); });
    if (auto running = running_lookups[name].lock(); running && !running->finished())
        return running;
    auto l = std::make_shared<Lookup>();
    l->name = name;
    if (::pipe2(l->wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return finished_lookup(name, EAI_SYSTEM, errno);
    try {
        std::thread([l] { run_lookup(l); }).detach();
    } catch (const std::system_error& e) {
        return finished_lookup(name, EAI_SYSTEM, e.code().value());
    }
    running_lookups[name] = l;
    return l;
}

struct Body {
    std::string data;
    bool too_large = false;
};

} // namespace

// One try at a request, on one easy handle.
struct Attempt {
    WeatherClient::State* state = nullptr;
    int index = 0;
    CURL* curl = nullptr;
    Phase phase = Phase::idle;
    CURLcode rc = CURLE_OK;
    std::optional<Outcome> failed; // set where the client itself ends it
    int sends = 0;
    bool got_byte = false;
    bool wanted_socket = false; // a kept attempt that would have needed a new connection
    Clock::time_point sent_at{};
    // where the client keeps connect_limit for its connection itself: when the address tried
    // is given up, and when the connection began
    std::optional<Clock::time_point> connect_due;
    Clock::time_point connect_began{};
    // the proxy's addresses, handed to libcurl one at a time where the client keeps its limit,
    // and the one tried
    std::vector<std::string> proxy_addresses;
    std::size_t proxy_tried = 0;
    Body body;
    char error[CURL_ERROR_SIZE] = "";
    std::vector<Need> lookups;
    curl_slist* resolve = nullptr;
    ~Attempt() { curl_slist_free_all(resolve); }
};

struct WeatherClient::State {
    // Declared first, so that they outlive the multi handle, which closes kept connections.
    int sockets_made = 0;
    struct Socket {
        int owner; // the attempt that opened it, -1 once its request ended
        bool shut = false;
    };
    std::map<curl_socket_t, Socket> sockets; // every socket open, by libcurl's leave
    // Addresses found, by name, for as long as libcurl keeps those it finds itself.
    struct Found {
        std::vector<std::string> addresses;
        Clock::time_point at;
    };
    std::map<std::string, Found> names;
    Clock::time_point last_answer{};
    struct MultiCleanup {
        void operator()(CURLM* m) const { curl_multi_cleanup(m); }
    };
    struct Cleanup {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    std::unique_ptr<CURLM, MultiCleanup> multi{curl_multi_init()};
    std::unique_ptr<CURL, Cleanup> handles[2] = {std::unique_ptr<CURL, Cleanup>(curl_easy_init()),
                                                 std::unique_ptr<CURL, Cleanup>(curl_easy_init())};
    // [0] the first of a request, [1] the one on a new connection after it
    std::array<Attempt, 2> attempts;

    // A connection kept from an earlier answer, not shut down.
    bool kept_connection() const {
        return std::any_of(sockets.begin(), sockets.end(),
                           [](const auto& s) { return !s.second.shut; });
    }
};

namespace {

size_t on_data(char* ptr, size_t size, size_t n, void* user) {
    auto* t = static_cast<Attempt*>(user);
    t->got_byte = true;
    Body* body = &t->body;
    size_t len = size * n;
    if (body->data.size() + len > max_answer_bytes) {
        body->too_large = true;
        return 0; // makes curl stop with CURLE_WRITE_ERROR
    }
    body->data.append(ptr, len);
    return len;
}

size_t on_header(char*, size_t size, size_t n, void* user) {
    static_cast<Attempt*>(user)->got_byte = true;
    return size * n;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Attempt*>(user);
    // The kept attempt makes no connection, and no attempt makes one after it has sent: that
    // would be libcurl sending the request once more.
    if (t->phase != Phase::on_new || t->sends > 0) {
        t->wanted_socket = true;
        return CURL_SOCKET_BAD;
    }
    const curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    t->state->sockets[fd] = {t->index};
    ++t->state->sockets_made;
    return fd;
}

int on_close_socket(void* user, curl_socket_t fd) {
    static_cast<WeatherClient::State*>(user)->sockets.erase(fd);
    return ::close(fd);
}

int on_sending(void* user, char*, char*, int, int) {
    auto* t = static_cast<Attempt*>(user);
    if (t->sends++ > 0) return CURL_PREREQFUNC_ABORT; // libcurl's own resend
    t->sent_at = Budget::now();
    return CURL_PREREQFUNC_OK;
}

// Whether the folder holds at least one link named by a certificate's hash ("5ad8a5d6.0").
bool hashed_folder(const char* path) {
    DIR* dir = ::opendir(path);
    if (!dir) return false;
    bool found = false;
    while (const dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        found = std::strlen(n) == 10 && n[8] == '.' &&
                std::isdigit(static_cast<unsigned char>(n[9])) && std::all_of(n, n + 8, [](char c) {
                    return std::isxdigit(static_cast<unsigned char>(c));
                });
        if (found) break;
    }
    ::closedir(dir);
    return found;
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(char* p) const { curl_free(p); }
};

// A part of `url` as libcurl parses it; "" where it cannot.
std::string url_part(const std::string& url, CURLUPart part, unsigned flags = 0,
                     unsigned get_flags = 0) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    char* text = nullptr;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK ||
        curl_url_get(u.get(), part, &text, get_flags) != CURLUE_OK)
        return "";
    return std::unique_ptr<char, UrlFree>(text).get();
}

// Whether libcurl can use the proxy and reads its host and port as `p` does: it parses the
// value with these flags. Where they differ, as for an unencoded '/' in a password, libcurl
// would take part of the password for the host.
bool readable_proxy(const Proxy& p) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, p.value.c_str(),
                           CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK)
        return false;
    auto part = [&](CURLUPart which) {
        char* text = nullptr;
        if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK) return std::string();
        return std::string(std::unique_ptr<char, UrlFree>(text).get());
    };
    return lower(part(CURLUPART_HOST)) == lower(p.host) &&
           part(CURLUPART_PORT) == (p.port_written ? p.port : "");
}

// `host` (a name, or an IPv6 address in brackets) as libcurl looks it up: an international name
// in its xn-- form; as it is where it cannot be put in that form.
std::string ascii_host(const std::string& host) {
    const std::string ascii = url_part("http://" + host + "/", CURLUPART_HOST, 0, CURLU_PUNYCODE);
    return ascii.empty() ? host : ascii;
}

const char* environment(const char* name) {
    return std::getenv(name);
}

NoProxyReading this_releases_reading() {
    return curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000
               ? NoProxyReading::commas_only
               : NoProxyReading::blanks_separate;
}

std::string without_brackets(const std::string& host) {
    return host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
}

// What a request needs to know of where it goes, worked out once.
struct Route {
    std::string url, host, port; // host is host[:port] as the settings have it
    // the names looked up, as libcurl looks them up: an international name in its xn-- form,
    // without an IPv6 address's brackets
    std::string name, proxy_name;
    bool https = false;
    Proxy proxy;
    bool via_proxy() const { return proxy.kind != ProxyKind::none; }
    // whether libcurl itself looks the service's name up (no proxy, or socks4/socks5)
    bool service_looked_up_here() const {
        return !via_proxy() || proxy.kind == ProxyKind::socks4 || proxy.kind == ProxyKind::socks5;
    }
};

Route route_for(const Settings& settings, const std::string& query) {
    Route route;
    route.url = settings.base_url + "/data/2.5/weather?" + query + "&appid=" + settings.api_key +
                "&lang=pl";
    route.host = settings.host;
    route.https = lower(settings.base_url.substr(0, 8)) == "https://";
    // as libcurl has the host once it has read the address: no_proxy is matched against it
    const std::string ascii = url_part(settings.base_url, CURLUPART_HOST, 0, CURLU_PUNYCODE);
    route.name = without_brackets(ascii);
    route.port = url_part(settings.base_url, CURLUPART_PORT, 0, CURLU_DEFAULT_PORT);
    route.proxy =
        choose_proxy(route.https ? "https" : "http", ascii, environment, this_releases_reading());
    route.proxy_name = without_brackets(ascii_host(route.proxy.host));
    for (const std::string* s : {&route.proxy.user, &route.proxy.password,
                                 &route.proxy.user_written, &route.proxy.password_written})
        keep_secret(*s);
    return route;
}

Outcome base_outcome(const Route& r, long limit_s) {
    Outcome o;
    o.host = r.host;
    if (r.via_proxy()) {
        o.proxy = r.proxy.name();
        o.proxy_variable = r.proxy.variable;
        o.proxy_scheme = r.proxy.scheme;
    }
    o.limit_s = limit_s;
    o.connect_s = connect_limit.count() / 1000;
    o.max_bytes = max_answer_bytes;
    return o;
}

} // namespace

CaStore ca_store(const char* cert_file, const char* cert_dir, bool system_folder_hashed) {
    const bool file = cert_file && *cert_file, dir = cert_dir && *cert_dir;
    CaStore store;
    if (file) store.file = cert_file;
    if (dir) store.dir = cert_dir;
    if (!file && !dir && system_folder_hashed) {
        store.file = "";
        store.dir = system_cert_folder;
    }
    return store;
}

CaStore ca_store() {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    return ca_store(file, dir,
                    !(file && *file) && !(dir && *dir) && hashed_folder(system_cert_folder));
}

WeatherClient::WeatherClient(Settings settings) : settings_(std::move(settings)), ca_(ca_store()) {
    // started by main already; this only asks whether that worked
    if (start_http()) state_ = std::make_unique<State>();
    if (!state_ || !state_->multi || !state_->handles[0] || !state_->handles[1])
        throw std::runtime_error("cannot start the HTTP client (libcurl)");
    for (int i = 0; i < 2; ++i) {
        state_->attempts[i].state = state_.get();
        state_->attempts[i].index = i;
        state_->attempts[i].curl = state_->handles[i].get();
    }
    keep_secret(settings_.api_key);
}

int WeatherClient::connections_made() const {
    return state_ ? state_->sockets_made : 0;
}

namespace {

// One request's run: its route, its budget, and its two attempts.
class Run {
  public:
    Run(WeatherClient::State& st, const Route& route, const CaStore& ca, const Budget& budget,
        const Outcome& base)
        : st_(st), route_(route), ca_(ca), budget_(budget), base_(base), first_(st.attempts[0]),
          second_(st.attempts[1]) {}

    // The attempt that brought a complete answer, or nullptr; `failure` tells why not.
    Attempt* run(bool kept, Outcome& failure);
    // run() in its parts, for a request that goes on while its caller does other work: begin
    // starts it; step turns the loop once without waiting and says, once the request is over,
    // what run() would return; wait sleeps until there is something for the next step.
    void begin(bool kept);
    std::optional<Attempt*> step(Outcome& failure);
    void wait();
    // Stops what still runs and closes every connection but the winner's.
    void finish(const Attempt* winner);

  private:
    WeatherClient::State& st_;
    const Route& route_;
    const CaStore& ca_;
    const Budget& budget_;
    const Outcome& base_;
    Attempt& first_;  // on the kept connection, or on a new one where none is kept
    Attempt& second_; // on a new connection, after the first

    // The attempt that says most of how the request went: the new connection's, once begun.
    const Attempt& last() const { return second_.phase != Phase::idle ? second_ : first_; }

    void restart(Attempt& t, bool kept);
    void set_fixed_options(Attempt& t) const;
    void start_transfer(Attempt& t, Phase phase);
    void start_lookup(Attempt& t);
    void advance_lookup(Attempt& t);
    void hand_addresses(Attempt& t);
    Outcome lookup_failure(const Need& n) const;
    void forget_addresses(const Attempt& t);
    Attempt* take_ends();
    void watch_connect(Attempt& t, Clock::time_point now);
    void stop(Attempt& t);
    bool goes_out_again(Clock::time_point now) const;
    bool connected(const Attempt& t) const;
    Outcome out_of_time() const;
    Step silence(const Attempt& t) const;
    bool tls_of_the_proxy(long connect_code) const;
    Outcome outcome_of(const Attempt& t, Clock::time_point now) const;
    void name_step(Outcome& o, const Attempt& t, long connect_code, bool over) const;
};

// The attempt begins this request afresh, on the kept connection or looking up the names of a
// new one. The addresses its handle last had stay with it for the kept connection, where
// libcurl is handed them again.
void Run::restart(Attempt& t, bool kept) {
    t.rc = CURLE_OK;
    t.failed.reset();
    t.sends = 0;
    t.got_byte = t.wanted_socket = false;
    t.connect_due.reset();
    t.proxy_addresses.clear();
    t.proxy_tried = 0;
    t.body = {};
    t.error[0] = '\0';
    t.lookups.clear();
    if (kept) {
        start_transfer(t, Phase::on_kept);
        return;
    }
    curl_slist_free_all(t.resolve);
    t.resolve = nullptr;
    start_lookup(t);
}

// What every attempt on the handle has, set again after each reset.
void Run::set_fixed_options(Attempt& t) const {
    CURL* curl = t.curl;
    curl_easy_setopt(curl, CURLOPT_URL, route_.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    // An https:// proxy is trusted from the same store: libcurl keeps its own for it.
    if (ca_.file) {
        const char* file = ca_.file->empty() ? nullptr : ca_.file->c_str();
        curl_easy_setopt(curl, CURLOPT_CAINFO, file);
        curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, file);
    }
    if (ca_.dir) {
        curl_easy_setopt(curl, CURLOPT_CAPATH, ca_.dir->c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, ca_.dir->c_str());
    }
    // The proxy chosen here, and no other: "" is none, and no_proxy is applied already.
    curl_easy_setopt(curl, CURLOPT_PROXY, route_.proxy.value.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, max_idle_s);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &st_);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_sending);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.error);
}

void Run::start_transfer(Attempt& t, Phase phase) {
    const auto now = Budget::now();
    CURL* curl = t.curl;
    // A reset starts each attempt afresh (libcurl 7.88 counts its resends for a handle's whole
    // life) and keeps the connections and the names found, which are the multi handle's.
    curl_easy_reset(curl);
    set_fixed_options(t);
    // The deadline is kept by the loop, which closes what it gives up; libcurl's own limits
    // stand a little behind it.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(budget_.transfer_limit(now).count()));
    const bool proxy_looks_up = route_.proxy.looks_up_the_service(route_.https);
    curl_easy_setopt(
        curl, CURLOPT_CONNECTTIMEOUT_MS,
        long(budget_.connect_phase(now, phase == Phase::on_kept || proxy_looks_up).count()));
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, phase == Phase::on_new ? 1L : 0L);
    if (t.resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, t.resolve);
    t.phase = phase;
    if (phase == Phase::on_new && proxy_looks_up)
        t.connect_due =
            Budget::address_due(t.connect_began, now, t.proxy_tried + 1 < t.proxy_addresses.size());
    if (curl_multi_add_handle(st_.multi.get(), curl) != CURLM_OK) {
        t.phase = ended(phase);
        t.rc = CURLE_FAILED_INIT;
    }
}

void Run::start_lookup(Attempt& t) {
    t.phase = Phase::looking_up;
    auto find = [&](const std::string& name, bool of_proxy) {
        const auto known = st_.names.find(name);
        if (known == st_.names.end() || !Budget::names_usable(known->second.at, Budget::now()))
            return Need{look_up(name), of_proxy};
        return Need{finished_lookup(name, 0, 0, known->second.addresses), of_proxy, true};
    };
    if (route_.via_proxy() && !is_ip_literal(route_.proxy_name))
        t.lookups.push_back(find(route_.proxy_name, true));
    if (route_.service_looked_up_here() && !is_ip_literal(route_.name))
        t.lookups.push_back(find(route_.name, false));
    advance_lookup(t);
}

Outcome Run::lookup_failure(const Need& n) const {
    Outcome o = base_;
    o.proxy_step = n.of_proxy;
    switch (n.lookup->error) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
        o.step = Step::name_not_found;
        break;
    case EAI_AGAIN:
    case EAI_FAIL:
        o.step = Step::name_servers_failed;
        break;
    default:
        o.step = Step::name_lookup_failed;
        o.detail = n.lookup->error == EAI_SYSTEM ? os_error(n.lookup->sys_errno)
                                                 : lower_first(::gai_strerror(n.lookup->error));
    }
    return o;
}

// Once every name of a new connection is found, its request starts, with the addresses found.
void Run::advance_lookup(Attempt& t) {
    if (!std::all_of(t.lookups.begin(), t.lookups.end(),
                     [](const Need& n) { return n.lookup->finished(); }))
        return;
    for (const Need& n : t.lookups) {
        const Lookup& l = *n.lookup;
        if (l.error != 0) {
            t.phase = Phase::lookup_ended;
            t.failed = lookup_failure(n);
            return;
        }
        if (!n.cached) st_.names[l.name] = {l.addresses, Budget::now()};
        // Where libcurl's connect phase holds the proxy's lookup of the service's name, it
        // would give the proxy's first address half of all that is left: the client tries
        // them itself, one at a time, within connect_limit.
        if (n.of_proxy && route_.proxy.looks_up_the_service(route_.https))
            t.proxy_addresses = l.addresses;
    }
    t.proxy_tried = 0;
    t.connect_began = Budget::now();
    hand_addresses(t);
    start_transfer(t, Phase::on_new);
}

// The addresses found, for libcurl (CURLOPT_RESOLVE): all of a name's, or of the proxy's the
// one tried.
void Run::hand_addresses(Attempt& t) {
    curl_slist_free_all(t.resolve);
    t.resolve = nullptr;
    for (const Need& n : t.lookups) {
        const Lookup& l = *n.lookup;
        std::vector<std::string> addresses = l.addresses;
        if (n.of_proxy && !t.proxy_addresses.empty())
            addresses = {t.proxy_addresses[t.proxy_tried]};
        // the port libcurl connects to for this name: the proxy's, or the service's
        std::string entry = l.name + ":" + (n.of_proxy ? route_.proxy.port : route_.port) + ":";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const std::string& a = addresses[i];
            entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
        }
        t.resolve = curl_slist_append(t.resolve, entry.c_str());
    }
}

// A new connection that was not made (refused, or not within connect_limit): the addresses it
// was given are not used again, and the next attempt asks the name servers, as a service that
// moved would have it.
void Run::forget_addresses(const Attempt& t) {
    const bool not_connected = t.rc == CURLE_COULDNT_CONNECT ||
                               (t.rc == CURLE_OPERATION_TIMEDOUT && t.sends == 0) ||
                               (t.failed && t.failed->step == Step::connect_timed_out);
    if (t.phase != Phase::new_ended || !not_connected) return;
    for (const Need& n : t.lookups)
        if (n.of_proxy == route_.via_proxy()) st_.names.erase(n.lookup->name);
}

// The transfers libcurl has ended, taken out of the multi handle; the first with an answer.
Attempt* Run::take_ends() {
    CURLM* multi = st_.multi.get();
    Attempt* winner = nullptr;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        Attempt& t = m->easy_handle == first_.curl ? first_ : second_;
        curl_multi_remove_handle(multi, t.curl);
        t.phase = ended(t.phase);
        t.rc = m->data.result;
        if (t.rc == CURLE_OK && !winner) winner = &t;
    }
    return winner;
}

// Where the proxy looks the service's name up, libcurl's connect phase has all that is left;
// the connection to the proxy itself still has connect_limit, its first address half of it
// where there are more, as libcurl gives them. An address not connected by then is given up:
// the attempt, which has sent nothing, starts again on the next, and once none is left the
// connection is.
void Run::watch_connect(Attempt& t, Clock::time_point now) {
    if (t.phase != Phase::on_new || !t.connect_due || !Budget::reached(*t.connect_due, now)) return;
    t.connect_due.reset();
    if (connected(t)) return; // the rest is the proxy's
    stop(t);
    if (t.sends == 0 && t.proxy_tried + 1 < t.proxy_addresses.size()) {
        ++t.proxy_tried;
        t.error[0] = '\0';
        hand_addresses(t);
        start_transfer(t, Phase::on_new);
        return;
    }
    Outcome o = base_;
    o.step = Step::connect_timed_out;
    o.proxy_step = true;
    t.failed = o;
}

void Run::stop(Attempt& t) {
    if (t.phase == Phase::on_kept || t.phase == Phase::on_new)
        curl_multi_remove_handle(st_.multi.get(), t.curl);
    t.phase = ended(t.phase);
}

// A stream the service refused (RST_STREAM REFUSED_STREAM, or left unprocessed by a GOAWAY)
// on a new connection: it was not processed, and libcurl would send it again elsewhere.
bool refused(const Attempt& t) {
    return t.phase == Phase::new_ended && t.wanted_socket && t.sends > 0;
}

// libcurl 7.88 ends a stream that a GOAWAY left unprocessed, its connection closed after it,
// as an error of the framing layer, with nothing of an answer back: not processed either.
bool unprocessed(const Attempt& t) {
    return refused(t) ||
           (t.phase == Phase::new_ended && t.rc == CURLE_HTTP2 && t.sends > 0 && !t.got_byte);
}

// Whether the first attempt's request goes out once more, on a new connection: the kept
// attempt ended without an answer, or has been silent for the race's wait; or the service
// refused the stream of a new connection.
bool Run::goes_out_again(Clock::time_point now) const {
    if (first_.phase == Phase::kept_ended) return true;
    if (first_.phase != Phase::on_kept) return unprocessed(first_);
    return first_.sends > 0 && !first_.got_byte && budget_.raced(first_.sent_at, now);
}

// Whether the attempt's own connection (to the service or its proxy) is made. Asked when its
// limit is out and at the deadline, not on every turn. libcurl cannot tell: to a proxy that
// has not opened the way yet, CURLINFO_CONNECT_TIME_T stays 0 on 7.88 and 8.14 alike.
bool Run::connected(const Attempt& t) const {
    for (const auto& [fd, s] : st_.sockets) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (s.owner == t.index && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
            return true;
    }
    return false;
}

// Why a request that ran out of time failed: name servers that did not answer the last
// attempt's lookup, where the kept attempt did not wait for its answer meanwhile; otherwise
// who kept silent.
Outcome Run::out_of_time() const {
    Outcome o = base_;
    const Attempt& last = this->last();
    const bool kept_waits = first_.phase == Phase::on_kept && first_.sends > 0;
    if (last.phase == Phase::looking_up && !kept_waits) {
        o.step = Step::name_servers_silent;
        for (const Need& l : last.lookups)
            if (!l.lookup->finished()) {
                o.proxy_step = l.of_proxy;
                break;
            }
        return o;
    }
    const bool looked_up = last.phase == Phase::looking_up || last.phase == Phase::lookup_ended;
    o.step = silence(looked_up ? first_ : last);
    return o;
}

// Who kept silent until the deadline, for an attempt that was not looking names up: a proxy
// that took the connection and never opened the way (CONNECT, SOCKS), or an HTTP proxy that
// took the request and sent nothing back; otherwise the service.
Step Run::silence(const Attempt& t) const {
    if (!route_.via_proxy() || !running(t.phase) || t.got_byte) return Step::timed_out;
    const bool http_proxy =
        route_.proxy.kind == ProxyKind::http || route_.proxy.kind == ProxyKind::https;
    long connect_code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (http_proxy && !route_.https) return t.sends > 0 ? Step::proxy_silent : Step::timed_out;
    if (t.phase == Phase::on_new && t.sends == 0 && !connect_code && connected(t))
        return Step::proxy_silent_way;
    return Step::timed_out;
}

// Whether a TLS failure was the proxy's: an https:// proxy's TLS comes first, and without an
// answer to CONNECT the service's never began.
bool Run::tls_of_the_proxy(long connect_code) const {
    return route_.proxy.kind == ProxyKind::https && (!route_.https || connect_code == 0);
}

Outcome Run::outcome_of(const Attempt& t, Clock::time_point now) const {
    if (t.failed) return *t.failed;
    Outcome o = base_;
    o.detail = without_secrets(t.error[0] ? t.error : curl_easy_strerror(t.rc));
    long connect_code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code >= 300) {
        o.step = Step::proxy_refused;
        o.status = connect_code;
        return o;
    }
    if (t.wanted_socket && t.sends > 0) {
        // libcurl would have sent the request again, on another connection
        o.step = Step::transfer_failed;
        o.detail = refused(t) ? "the service refused it (HTTP/2 REFUSED_STREAM)"
                              : "the connection closed before an answer";
        return o;
    }
    name_step(o, t, connect_code, budget_.over(now));
    return o;
}

// Which step failed, by libcurl's code, and whether it was the proxy's.
void Run::name_step(Outcome& o, const Attempt& t, long connect_code, bool over) const {
    const bool socks = route_.via_proxy() && route_.proxy.kind != ProxyKind::http &&
                       route_.proxy.kind != ProxyKind::https;
    long os_errno = 0;
    curl_easy_getinfo(t.curl, CURLINFO_OS_ERRNO, &os_errno);
    switch (t.rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        // found by the client already; only a SOCKS proxy that looks the name up gets here
        o.step =
            socks && t.rc == CURLE_COULDNT_RESOLVE_HOST ? Step::socks_failed : Step::name_not_found;
        o.proxy_step = t.rc == CURLE_COULDNT_RESOLVE_PROXY;
        break;
    case CURLE_COULDNT_CONNECT:
        o.proxy_step = route_.via_proxy();
        if (socks && !os_errno) {
            o.step = Step::socks_failed;
            break;
        }
        o.step = Step::connect_failed;
        if (os_errno) o.detail = os_error(static_cast<int>(os_errno)); // "connection refused"
        break;
    case CURLE_OPERATION_TIMEDOUT:
        o.proxy_step = route_.via_proxy();
        o.step = t.sends == 0 && !over ? Step::connect_timed_out : Step::timed_out;
        break;
    case CURLE_WRITE_ERROR:
        o.step = t.body.too_large ? Step::too_large : Step::cannot_store;
        break;
    case CURLE_PROXY:
        o.proxy_step = true;
        o.step = Step::socks_failed;
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
        o.step = route_.via_proxy() ? Step::tls_failed : Step::transfer_failed;
        o.proxy_step = tls_of_the_proxy(connect_code);
        break;
    default:
        o.step = socks && t.sends == 0 ? Step::socks_failed : Step::transfer_failed;
        break;
    }
}

Attempt* Run::run(bool kept, Outcome& failure) {
    begin(kept);
    for (;;) {
        if (const auto over = step(failure)) return *over;
        wait();
    }
}

void Run::begin(bool kept) {
    first_.phase = second_.phase = Phase::idle;
    restart(first_, kept);
}

std::optional<Attempt*> Run::step(Outcome& failure) {
    int running_transfers = 0;
    curl_multi_perform(st_.multi.get(), &running_transfers);
    if (Attempt* winner = take_ends()) return winner;
    const auto now = Budget::now();
    for (Attempt& t : st_.attempts) {
        if (t.phase == Phase::looking_up) advance_lookup(t);
        watch_connect(t, now);
    }
    if (second_.phase == Phase::idle && goes_out_again(now)) restart(second_, false);
    if (!running(first_.phase) && !running(second_.phase)) {
        // Both ended: the new connection says more than the kept one.
        failure = outcome_of(last(), now);
        return nullptr;
    }
    if (!budget_.over(now)) return std::nullopt;
    failure = out_of_time();
    return nullptr;
}

// Sleeps until libcurl has work, a name is found, a race or a connection's limit is due, or
// the deadline; while a new connection is being made, no longer than longest_sleep.
void Run::wait() {
    const auto now = Budget::now();
    std::optional<Clock::time_point> race, soon, connect_due[2];
    if (first_.phase == Phase::on_kept && first_.sends > 0 && !first_.got_byte &&
        second_.phase == Phase::idle)
        race = budget_.race_due(first_.sent_at);
    curl_waitfd wake[4]{};
    unsigned n = 0;
    for (const Attempt& t : st_.attempts) {
        if (t.phase == Phase::on_new) {
            connect_due[t.index] = t.connect_due;
            if (t.sends == 0) soon = Budget::soon(now);
        }
        if (t.phase != Phase::looking_up) continue;
        for (const Need& l : t.lookups)
            if (n < 4 && l.lookup->wake[0] >= 0 && !l.lookup->finished())
                wake[n++] = {l.lookup->wake[0], CURL_WAIT_POLLIN, 0};
    }
    const auto sleep = budget_.sleep(now, {race, soon, connect_due[0], connect_due[1]});
    curl_multi_poll(st_.multi.get(), wake, n, static_cast<int>(sleep.count()), nullptr);
}

void Run::finish(const Attempt* winner) {
    for (Attempt& t : st_.attempts) {
        stop(t);
        if (&t != winner) forget_addresses(t);
        curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, nullptr);
    }
    if (!winner) {
        // Nothing worth keeping: a new multi handle, and every connection closed with the old.
        if (CURLM* fresh = curl_multi_init()) st_.multi.reset(fresh);
    }
    // The winner's connection is the one it opened, or, for the kept attempt, the one kept.
    const int keep = winner ? (winner->phase == Phase::kept_ended ? -1 : winner->index) : -2;
    for (auto& [fd, s] : st_.sockets) {
        if (s.owner != keep && !s.shut) {
            ::shutdown(fd, SHUT_RDWR);
            s.shut = true;
        }
        s.owner = -1;
    }
}

} // namespace

namespace {

[[noreturn]] void fail(const Outcome& o) {
    throw std::runtime_error(without_secrets(failure_text(o)));
}

// A request's route and the failure it starts from; throws the line where its proxy cannot be
// used.
struct Request {
    Route route;
    Outcome base;
};

Request prepare(const Settings& settings, const std::string& query) {
    Route route = route_for(settings, query);
    const Outcome base = base_outcome(route, settings.timeout_s);
    if (route.proxy.kind == ProxyKind::unknown) {
        Outcome o = base;
        o.step = Step::proxy_scheme;
        fail(o);
    }
    if (route.via_proxy() && !readable_proxy(route.proxy)) {
        Outcome o = base;
        o.step = Step::proxy_unreadable;
        fail(o);
    }
    return {std::move(route), base};
}

// A kept connection is open and not too old to be used: the request goes on it.
bool use_kept(const WeatherClient::State& st, Clock::time_point now) {
    return st.kept_connection() && Budget::connection_usable(st.last_answer, now);
}

// The answer of a finished run, parsed here, on the caller's thread; or its failure's line.
Answer answer_of(WeatherClient::State& st, const Outcome& base, const Attempt* winner,
                 const Outcome& failure, Clock::time_point answered_at) {
    if (!winner) fail(failure);

    long status = 0;
    curl_easy_getinfo(winner->curl, CURLINFO_RESPONSE_CODE, &status);
    st.last_answer = answered_at;
    Outcome o = base;
    o.status = status;
    try {
        return {status, nlohmann::json::parse(winner->body.data)};
    } catch (const nlohmann::json::parse_error& e) {
        o.step = Step::not_json;
        o.json_byte = e.byte;
        char* location = nullptr;
        curl_easy_getinfo(winner->curl, CURLINFO_REDIRECT_URL, &location);
        if (location) o.redirect_host = url_part(location, CURLUPART_HOST);
        char* type = nullptr;
        curl_easy_getinfo(winner->curl, CURLINFO_CONTENT_TYPE, &type);
        const std::string& b = winner->body.data;
        const auto first = b.find_first_not_of(" \t\r\n");
        o.web_page = (type && lower(type).find("html") != std::string::npos) ||
                     (first != std::string::npos && b[first] == '<');
    } catch (const nlohmann::json::exception& e) {
        // such as a number too large for a double
        o.step = Step::unusable_json;
        o.detail = e.what();
    }
    fail(o);
}

} // namespace

// A request started ahead of the get() that takes it up. Its budget runs from its own start;
// once over, its connections are left as any request's, and one still running when the client
// goes is stopped as a failed one is, its connections closed.
struct WeatherClient::Early {
    std::string query;
    std::exception_ptr refused; // its line, for the get() that takes it up
    CaStore ca;
    Budget budget;
    std::optional<Request> request;
    std::optional<Run> run;
    bool over = false;
    const Attempt* winner = nullptr;
    Outcome failure;
    Clock::time_point answered_at{};

    Early(std::string q, CaStore store, Clock::time_point now, long limit_s)
        : query(std::move(q)), ca(std::move(store)), budget(now, std::chrono::seconds(limit_s)) {}
    Early(const Early&) = delete;
    Early& operator=(const Early&) = delete;
    ~Early() {
        if (run && !over) run->finish(nullptr);
    }
    // As far as it goes without waiting; true once the request is over. A turn can leave
    // libcurl work due at once (a transfer just added once its name is found, a connection
    // just made), which would otherwise wait for the next call.
    bool advance(const WeatherClient::State& st) {
        for (int turn = 0; turn < 4 && !over && run; ++turn) {
            if (const auto done = run->step(failure)) {
                winner = *done;
                run->finish(winner);
                answered_at = Budget::now();
                over = true;
                break;
            }
            long due_ms = -1;
            if (curl_multi_timeout(st.multi.get(), &due_ms) != CURLM_OK || due_ms != 0) break;
        }
        return over || !run;
    }
};

WeatherClient::~WeatherClient() = default;
WeatherClient::WeatherClient(WeatherClient&&) noexcept = default;
WeatherClient& WeatherClient::operator=(WeatherClient&& other) noexcept {
    early_.reset(); // stopped while the handles it runs on are there
    settings_ = std::move(other.settings_);
    ca_ = std::move(other.ca_);
    state_ = std::move(other.state_);
    early_ = std::move(other.early_);
    return *this;
}

void WeatherClient::start(const std::string& query) {
    if (!state_) throw std::logic_error("request on a WeatherClient that was moved from");
    early_.reset();
    const auto now = Budget::now();
    auto e = std::make_unique<Early>(query, ca_, now, settings_.timeout_s);
    try {
        e->request.emplace(prepare(settings_, query));
    } catch (const std::runtime_error&) {
        e->refused = std::current_exception();
    }
    if (e->request) {
        e->run.emplace(*state_, e->request->route, e->ca, e->budget, e->request->base);
        e->run->begin(use_kept(*state_, now));
        e->advance(*state_);
    }
    early_ = std::move(e);
}

void WeatherClient::advance() {
    if (early_) early_->advance(*state_);
}

Answer WeatherClient::get(const std::string& query) {
    if (!state_) throw std::logic_error("request on a WeatherClient that was moved from");
    State& st = *state_;
    if (auto e = std::move(early_); e && e->query == query) {
        if (e->refused) std::rethrow_exception(e->refused);
        while (!e->advance(st))
            e->run->wait();
        return answer_of(st, e->request->base, e->winner, e->failure, e->answered_at);
    } // another query: the one started is stopped, its connections closed
    const auto now = Budget::now();
    const Budget budget(now, std::chrono::seconds(settings_.timeout_s));
    const Request r = prepare(settings_, query);
    const bool kept = use_kept(st, now);
    Run run(st, r.route, ca_, budget, r.base);
    Outcome failure;
    Attempt* winner = run.run(kept, failure);
    run.finish(winner);
    return answer_of(st, r.base, winner, failure, Budget::now());
}

} // namespace pogoda
