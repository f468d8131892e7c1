// The weather service of the tests: one thread per connection, HTTP/1.1 read by hand, HTTP/2
// by libnghttp2 over OpenSSL, so that each fault goes on the wire exactly as named.
#include "servers.h"
#include "standin.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <set>

// libnghttp2 1.64 (Debian 13) deprecates the calls that 1.52 (Debian 12) has alone.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace servers {

using steady = std::chrono::steady_clock;

namespace {

// Percent-decodes a query value. Each "%" with two characters after it becomes one byte read as
// hex, "+" becomes a space, and a "%" near the end with fewer than two characters after it is kept
// as written. For example, "Nowy+Targ%2C+PL" gives "Nowy Targ, PL".
std::string decoded(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            // Steps over the two hex digits; the loop's ++i then moves past the second one.
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// Only the first "q=" in the target is looked at, and it counts only when it follows "?" or "&".
// For "/data/2.5/weather?q=Konin&units=metric", q is 18 and the "&" is at 25, so 25-18-2 = 5
// characters from 20 give "Konin".
std::string city_of(const std::string& target) {
    const std::size_t q = target.find("q=");
    if (q == std::string::npos || (q > 0 && target[q - 1] != '?' && target[q - 1] != '&'))
        return {};
    const std::size_t end = target.find('&', q);
    // With no "&" after the value, npos as the length takes the rest of the target.
    return decoded(target.substr(q + 2, end == std::string::npos ? end : end - q - 2));
}

// An Act with an empty body gets the standin's canned answer for the city.
std::string body_of(const Act& a, const std::string& city) {
    return a.body.empty() ? standin::canned_answer(city).body : a.body;
}

// One accepted connection, plain or TLS.
struct Conn {
    // Owned by the Conn and closed by its destructor, unless reset() has already closed it and set
    // it to -1.
    int fd;
    // Null on a plain connection; every method branches on it.
    SSL* ssl = nullptr;
    ~Conn() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    // >0 bytes read, 0 the peer closed, -1 nothing yet
    int read(char* buf, int n) {
        // Plain: MSG_DONTWAIT keeps the read from blocking. EAGAIN means nothing yet, and any
        // other error counts as a close.
        if (!ssl) {
            const ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
            if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
            return int(got);
        }
        // TLS: WANT_READ or WANT_WRITE means no whole record yet. Any other error, or a close
        // alert, is reported as the peer closing.
        const int got = SSL_read(ssl, buf, n);
        if (got > 0) return got;
        const int e = SSL_get_error(ssl, got);
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : 0;
    }
    // Bytes OpenSSL has already decrypted are invisible to poll on the socket, so wait() checks
    // them first.
    bool pending() const { return ssl && SSL_pending(ssl) > 0; }
    // Writes the whole string or returns false. With TLS, a WANT_* result waits up to 50 ms for
    // the socket to be writable, then retries. Plain sends use MSG_NOSIGNAL, so a closed peer
    // yields an error rather than SIGPIPE.
    bool write(const std::string& s) {
        std::size_t at = 0;
        while (at < s.size()) {
            if (ssl) {
                const int n = SSL_write(ssl, s.data() + at, int(s.size() - at));
                if (n > 0) {
                    at += n;
                    continue;
                }
                const int e = SSL_get_error(ssl, n);
                if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 50);
            } else {
                const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
                if (n <= 0) return false;
                at += n;
            }
        }
        return true;
    }
    // Waits up to ms for something to read.
    bool wait(int ms) {
        if (pending()) return true;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    // Ends the connection with a TCP reset rather than a close.
    void reset() {
        // SO_LINGER on with a zero timeout makes close() send a RST and drop unsent data. Setting
        // fd to -1 stops the destructor from closing it again.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
        fd = -1;
    }
};

} // namespace

// State shared by the accept thread, each connection's thread and the Service's query methods. The
// mutex guards handler, seen and threads.
struct Service::Impl {
    Service& owner;
    int listen_fd = -1;
    SSL_CTX* tls = nullptr;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    Handler handler;
    std::vector<Request> seen;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Each Worker's done flag is set by its own thread as it ends. The acceptor joins the finished
    // ones under the lock when a new connection comes, and the destructor joins the rest.
    std::list<Worker> threads; // one a connection; the ended ones joined as others come
    std::thread acceptor;

