#include "service/client.h"

#include "service/words.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// When a request goes out a second time, and how much of the limit each attempt has:
// - A request is sent on the kept connection when there is one. Once it has had no byte back
//   for silent_wait (half the limit when that is shorter), the same request goes out on a new
//   connection beside it; the first complete answer wins, and the other transfer is stopped and
//   its connection closed. Both run until the one deadline of the request (timeout_s).
// - A request on a new connection is never sent again by this client. (libcurl itself sends a
//   request once more on a new connection when the kept one turns out closed before any byte.)
// - A new connection first finds its host's name, with all that is left of the limit, then
//   connects (TCP and TLS) within connect_limit, and waits for its answer until the deadline.
namespace pogoda {
namespace {

struct Body {
    std::string data;
    bool too_large = false;
};

} // namespace

// One try at a request, on one easy handle: finding the name only, or the request itself.
struct Attempt {
    CURL* curl = nullptr;
    int* sockets_made = nullptr;
    int* sockets_open = nullptr;
    bool lookup = false;         // finds the host's name and makes no connection
    bool socket_refused = false; // a lookup that got as far as a socket: the name was found
    bool running = false, done = false;
    CURLcode rc = CURLE_OK;
    Body body;
    bool new_connection = false; // a socket was made for it
    bool sent = false;           // on a connection made or reused
    bool got_byte = false;
    std::chrono::steady_clock::time_point sent_at;
    char error[CURL_ERROR_SIZE] = "";
};

struct WeatherClient::State {
    // Declared first, so that they outlive the multi handle, which closes kept connections.
    int sockets_made = 0, sockets_open = 0;
    std::chrono::steady_clock::time_point last_answer{};
    struct MultiCleanup {
        void operator()(CURLM* m) const { curl_multi_cleanup(m); }
    };
    struct Cleanup {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    std::unique_ptr<CURLM, MultiCleanup> multi{curl_multi_init()};
    std::unique_ptr<CURL, Cleanup> handles[2] = {std::unique_ptr<CURL, Cleanup>(curl_easy_init()),
                                                 std::unique_ptr<CURL, Cleanup>(curl_easy_init())};
    Attempt attempts[2];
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

size_t on_header(char*, size_t size, size_t n, void* user) {
    static_cast<Attempt*>(user)->got_byte = true;
    return size * n;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Attempt*>(user);
    if (t->lookup) {
        t->socket_refused = true; // the name is found, and in the multi handle's cache
        return CURL_SOCKET_BAD;
    }
    const curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    ++*t->sockets_open;
    if (purpose == CURLSOCKTYPE_IPCXN) {
        t->new_connection = true;
        ++*t->sockets_made;
    }
    return fd;
}

int on_close_socket(void* user, curl_socket_t fd) {
    --*static_cast<int*>(user);
    return ::close(fd);
}

int on_sending(void* user, char*, char*, int, int) {
    auto* t = static_cast<Attempt*>(user);
    t->sent = true;
    t->sent_at = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

// "host[:port]" of a base_url, as libcurl parses it; `fallback` where it cannot. Never a user
// name or password.
std::string host_and_port(const std::string& base_url, const std::string& fallback,
                          unsigned flags = 0) {
    struct Free {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
        void operator()(char* p) const { curl_free(p); }
    };
    std::unique_ptr<CURLU, Free> url(curl_url());
    char* host = nullptr;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base_url.c_str(), flags) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return fallback;
    std::string out = std::unique_ptr<char, Free>(host).get();
    char* port = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK)
        out += ":" + std::string(std::unique_ptr<char, Free>(port).get());
    return out;
}

// The host of "host[:port]" alone.
std::string host_only(const std::string& host_port) {
    if (!host_port.empty() && host_port.front() == '[')
        return host_port.substr(0, host_port.find(']') + 1);
    return host_port.substr(0, host_port.rfind(':'));
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Whether no_proxy (or NO_PROXY) names the host: "*", or a comma- or space-separated list of
// names, each matching itself and the names below it (a leading dot or not), or IPv4 addresses,
// each alone or with a /bits prefix. As libcurl reads it.
bool no_proxy_for(const std::string& host) {
    const char* list = env("no_proxy");
    if (!list) list = env("NO_PROXY");
    if (!list) return false;
    const std::string all = list;
    if (all == "*") return true;
    const std::string name =
        lower(host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host);
    in_addr ip{};
    const bool is_ip = ::inet_pton(AF_INET, name.c_str(), &ip) == 1;
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t end = std::min(all.find(',', at), all.find(' ', at));
        std::string entry = lower(all.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? all.size() : end + 1;
        while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back())))
            entry.pop_back();
        if (entry.empty()) continue;
        if (is_ip) {
            const std::size_t slash = entry.find('/');
            in_addr net{};
            if (::inet_pton(AF_INET, entry.substr(0, slash).c_str(), &net) != 1) continue;
            const int bits = slash == std::string::npos ? 32 : std::atoi(entry.c_str() + slash + 1);
            if (bits < 0 || bits > 32) continue;
            const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
            if ((ntohl(ip.s_addr) & mask) == (ntohl(net.s_addr) & mask)) return true;
            continue;
        }
        if (entry.front() == '.') entry.erase(0, 1);
        if (name == entry || (name.size() > entry.size() &&
                              name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
                              name[name.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

// The proxy for a request to the settings' base_url, from the variables libcurl reads (http_proxy
// for http; https_proxy or HTTPS_PROXY for https; all_proxy or ALL_PROXY for either), unless
// no_proxy names the host; "" for none. Chosen here, and handed to libcurl, so that a failure can
// name it.
std::string proxy_for(const Settings& s) {
    const std::string url = lower(s.base_url.substr(0, 8));
    const bool https = url.rfind("https://", 0) == 0;
    const char* proxy = https ? env("https_proxy") : env("http_proxy");
    if (!proxy && https) proxy = env("HTTPS_PROXY");
    if (!proxy) proxy = env("all_proxy");
    if (!proxy) proxy = env("ALL_PROXY");
    if (!proxy || no_proxy_for(host_only(s.host))) return "";
    return proxy;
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
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (ready) state_ = std::make_unique<State>();
    if (!state_ || !state_->multi || !state_->handles[0] || !state_->handles[1])
        throw std::runtime_error("cannot start the HTTP client (libcurl)");
    for (int i = 0; i < 2; ++i) {
        state_->attempts[i].curl = state_->handles[i].get();
        state_->attempts[i].sockets_made = &state_->sockets_made;
        state_->attempts[i].sockets_open = &state_->sockets_open;
    }
}

WeatherClient::~WeatherClient() = default;
WeatherClient::WeatherClient(WeatherClient&&) noexcept = default;
WeatherClient& WeatherClient::operator=(WeatherClient&&) noexcept = default;

int WeatherClient::connections_made() const {
    return state_ ? state_->sockets_made : 0;
}

std::string WeatherClient::without_key(std::string text) const {
    if (settings_.api_key.empty()) return text;
    for (auto p = text.find(settings_.api_key); p != std::string::npos;
         p = text.find(settings_.api_key, p))
        text.replace(p, settings_.api_key.size(), "***");
    return text;
}

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Starts a lookup (lookup), or the request on a new connection (fresh) or on the kept one.
void start(CURLM* multi, Attempt& t, const std::string& url, const CaStore& ca,
           steady_clock::time_point deadline, bool lookup, bool fresh, int* sockets_open,
           const std::string& proxy) {
    CURL* curl = t.curl;
    CURL* keep = curl;
    int *made = t.sockets_made, *open = t.sockets_open;
    t = Attempt{};
    t.curl = keep;
    t.sockets_made = made;
    t.sockets_open = open;
    t.lookup = lookup;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    // The deadline is kept by the loop in get(), which closes what it gives up; libcurl's own
    // limits are only a backstop for it, a little later.
    const long backstop_ms = std::max<long>(1, left.count()) + 500;
    // libcurl 7.88 counts resends over dropped kept-alive connections for the handle's whole
    // life, and gives up after five; a reset starts each request afresh and keeps the
    // connection and DNS caches, which are the multi handle's. It clears every option, so all
    // are set again.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (ca.file)
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.file->empty() ? nullptr : ca.file->c_str());
    if (ca.dir) curl_easy_setopt(curl, CURLOPT_CAPATH, ca.dir->c_str());
    // The proxy chosen in get(), and no other: "" is none, and no_proxy is applied already.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, backstop_ms);
    // A lookup has all of the limit; a connection, once the name is found, connect_limit.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     lookup ? backstop_ms : std::min<long>(backstop_ms, connect_limit.count()));
    // A lookup given up is not waited for: its thread ends by itself.
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, max_idle_s);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    if (lookup) curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, sockets_open);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_sending);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.error);
    t.running = curl_multi_add_handle(multi, curl) == CURLM_OK;
    if (!t.running) {
        t.done = true;
        t.rc = CURLE_FAILED_INIT;
    }
}

