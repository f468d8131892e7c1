// A request goes out at most twice, within the one time limit (timeout_s). The first attempt
// takes the kept connection where there is one. Sent on a kept connection and with no byte back
// within silent_wait (2 s, or half the limit when that is shorter), it is given up and sent once
// more on a new connection, which has what is left of the limit. An attempt on a new connection
// is never repeated. Connecting (name, TCP and TLS) has at most connect_limit of an attempt.
#include "service/client.h"

#include "service/words.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pogoda {
namespace {

struct Body {
    std::string data;
    bool too_large = false;
};

} // namespace

struct WeatherClient::Transfer {
    Body body;
    bool new_connection = false; // a socket was made for it
    bool sent = false;           // on a connection made or reused
    bool got_byte = false;
    std::chrono::steady_clock::time_point sent_at;
    std::chrono::milliseconds wait = silent_wait;
    bool silent = false; // given up: sent on a kept connection, which said nothing
};

namespace {

using Transfer = WeatherClient::Transfer;

size_t on_data(char* ptr, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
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
    static_cast<Transfer*>(user)->got_byte = true;
    return size * n;
}

int on_socket(void* user, curl_socket_t, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->new_connection = true;
    return CURL_SOCKOPT_OK;
}

int on_sending(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->sent = true;
    t->sent_at = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls it each time the multi handle is woken, a tenth of a second at most apart.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->sent && !t->new_connection && !t->got_byte &&
        std::chrono::steady_clock::now() - t->sent_at >= t->wait) {
        t->silent = true;
        return 1; // CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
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
    if (ready) {
        multi_.reset(curl_multi_init());
        curl_.reset(curl_easy_init());
    }
    if (!curl_ || !multi_) throw std::runtime_error("cannot start the HTTP client (libcurl)");
}

std::string WeatherClient::without_key(std::string text) const {
    if (settings_.api_key.empty()) return text;
    for (auto p = text.find(settings_.api_key); p != std::string::npos;
         p = text.find(settings_.api_key, p))
        text.replace(p, settings_.api_key.size(), "***");
    return text;
}

CURLcode WeatherClient::perform(const std::string& url,
                                std::chrono::steady_clock::time_point deadline, bool fresh,
                                Transfer& t, char* error) {
    using namespace std::chrono;
    CURL* curl = curl_.get();
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    const long left_ms = std::max<long>(1, left.count());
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
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (ca_.file)
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_.file->empty() ? nullptr : ca_.file->c_str());
    if (ca_.dir) curl_easy_setopt(curl, CURLOPT_CAPATH, ca_.dir->c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min<long>(left_ms, connect_limit.count()));
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, max_idle_s);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, on_socket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_sending);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = CURLE_FAILED_INIT;
    if (curl_multi_add_handle(multi_.get(), curl) == CURLM_OK) {
        int running = 0;
        do {
            if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) break;
            if (running) curl_multi_poll(multi_.get(), nullptr, 0, 100, nullptr);
        } while (running);
        int left_in_queue = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left_in_queue))
            if (m->msg == CURLMSG_DONE && m->easy_handle == curl) rc = m->data.result;
        curl_multi_remove_handle(multi_.get(), curl);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    return rc;
}

Answer WeatherClient::get(const std::string& query) {
    using namespace std::chrono;
    const std::string url = settings_.base_url + "/data/2.5/weather?" + query +
                            "&appid=" + settings_.api_key + "&lang=pl";
    if (!curl_) throw std::logic_error("request on a WeatherClient that was moved from");
    CURL* curl = curl_.get();
    const auto limit = seconds(settings_.timeout_s);
    const auto deadline = steady_clock::now() + limit;
    Transfer t;
    t.wait = std::min<milliseconds>(silent_wait, duration_cast<milliseconds>(limit) / 2);
    char error[CURL_ERROR_SIZE] = "";
    CURLcode rc = perform(url, deadline, false, t, error);
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.silent) {
        // The kept connection went silent (a NAT that forgot it, a new network): a new one
        // gets what is left of the limit. A request on a new connection is never sent again.
        t = Transfer{};
        error[0] = '\0';
        rc = perform(url, deadline, true, t, error);
    }
    Body& body = t.body;

    if (rc != CURLE_OK) {
        const std::string& host = settings_.host;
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
            if (!t.sent && steady_clock::now() < deadline) { // the connect phase's own limit
                what = "cannot connect to " + host + ": no connection within " +
                       std::to_string(connect_limit.count() / 1000) + " s";
                break;
            }
            what = "weather service did not answer within " + std::to_string(settings_.timeout_s) +
                   " s";
            break;
        case CURLE_WRITE_ERROR:
            what = body.too_large ? "answer too large (over " + size_text(max_answer_bytes) + ")"
                                  : "cannot store the answer";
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
        return {status, nlohmann::json::parse(body.data)};
    } catch (const nlohmann::json::parse_error& e) {
        throw std::runtime_error("answer is not JSON (at byte " + std::to_string(e.byte) + ")");
    } catch (const nlohmann::json::exception& e) {
        // such as a number too large for a double
        throw std::runtime_error(std::string("answer is not usable JSON: ") + e.what());
    }
}

} // namespace pogoda