    explicit Impl(Service& s) : owner(s) {}

    // The request is recorded before the handler sees it. The handler is copied under the lock and
    // called outside it, so a handler may sleep, or call sends() or requests(), which take the
    // same mutex, without deadlock. With no handler, the default Act answers 200 with the canned
    // body.
    Act act_for(Request& r) {
        Handler h;
        {
            std::lock_guard lock(mutex);
            seen.push_back(r);
            h = handler;
        }
        return h ? h(r) : Act{};
    }

    void accept_loop() {
        int number = 0;
        while (!stopping) {
            pollfd p{listen_fd, POLLIN, 0};
            // The 20 ms poll bounds how long the destructor waits for this loop to notice
            // stopping.
            if (::poll(&p, 1, 20) != 1) continue;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // made_ and number both count from 1; number becomes Request::connection for every
            // request on this connection.
            ++owner.made_;
            ++owner.open_;
            const int n = ++number;
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::lock_guard lock(mutex);
            std::erase_if(threads, [](Worker& w) {
                if (!*w.done) return false;
                w.thread.join();
                return true;
            });
            // open_ drops only after serve() has returned, by which time the Conn inside it has
            // closed the socket.
            threads.push_back({std::thread([this, fd, n, done] {
                                   serve(fd, n);
                                   --owner.open_;
                                   *done = true;
                               }),
                               done});
        }
    }