// Stops a transfer that has not ended, and closes its connection, whatever protocol it speaks:
// HTTP/2 would otherwise keep a connection whose stream was given up, silent or not.
void stop(CURLM* multi, Attempt& t) {
    if (!t.running) return;
    curl_easy_setopt(t.curl, CURLOPT_FORBID_REUSE, 1L);
    curl_multi_remove_handle(multi, t.curl);
    t.running = false;
}

} // namespace

Answer WeatherClient::get(const std::string& query) {
    using namespace std::chrono;
    const std::string url = settings_.base_url + "/data/2.5/weather?" + query +
                            "&appid=" + settings_.api_key + "&lang=pl";
    if (!state_) throw std::logic_error("request on a WeatherClient that was moved from");
    State& st = *state_;
    CURLM* multi = st.multi.get();
    const auto limit = seconds(settings_.timeout_s);
    const auto deadline = steady_clock::now() + limit;
    const std::string proxy = proxy_for(settings_);
    const auto wait = std::min<milliseconds>(silent_wait, duration_cast<milliseconds>(limit) / 2);
    Attempt& first = st.attempts[0];
    Attempt& second = st.attempts[1];
    second.running = second.done = second.sent = false;
    // A kept connection is open and not too old to be used: the request goes on it. Otherwise
    // the name is found first, so that connecting has its own limit.
    const bool kept =
        st.sockets_open > 0 && steady_clock::now() - st.last_answer < seconds(max_idle_s);
    start(multi, first, url, ca_, deadline, !kept, !kept, &st.sockets_open, proxy);
    bool raced = false, timed_out = false;
    Attempt* winner = nullptr;
    for (;;) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
            if (m->msg != CURLMSG_DONE) continue;
            Attempt& t = m->easy_handle == first.curl ? first : second;
            const CURLcode rc = m->data.result;
            if (rc != CURLE_OK && !t.lookup) {
                // a failed transfer leaves nothing to reuse, on HTTP/2 either
                curl_easy_setopt(t.curl, CURLOPT_FORBID_REUSE, 1L);
            }
            curl_multi_remove_handle(multi, t.curl);
            t.running = false;
            if (t.lookup && rc == CURLE_COULDNT_CONNECT && t.socket_refused) {
                start(multi, t, url, ca_, deadline, false, true, &st.sockets_open, proxy); // found
                continue;
            }
            t.done = true;
            t.rc = rc;
            if (rc == CURLE_OK && !winner) winner = &t;
        }
        if (winner) break;
        const auto now = steady_clock::now();
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        // The kept connection has said nothing for a while: a new one races it.
        if (!raced && first.running && !first.lookup && first.sent && !first.new_connection &&
            !first.got_byte && now - first.sent_at >= wait) {
            raced = true;
            start(multi, second, url, ca_, deadline, true, true, &st.sockets_open, proxy);
        }
        if (!first.running && !second.running) break;
        const auto until_deadline = duration_cast<milliseconds>(deadline - now).count() + 1;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long>(100, until_deadline)),
                        nullptr);
    }
    // What did not win is stopped, its connection closed.
    const bool looking_up = (first.running && first.lookup) || (second.running && second.lookup);
    const bool any_sent = first.sent || second.sent;
    stop(multi, first);
    stop(multi, second);

    if (winner) {
        long status = 0;
        curl_easy_getinfo(winner->curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_setopt(first.curl, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(second.curl, CURLOPT_ERRORBUFFER, nullptr);
        st.last_answer = steady_clock::now();
        try {
            return {status, nlohmann::json::parse(winner->body.data)};
        } catch (const nlohmann::json::parse_error& e) {
            throw std::runtime_error("answer is not JSON (at byte " + std::to_string(e.byte) + ")");
        } catch (const nlohmann::json::exception& e) {
            // such as a number too large for a double
            throw std::runtime_error(std::string("answer is not usable JSON: ") + e.what());
        }
    }

    const std::string& host = settings_.host;
    // Where a connection goes: the proxy, when there is one, named without its user or password.
    const std::string proxy_name =
        host_and_port(proxy, "", CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    const std::string peer = proxy.empty() ? host : "the proxy " + proxy_name;
    std::string what;
    if (timed_out) {
        if (looking_up && !any_sent)
            what = "cannot find " +
                   (proxy.empty() ? host_only(host) : "the proxy " + host_only(proxy_name)) +
                   ": no answer from the name servers within " +
                   std::to_string(settings_.timeout_s) + " s";
        else
            what = "weather service did not answer within " + std::to_string(settings_.timeout_s) +
                   " s";
        throw std::runtime_error(without_key(what));
    }
    // Both failed, or the one there was: the new connection says more than the kept one.
    Attempt& t = second.done ? second : first;
    const CURLcode rc = t.rc;
    std::string detail = t.error[0] ? t.error : curl_easy_strerror(rc);
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
        what = "host not found: " + host;
        break;
    case CURLE_COULDNT_RESOLVE_PROXY:
        what = "proxy not found: " + proxy_name;
        break;
    case CURLE_COULDNT_CONNECT: {
        long os_errno = 0;
        curl_easy_getinfo(t.curl, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno) detail = os_error(static_cast<int>(os_errno)); // "connection refused"
        what = "cannot connect to " + peer + ": " + detail;
        break;
    }
    case CURLE_OPERATION_TIMEDOUT:
        if (!t.sent && steady_clock::now() < deadline) { // the connect phase's own limit
            what = "cannot connect to " + peer + ": no connection within " +
                   std::to_string(connect_limit.count() / 1000) + " s";
            break;
        }
        what =
            "weather service did not answer within " + std::to_string(settings_.timeout_s) + " s";
        break;
    case CURLE_WRITE_ERROR:
        what = t.body.too_large ? "answer too large (over " + size_text(max_answer_bytes) + ")"
                                : "cannot store the answer";
        break;
    default:
        what =
            "request to " + host + (proxy.empty() ? "" : " through " + peer) + " failed: " + detail;
        break;
    }
    curl_easy_setopt(first.curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(second.curl, CURLOPT_ERRORBUFFER, nullptr);
    throw std::runtime_error(without_key(what));
}

} // namespace pogoda