    // Sleeps ms, or until stopping.
    void pause(int ms) {
        // Sleeps in 5 ms steps so a long delay_ms cannot hold up the destructor.
        const auto until = steady::now() + std::chrono::milliseconds(ms);
        while (!stopping && steady::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // A failed TLS handshake ends the connection unserved. ALPN "h2" leads to HTTP/2; anything
    // else, including plain connections, is served as HTTP/1.1.
    void serve(int fd, int number) {
        Conn c{fd};
        if (tls) {
            c.ssl = SSL_new(tls);
            SSL_set_fd(c.ssl, fd);
            if (SSL_accept(c.ssl) != 1) return;
            const unsigned char* alpn = nullptr;
            unsigned len = 0;
            SSL_get0_alpn_selected(c.ssl, &alpn, &len);
            if (len == 2 && std::memcmp(alpn, "h2", 2) == 0) return serve_h2(c, number);
        }
        serve_h1(c, number);
    }

    void serve_h1(Conn& c, int number) {
        std::string in;
        char buf[4096];
        int count = 0;
        auto idle_since = steady::now();
        while (!stopping) {
            const std::size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                const int idle = owner.idle_ms_;
                // The idle close applies only after at least one request (count > 0) and counts
                // from the end of the last answer. A connection that never sends a request is
                // therefore not closed for idleness.
                if (idle > 0 && count > 0 &&
                    steady::now() - idle_since > std::chrono::milliseconds(idle))
                    return; // closed while idle, as a service's keep-alive timeout does
                // The short wait lets the loop recheck stopping and the idle limit every 10 ms.
                if (!c.wait(10)) continue;
                const int n = c.read(buf, sizeof buf);
                if (n == 0) return;
                if (n > 0) in.append(buf, n);
                continue;
            }
            const std::string head = in.substr(0, end);
            in.erase(0, end + 4);
            // The target lies between the request line's first and second spaces. In "GET /q
            // HTTP/1.1", t is 4 and the target is "/q".
            const std::size_t t = head.find(' ') + 1;
            Request r;
            r.target = head.substr(t, head.find(' ', t) - t);
            r.city = city_of(r.target);
            r.connection = number;
            r.on_connection = ++count;
            const Act a = act_for(r);
            switch (a.kind) {
            // The HTTP/2-only faults have no HTTP/1.1 form, so they are answered like answer.
            case Act::answer:
            case Act::stream_reset:
            case Act::refused_stream:
            case Act::goaway: {
                pause(a.delay_ms);
                const std::string body = body_of(a, r.city);
                // Content-Length marks where the body ends, so the client can send its next
                // request on this connection.
                if (!c.write("HTTP/1.1 " + std::to_string(a.status) +
                             " X\r\nContent-Type: application/json; charset=utf-8\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body))
                    return;
                break;
            }
            case Act::silent:
                // The loop keeps reading and discarding until read returns 0 (the peer closed) or
                // the test stops; it goes on while wait times out or data arrives.
                while (!stopping && (!c.wait(20) || c.read(buf, sizeof buf) != 0)) {
                }
                return;
            case Act::silent_then_close: {
                // Returns at once if the peer closes first; otherwise closes the connection
                // unanswered once delay_ms has passed.
                const auto until = steady::now() + std::chrono::milliseconds(a.delay_ms);
                while (!stopping && steady::now() < until)
                    if (c.wait(20) && c.read(buf, sizeof buf) == 0) return;
                return;
            }
            case Act::close_unanswered:
                return;
            // Content-Length promises the whole body but only the first half is sent. After
            // delay_ms, or 20 ms when that is 0, the connection is reset.
            case Act::reset_mid_answer: {
                const std::string body = body_of(a, r.city);
                c.write("HTTP/1.1 200 X\r\nContent-Type: application/json; charset=utf-8\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(a.delay_ms ? a.delay_ms : 20));
                c.reset();
                return;
            }
            }
            // The idle time counts from here: the end of the last answer.
            idle_since = steady::now();
        }
    }

    // ---- HTTP/2

    struct Stream {
        // at is how far the body has been handed to nghttp2. stop_at cuts the body short for
        // reset_mid_answer; npos means the whole body.
        std::string path, body;
        std::size_t at = 0, stop_at = std::string::npos;
    };
    struct H2 {
        Impl* impl = nullptr;
        Conn* conn = nullptr;
        int number = 0;
        int count = 0;
        std::map<int32_t, Stream> streams;
        // Filled by h2_begin and emptied by h2_close. While it is not empty, the connection never
        // counts as idle.
        std::set<int32_t> open; // the streams not closed yet
        // Set inside the callbacks and acted on by serve_h2's loop once nghttp2_session_send
        // returns.
        bool failed = false, close_after_send = false, reset_after_send = false;
        int reset_ms = 20;
        std::optional<steady::time_point> close_at;
        steady::time_point last_closed{}; // when a stream last ended: idle from then on
    };

    // Each chunk nghttp2 serialises is written whole. A failed write marks the connection failed
    // and makes the send call fail, which ends the loop.
    static ssize_t h2_send(nghttp2_session*, const uint8_t* data, size_t n, int, void* user) {
        auto* h = static_cast<H2*>(user);
        if (!h->conn->write(std::string(reinterpret_cast<const char*>(data), n))) {
            h->failed = true;
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return ssize_t(n);
    }

    // Only the :path of a HEADERS frame is kept, keyed by stream id; other headers are ignored.
    static int h2_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl,
                         const uint8_t* value, size_t vl, uint8_t, void* user) {
        auto* h = static_cast<H2*>(user);
        if (f->hd.type == NGHTTP2_HEADERS &&
            std::string(reinterpret_cast<const char*>(name), nl) == ":path")
            h->streams[f->hd.stream_id].path.assign(reinterpret_cast<const char*>(value), vl);
        return 0;
    }

    static int h2_begin(nghttp2_session*, const nghttp2_frame* f, void* user) {
        if (f->hd.type == NGHTTP2_HEADERS) static_cast<H2*>(user)->open.insert(f->hd.stream_id);
        return 0;
    }

    static int h2_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
        auto* h = static_cast<H2*>(user);
        h->open.erase(id);
        h->last_closed = steady::now();
        return 0;
    }

    // Copies up to n bytes, stopping at the smaller of the body size and stop_at. With a 1000-byte
    // body and stop_at 500, the first call returns 500 without EOF. The next takes 0 at the cut,
    // sets reset_after_send and defers the stream, so END_STREAM is never sent. An empty body gets
    // EOF at once.
    static ssize_t h2_read(nghttp2_session*, int32_t id, uint8_t* buf, size_t n, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
        auto* h = static_cast<H2*>(user);
        Stream& s = h->streams[id];
        const std::size_t end = std::min(s.body.size(), s.stop_at);
        const std::size_t take = std::min(n, end - s.at);
        std::memcpy(buf, s.body.data() + s.at, take);
        s.at += take;
        if (s.at == s.body.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        } else if (s.at == end && take == 0) {
            h->reset_after_send = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        return ssize_t(take);
    }

    // A request reaches the handler only when its HEADERS frame itself carries END_STREAM, as a
    // GET's does. A stream that ends with a DATA frame is not handed on.
    static int h2_frame(nghttp2_session* session, const nghttp2_frame* f, void* user) {
        auto* h = static_cast<H2*>(user);
        if (f->hd.type != NGHTTP2_HEADERS || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        const int32_t id = f->hd.stream_id;
        Stream& s = h->streams[id];
        Request r;
        r.target = s.path;
        r.city = city_of(s.path);
        r.connection = h->number;
        r.on_connection = ++h->count;
        r.http2 = true;
        const Act a = h->impl->act_for(r);
        // Submits :status and content-type with h2_read as the body source. The lengths 7, 12 and
        // 31 match the literal name and value strings.
        auto respond = [&](int status) {
            const std::string code = std::to_string(status);
            nghttp2_nv nv[] = {
                {(uint8_t*)":status", (uint8_t*)code.data(), 7, code.size(), NGHTTP2_NV_FLAG_NONE},
                {(uint8_t*)"content-type", (uint8_t*)"application/json; charset=utf-8", 12, 31,
                 NGHTTP2_NV_FLAG_NONE},
            };
            nghttp2_data_provider p{};
            p.read_callback = h2_read;
            nghttp2_submit_response(session, id, nv, 2, &p);
        };
        switch (a.kind) {
        case Act::answer:
            // The pause holds up this connection's whole loop for delay_ms, including the other
            // streams on it.
            h->impl->pause(a.delay_ms);
            s.body = body_of(a, r.city);
            respond(a.status);
            break;
        // Nothing is submitted, so the stream stays in open and the idle close never fires for
        // this connection.
        case Act::silent:
            break;
        case Act::silent_then_close:
            // The loop closes the connection at close_at, with nothing ever sent on this stream.
            h->close_at = steady::now() + std::chrono::milliseconds(a.delay_ms);
            break;
        case Act::close_unanswered:
            // The loop breaks after the next send, so frames already queued, such as SETTINGS or
            // other answers, still go out first.
            h->close_after_send = true;
            break;
        case Act::reset_mid_answer:
            s.body = body_of(a, r.city);
            s.stop_at = s.body.size() / 2;
            // A nonzero delay replaces the default 20 ms before the reset.
            if (a.delay_ms) h->reset_ms = a.delay_ms;
            respond(200);
            break;
        case Act::stream_reset:
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
            break;
        case Act::refused_stream:
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
            break;
        case Act::goaway:
            // this request was not processed: the client may send it again elsewhere
            nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id - 2 > 0 ? id - 2 : 0,
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            h->close_after_send = true;
            break;
        }
        return 0;
    }

    // Runs one HTTP/2 connection: the callbacks get H2 as user data, and the server's SETTINGS
    // (100 concurrent streams) are queued first. Each pass flushes queued frames, acts on the
    // flags the callbacks set, checks idleness, then reads up to 16384 bytes and feeds them to the
    // session.
    void serve_h2(Conn& c, int number) {
        H2 h;
        h.impl = this;
        h.conn = &c;
        h.number = number;
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_send_callback(cb, h2_send);
        nghttp2_session_callbacks_set_on_header_callback(cb, h2_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, h2_frame);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, h2_begin);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, h2_close);
        nghttp2_session* session = nullptr;
        nghttp2_session_server_new(&session, cb, &h);
        nghttp2_session_callbacks_del(cb);
        nghttp2_settings_entry iv{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &iv, 1);
        char buf[16384];
        auto idle_since = steady::now();
        while (!stopping && !h.failed) {
            // The flags are checked only after pending frames are flushed, so a GOAWAY or a half
            // body reaches the client before the close or reset.
            if (nghttp2_session_send(session) != 0) break;
            if (h.reset_after_send) {
                std::this_thread::sleep_for(std::chrono::milliseconds(h.reset_ms));
                c.reset();
                break;
            }
            if (h.close_after_send) break;
            if (h.close_at && steady::now() >= *h.close_at) break;
            const int idle = owner.idle_ms_;
            const bool open_streams = !h.open.empty();
            // A stream opens and ends between two looks (read, then answered by the next send):
            // idle counts from its end, or from the connection's start it would count.
            idle_since = open_streams ? steady::now() : std::max(idle_since, h.last_closed);
            if (idle > 0 && h.count > 0 && !open_streams &&
                steady::now() - idle_since > std::chrono::milliseconds(idle))
                break;
            if (!c.wait(10)) continue;
            const int n = c.read(buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) continue;
            // Input nghttp2 rejects ends the connection.
            if (nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buf), n) < 0) break;
        }
        // The socket itself is closed by the Conn in serve() once this returns.
        nghttp2_session_del(session);
    }
};

// A TLS context is made only when a certificate is given, and the constructor throws if the
// certificate or key cannot be loaded.
Service::Service(std::string cert, std::string key) : impl_(std::make_unique<Impl>(*this)) {
    if (!cert.empty()) {
        impl_->tls = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(impl_->tls, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(impl_->tls, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the certificate " + cert + " with the key " +
                                     key);
        // Walks the client's ALPN list, where each entry is a length byte followed by that many
        // bytes. For a list of http/1.1 then h2, i goes 0 → 9, where the two-byte entry matches
        // h2. NOACK selects nothing, so the handshake goes on and serve() falls back to HTTP/1.1.
        SSL_CTX_set_alpn_select_cb(
            impl_->tls,
            [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void*) {
                // h2 when offered, else HTTP/1.1
                for (unsigned i = 0; i + 1 <= inlen; i += in[i] + 1)
                    if (in[i] == 2 && i + 3 <= inlen && std::memcmp(in + i + 1, "h2", 2) == 0) {
                        *out = in + i + 1;
                        *outlen = 2;
                        return SSL_TLSEXT_ERR_OK;
                    }
                return SSL_TLSEXT_ERR_NOACK;
            },
            nullptr);
    }
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Loopback only; sin_port stays 0, so the kernel picks the port and getsockname reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(impl_->listen_fd, 64) != 0)
        throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") +
                                 std::strerror(errno));
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

Service::~Service() {
    // stopping ends the accept loop and every connection loop within their poll intervals. The
    // acceptor is joined first so no worker is added while the others are joined. The TLS context
    // is freed only after every connection using it has ended.
    impl_->stopping = true;
    impl_->acceptor.join();
    for (auto& w : impl_->threads)
        w.thread.join();
    ::close(impl_->listen_fd);
    if (impl_->tls) SSL_CTX_free(impl_->tls);
}

void Service::set_handler(Handler h) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(h);
}

// Counts every request recorded for the city, whatever the handler made of it.
int Service::sends(const std::string& city) const {
    std::lock_guard lock(impl_->mutex);
    int n = 0;
    for (const auto& r : impl_->seen)
        n += r.city == city;
    return n;
}

std::vector<Request> Service::requests() const {
    std::lock_guard lock(impl_->mutex);
    // A copy taken under the lock, so callers can read it while connections go on.
    return impl_->seen;
}

// Polls every 10 ms and returns the count at the deadline, whether or not it has reached n.
int Service::connections_open_settled(int n, int ms) const {
    const auto until = steady::now() + std::chrono::milliseconds(ms);
    while (open_ != n && steady::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return open_;
}

} // namespace servers
