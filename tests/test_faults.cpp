// The request against the faults of a network and a service, one row each: name servers fast,
// late, silent or failing; a kept connection that answers, goes silent, is closed or reset, or
// over HTTP/2 has its stream reset or gets GOAWAY; a request after the client's names have
// expired (a minute, waited for in full); proxies
// that refuse, cannot be read, look names up slowly, or whose first address drops every
// packet. Each row states the answer (or the failure line), how many times the request went
// out, the connections made and left open, and whether the name servers were asked; no row is
// held to how long it took, but a failure to its limit, within a second.
//
// Each row needs a network and mounts of its own (name servers on port 53, a private
// /etc/resolv.conf and /etc/hosts), so each runs in a child process of this program, as root,
// many side by side; the rows after the names expired all run at once in one child, each with a
// host name of its own, as they wait a minute. The parent reports the children's rows as its
// own. Without root every row is skipped.
#include "servers.h"
#include "service/client.h"
#include "service/failure_line.h"
#include "service/terminal.h"
#include "standin.h"
#include "support.h"

#include <QtTest>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

using namespace pogoda;
using namespace std::chrono;
using servers::Act;
using servers::NameServer;

namespace {

const char* const child_variable = "POGODA_FAULTS_ROW";
constexpr long limit_s = 10;
// The client uses the addresses it found for a name for a minute, and a connection idle for a
// minute no more. A request at 45 s keeps the connection in use, so that at 61 s the names have
// expired but the kept connection is still there.
constexpr int names_expired_s = 61, in_between_s = 45;
const char* const after_the_cache = "--after-the-name-cache";

double seconds_since(steady_clock::time_point t) {
    return duration<double>(steady_clock::now() - t).count();
}

// ---- the rows

enum class Dns { fast, late, first_silent, servfail, nxdomain, silent };
enum class Kept {
    answers,
    closed_while_idle,
    silent,
    silent_then_closed,
    silent_then_closed_new_slow, // and a new connection answers only after 1 s
    reset_mid_answer,
    stream_reset,
    goaway
};

// What a request came to: answered, or the failure line (HOST: the row's host name).
const char* const answered = "";
const char* const waited = "weather service did not answer within 10 s";
const char* const not_found = "host not found: HOST:PORT";
const char* const failed = "cannot find HOST: the name servers failed or did not answer";
const char* const unanswered = "cannot find HOST: no answer from the name servers within 10 s";

struct MatrixRow {
    bool http2;
    Dns dns;    // what the name servers do from the moment the names expire
    Kept kept;  // what the kept connection does with the request
    bool pause; // the request comes once the names found have expired
    int sends;  // how many times the service read the request
    int made;   // the connections made to the service by then, the earlier requests' included
    int open;   // the connections left open after it
    bool asks;  // the name servers are asked again for the request
    const char* line;
    std::string tag() const {
        static const char* dns_names[] = {
            "names fast", "names in 4.5 s", "first name server silent",
            "SERVFAIL",   "NXDOMAIN",       "name servers silent"};
        static const char* kept_names[] = {"kept answers",
                                           "kept closed while idle",
                                           "kept silent",
                                           "kept silent then closed",
                                           "kept silent then closed, new ones slow",
                                           "kept reset mid-answer",
                                           "kept stream reset",
                                           "kept GOAWAY"};
        return std::string(http2 ? "HTTP/2" : "HTTP/1.1") + ", " + dns_names[int(dns)] + ", " +
               kept_names[int(kept)] + (pause ? ", names expired" : "");
    }
};

// Every way the kept connection fails, over HTTP/1.1 and HTTP/2, with the names found a moment
// ago (the name servers are not asked then, so only the fast ones are tried) and once they have
// expired, against each way the name servers answer then. A failed kept attempt sends the
// request once more on a new connection, never a third time; one that never reached the wire
// (the connection closed while idle) sends it there alone. Names that cannot be found fail the
// new connection before it sends, and where the kept connection is silent still, the request
// is the service's silence, waited for to the limit. One connection stays open after an
// answer, none after a failure.
const std::vector<MatrixRow>& matrix_rows() {
    constexpr bool h1 = false, h2 = true;
    constexpr bool cached = false, expired = true;
    // clang-format off
    static const std::vector<MatrixRow> rows = {
        // over name servers       kept connection                      names    sends made open asked  what came of it
        {h1, Dns::fast,        Kept::answers,                       cached,  1,    1,   1,   false, answered},
        {h1, Dns::fast,        Kept::closed_while_idle,             cached,  1,    2,   1,   false, answered},
        {h1, Dns::fast,        Kept::silent,                        cached,  2,    2,   1,   false, answered},
        {h1, Dns::fast,        Kept::silent_then_closed,            cached,  2,    2,   1,   false, answered},
        {h1, Dns::fast,        Kept::silent_then_closed_new_slow,   cached,  2,    2,   1,   false, answered},
        {h1, Dns::fast,        Kept::reset_mid_answer,              cached,  2,    2,   1,   false, answered},
        {h2, Dns::fast,        Kept::answers,                       cached,  1,    1,   1,   false, answered},
        {h2, Dns::fast,        Kept::closed_while_idle,             cached,  1,    2,   1,   false, answered},
        {h2, Dns::fast,        Kept::silent,                        cached,  2,    2,   1,   false, answered},
        {h2, Dns::fast,        Kept::silent_then_closed,            cached,  2,    2,   1,   false, answered},
        {h2, Dns::fast,        Kept::silent_then_closed_new_slow,   cached,  2,    2,   1,   false, answered},
        {h2, Dns::fast,        Kept::reset_mid_answer,              cached,  2,    2,   1,   false, answered},
        {h2, Dns::fast,        Kept::stream_reset,                  cached,  2,    2,   1,   false, answered},
        {h2, Dns::fast,        Kept::goaway,                        cached,  2,    2,   1,   false, answered},
        {h1, Dns::fast,        Kept::answers,                       expired, 1,    1,   1,   false, answered},
        {h1, Dns::fast,        Kept::closed_while_idle,             expired, 1,    3,   1,   true,  answered},
        {h1, Dns::fast,        Kept::silent,                        expired, 2,    2,   1,   true,  answered},
        {h1, Dns::fast,        Kept::silent_then_closed,            expired, 2,    2,   1,   true,  answered},
        {h1, Dns::fast,        Kept::silent_then_closed_new_slow,   expired, 2,    2,   1,   true,  answered},
        {h1, Dns::fast,        Kept::reset_mid_answer,              expired, 2,    2,   1,   true,  answered},
        {h2, Dns::fast,        Kept::answers,                       expired, 1,    1,   1,   false, answered},
        {h2, Dns::fast,        Kept::closed_while_idle,             expired, 1,    3,   1,   true,  answered},
        {h2, Dns::fast,        Kept::silent,                        expired, 2,    2,   1,   true,  answered},
        {h2, Dns::fast,        Kept::silent_then_closed,            expired, 2,    2,   1,   true,  answered},
        {h2, Dns::fast,        Kept::silent_then_closed_new_slow,   expired, 2,    2,   1,   true,  answered},
        {h2, Dns::fast,        Kept::reset_mid_answer,              expired, 2,    2,   1,   true,  answered},
        {h2, Dns::fast,        Kept::stream_reset,                  expired, 2,    2,   1,   true,  answered},
        {h2, Dns::fast,        Kept::goaway,                        expired, 2,    2,   1,   true,  answered},
        {h1, Dns::late,        Kept::answers,                       expired, 1,    1,   1,   false, answered},
        {h1, Dns::late,        Kept::closed_while_idle,             expired, 1,    3,   1,   true,  answered},
        {h1, Dns::late,        Kept::silent,                        expired, 2,    2,   1,   true,  answered},
        {h1, Dns::late,        Kept::silent_then_closed,            expired, 2,    2,   1,   true,  answered},
        {h1, Dns::late,        Kept::silent_then_closed_new_slow,   expired, 2,    2,   1,   true,  answered},
        {h1, Dns::late,        Kept::reset_mid_answer,              expired, 2,    2,   1,   true,  answered},
        {h2, Dns::late,        Kept::answers,                       expired, 1,    1,   1,   false, answered},
        {h2, Dns::late,        Kept::closed_while_idle,             expired, 1,    3,   1,   true,  answered},
        {h2, Dns::late,        Kept::silent,                        expired, 2,    2,   1,   true,  answered},
        {h2, Dns::late,        Kept::silent_then_closed,            expired, 2,    2,   1,   true,  answered},
        {h2, Dns::late,        Kept::silent_then_closed_new_slow,   expired, 2,    2,   1,   true,  answered},
        {h2, Dns::late,        Kept::reset_mid_answer,              expired, 2,    2,   1,   true,  answered},
        {h2, Dns::late,        Kept::stream_reset,                  expired, 2,    2,   1,   true,  answered},
        {h2, Dns::late,        Kept::goaway,                        expired, 2,    2,   1,   true,  answered},
        {h1, Dns::first_silent,Kept::answers,                       expired, 1,    1,   1,   false, answered},
        {h1, Dns::first_silent,Kept::closed_while_idle,             expired, 1,    3,   1,   true,  answered},
        {h1, Dns::first_silent,Kept::silent,                        expired, 2,    2,   1,   true,  answered},
        {h1, Dns::first_silent,Kept::silent_then_closed,            expired, 2,    2,   1,   true,  answered},
        {h1, Dns::first_silent,Kept::silent_then_closed_new_slow,   expired, 2,    2,   1,   true,  answered},
        {h1, Dns::first_silent,Kept::reset_mid_answer,              expired, 2,    2,   1,   true,  answered},
        {h2, Dns::first_silent,Kept::answers,                       expired, 1,    1,   1,   false, answered},
        {h2, Dns::first_silent,Kept::closed_while_idle,             expired, 1,    3,   1,   true,  answered},
        {h2, Dns::first_silent,Kept::silent,                        expired, 2,    2,   1,   true,  answered},
        {h2, Dns::first_silent,Kept::silent_then_closed,            expired, 2,    2,   1,   true,  answered},
        {h2, Dns::first_silent,Kept::silent_then_closed_new_slow,   expired, 2,    2,   1,   true,  answered},
        {h2, Dns::first_silent,Kept::reset_mid_answer,              expired, 2,    2,   1,   true,  answered},
        {h2, Dns::first_silent,Kept::stream_reset,                  expired, 2,    2,   1,   true,  answered},
        {h2, Dns::first_silent,Kept::goaway,                        expired, 2,    2,   1,   true,  answered},
        {h1, Dns::servfail,    Kept::answers,                       expired, 1,    1,   1,   false, answered},
        {h1, Dns::servfail,    Kept::closed_while_idle,             expired, 0,    2,   0,   true,  failed},
        {h1, Dns::servfail,    Kept::silent,                        expired, 1,    1,   0,   true,  waited},
        {h1, Dns::servfail,    Kept::silent_then_closed,            expired, 1,    1,   0,   true,  failed},
        {h1, Dns::servfail,    Kept::silent_then_closed_new_slow,   expired, 1,    1,   0,   true,  failed},
        {h1, Dns::servfail,    Kept::reset_mid_answer,              expired, 1,    1,   0,   true,  failed},
        {h2, Dns::servfail,    Kept::answers,                       expired, 1,    1,   1,   false, answered},
        {h2, Dns::servfail,    Kept::closed_while_idle,             expired, 0,    2,   0,   true,  failed},
        {h2, Dns::servfail,    Kept::silent,                        expired, 1,    1,   0,   true,  waited},
        {h2, Dns::servfail,    Kept::silent_then_closed,            expired, 1,    1,   0,   true,  failed},
        {h2, Dns::servfail,    Kept::silent_then_closed_new_slow,   expired, 1,    1,   0,   true,  failed},
        {h2, Dns::servfail,    Kept::reset_mid_answer,              expired, 1,    1,   0,   true,  failed},
        {h2, Dns::servfail,    Kept::stream_reset,                  expired, 1,    1,   0,   true,  failed},
        {h2, Dns::servfail,    Kept::goaway,                        expired, 1,    1,   0,   true,  failed},
        {h1, Dns::nxdomain,    Kept::answers,                       expired, 1,    1,   1,   false, answered},
        {h1, Dns::nxdomain,    Kept::closed_while_idle,             expired, 0,    2,   0,   true,  not_found},
        {h1, Dns::nxdomain,    Kept::silent,                        expired, 1,    1,   0,   true,  waited},
        {h1, Dns::nxdomain,    Kept::silent_then_closed,            expired, 1,    1,   0,   true,  not_found},
        {h1, Dns::nxdomain,    Kept::silent_then_closed_new_slow,   expired, 1,    1,   0,   true,  not_found},
        {h1, Dns::nxdomain,    Kept::reset_mid_answer,              expired, 1,    1,   0,   true,  not_found},
        {h2, Dns::nxdomain,    Kept::answers,                       expired, 1,    1,   1,   false, answered},
        {h2, Dns::nxdomain,    Kept::closed_while_idle,             expired, 0,    2,   0,   true,  not_found},
        {h2, Dns::nxdomain,    Kept::silent,                        expired, 1,    1,   0,   true,  waited},
        {h2, Dns::nxdomain,    Kept::silent_then_closed,            expired, 1,    1,   0,   true,  not_found},
        {h2, Dns::nxdomain,    Kept::silent_then_closed_new_slow,   expired, 1,    1,   0,   true,  not_found},
        {h2, Dns::nxdomain,    Kept::reset_mid_answer,              expired, 1,    1,   0,   true,  not_found},
        {h2, Dns::nxdomain,    Kept::stream_reset,                  expired, 1,    1,   0,   true,  not_found},
        {h2, Dns::nxdomain,    Kept::goaway,                        expired, 1,    1,   0,   true,  not_found},
        {h1, Dns::silent,      Kept::answers,                       expired, 1,    1,   1,   false, answered},
        {h1, Dns::silent,      Kept::closed_while_idle,             expired, 0,    2,   0,   true,  unanswered},
        {h1, Dns::silent,      Kept::silent,                        expired, 1,    1,   0,   true,  waited},
        {h1, Dns::silent,      Kept::silent_then_closed,            expired, 1,    1,   0,   true,  unanswered},
        {h1, Dns::silent,      Kept::silent_then_closed_new_slow,   expired, 1,    1,   0,   true,  unanswered},
        {h1, Dns::silent,      Kept::reset_mid_answer,              expired, 1,    1,   0,   true,  unanswered},
        {h2, Dns::silent,      Kept::answers,                       expired, 1,    1,   1,   false, answered},
        {h2, Dns::silent,      Kept::closed_while_idle,             expired, 0,    2,   0,   true,  unanswered},
        {h2, Dns::silent,      Kept::silent,                        expired, 1,    1,   0,   true,  waited},
        {h2, Dns::silent,      Kept::silent_then_closed,            expired, 1,    1,   0,   true,  unanswered},
        {h2, Dns::silent,      Kept::silent_then_closed_new_slow,   expired, 1,    1,   0,   true,  unanswered},
        {h2, Dns::silent,      Kept::reset_mid_answer,              expired, 1,    1,   0,   true,  unanswered},
        {h2, Dns::silent,      Kept::stream_reset,                  expired, 1,    1,   0,   true,  unanswered},
        {h2, Dns::silent,      Kept::goaway,                        expired, 1,    1,   0,   true,  unanswered},
    };
    // clang-format on
    return rows;
}

// One row for each case of a proxy, from the variables to the line. The proxy is ours (PROXY,
// speaking TLS where `tls` says so) or a port nothing listens on (CLOSED); a.test is the
// service, on PORT, found by the row's name server. The trust is SSL_CERT_FILE or SSL_CERT_DIR.
enum class Tls { none, service, proxy, both };
enum class Trust { test_ca, test_ca_folder, another_ca };

struct ProxyRow {
    const char* tag;
    const char* variables; // NAME=VALUE;...
    const char* service;   // the base address
    Tls tls;
    Trust trust;
    servers::Proxy::Behaviour proxy;
    NameServer::Behaviour dns;
    int through;       // the requests our proxy took
    const char* line;  // the failure line, "" where answered; a '*' at the end: it begins so
    const char* given; // the user:password our proxy was given, "" for none
    // the limit a failure keeps to, within a second: the request's, or the connection's
    long within_s = limit_s;
    // 127.0.0.5, which drops every packet, was tried (and 127.0.0.6 and 127.0.0.7 where the
    // proxy's name has them)
    bool black_hole = false;
};

// Every user name and password in the rows is made of these: no line may hold any of them.
const char* const secret_pieces[] = {"ula7", "taj", "ne9"};

const std::vector<ProxyRow>& proxy_rows() {
    using P = servers::Proxy;
    using N = NameServer;
    const char* const a = "http://a.test:PORT";
    const char* const s = "https://a.test:PORT";
    const char* const hint = "it is not a valid address (in a user name or password, write # as "
                             "%23, / as %2F, ? as %3F and @ as %40)";
    static const std::string unreadable =
        std::string("cannot use the proxy in http_proxy: ") + hint;
    static const std::string unreadable_all =
        std::string("cannot use the proxy in all_proxy: ") + hint;
    const char* const u = unreadable.c_str();
    const Trust ca = Trust::test_ca;
    // clang-format off
    static const std::vector<ProxyRow> rows = {
        // tag                                       variables                                                      service  tls         trust  proxy         dns  through line                                                                                  given
        {"http_proxy, working",                      "http_proxy=http://ula7:tajne9@127.0.0.1:PROXY",               a, Tls::none,    ca, P::forwards,  N::answers,  1, "",                                                                                    "ula7:tajne9"},
        {"https_proxy over CONNECT, working",        "https_proxy=http://ula7:tajne9@127.0.0.1:PROXY",              s, Tls::service, ca, P::forwards,  N::answers,  1, "",                                                                                    "ula7:tajne9"},
        {"no_proxy names another host",              "http_proxy=http://ula7:tajne9@127.0.0.1:PROXY;no_proxy=localhost,.example", a, Tls::none, ca, P::forwards, N::answers, 1, "",                                                                 "ula7:tajne9"},
        {"HTTP_PROXY is not read for http",          "HTTP_PROXY=http://127.0.0.1:CLOSED",                          a, Tls::none,    ca, P::forwards,  N::answers,  0, "",                                                                                    ""},
        {"https_proxy is not read for http",         "https_proxy=http://127.0.0.1:CLOSED",                         a, Tls::none,    ca, P::forwards,  N::answers,  0, "",                                                                                    ""},
        {"no_proxy names the host",                  "http_proxy=http://127.0.0.1:CLOSED;no_proxy=example.org, 127.0.0.1", "http://127.0.0.1:PORT", Tls::none, ca, P::forwards, N::answers, 0, "",                                                 ""},
        {"no_proxy names a network",                 "http_proxy=http://127.0.0.1:CLOSED;no_proxy=127.0.0.0/8",     "http://127.0.0.1:PORT", Tls::none, ca, P::forwards, N::answers, 0, "",                                                               ""},
        {"http_proxy refusing",                      "http_proxy=http://ula7:tajne9@127.0.0.1:CLOSED",              a, Tls::none,    ca, P::forwards,  N::answers,  0, "cannot connect to the proxy 127.0.0.1:CLOSED: connection refused",                  ""},
        {"all_proxy, no scheme, refusing",           "all_proxy=ula7:tajne9@127.0.0.1:CLOSED",                      a, Tls::none,    ca, P::forwards,  N::answers,  0, "cannot connect to the proxy 127.0.0.1:CLOSED: connection refused",                  ""},
        {"http_proxy answering 407",                 "http_proxy=http://ula7:tajne9@127.0.0.1:PROXY",               a, Tls::none,    ca, P::needs_authentication, N::answers, 1, "the proxy 127.0.0.1:PROXY answered HTTP 407: it wants a user name and password", "ula7:tajne9"},
        {"http_proxy answering 502",                 "http_proxy=http://ula7:tajne9@127.0.0.1:PROXY",               a, Tls::none,    ca, P::bad_gateway, N::answers, 1, "the proxy 127.0.0.1:PROXY answered HTTP 502, not the weather",                     "ula7:tajne9"},
        {"CONNECT answered 407",                     "https_proxy=http://ula7:tajne9@127.0.0.1:PROXY",              s, Tls::service, ca, P::needs_authentication, N::answers, 1, "the proxy 127.0.0.1:PROXY answered HTTP 407: it wants a user name and password", "ula7:tajne9"},
        {"CONNECT answered 502",                     "https_proxy=http://ula7:tajne9@127.0.0.1:PROXY",              s, Tls::service, ca, P::bad_gateway, N::answers, 1, "the proxy 127.0.0.1:PROXY answered HTTP 502 and did not reach a.test:PORT",      "ula7:tajne9"},
        {"http_proxy resetting midway",              "http_proxy=http://ula7:tajne9@127.0.0.1:PROXY",               a, Tls::none,    ca, P::resets,    N::answers,  1, "request to a.test:PORT through the proxy 127.0.0.1:PROXY failed: *",                 "ula7:tajne9"},
        {"socks5 refusing the way",                  "all_proxy=socks5://ula7:tajne9@127.0.0.1:PROXY",              a, Tls::none,    ca, P::bad_gateway, N::answers, 1, "the proxy 127.0.0.1:PROXY did not reach a.test:PORT: *",                           "ula7:tajne9"},
        {"the proxy's name not found",               "http_proxy=http://ula7:tajne9@proxy.invalid:3128",            a, Tls::none,    ca, P::forwards,  N::answers,  0, "proxy not found: proxy.invalid:3128",                                                 ""},
        {"socks5h, refusing",                        "all_proxy=socks5h://ula7:tajne9@127.0.0.1:CLOSED",            a, Tls::none,    ca, P::forwards,  N::answers,  0, "cannot connect to the proxy 127.0.0.1:CLOSED: connection refused",                  ""},
        {"https_proxy for https, refusing",          "https_proxy=ula7:tajne9@127.0.0.1:CLOSED;http_proxy=http://127.0.0.1:2", s, Tls::service, ca, P::forwards, N::answers, 0, "cannot connect to the proxy 127.0.0.1:CLOSED: connection refused",        ""},
        {"an ftp proxy, a # in the password",        "http_proxy=ftp://ula7:taj#ne9@127.0.0.1:2121",                a, Tls::none,    ca, P::forwards,  N::answers,  0, "cannot use the proxy 127.0.0.1:2121 (http_proxy): unknown scheme ftp://",            ""},
        {"an ftp proxy with a password",             "http_proxy=ftp://ula7:tajne9@127.0.0.1:2121",                 a, Tls::none,    ca, P::forwards,  N::answers,  0, "cannot use the proxy 127.0.0.1:2121 (http_proxy): unknown scheme ftp://",            ""},
        {"a socks6 proxy with a password",           "all_proxy=socks6://ula7:tajne9@127.0.0.1:2121",               a, Tls::none,    ca, P::forwards,  N::answers,  0, "cannot use the proxy 127.0.0.1:2121 (all_proxy): unknown scheme socks6://",          ""},
        // A value libcurl cannot read, or would read another host from, is named by its variable.
        {"unreadable, a space in the password",      "http_proxy=http://ula7:tajne9 x@127.0.0.1:3128",              a, Tls::none,    ca, P::forwards,  N::answers,  0, u,                                                                                     ""},
        {"unreadable, port 99999",                   "http_proxy=http://ula7:tajne9@127.0.0.1:99999",               a, Tls::none,    ca, P::forwards,  N::answers,  0, u,                                                                                     ""},
        {"unreadable, a # in the password",          "http_proxy=http://ula7:taj#ne9@proxy.test:3128",              a, Tls::none,    ca, P::forwards,  N::answers,  0, u,                                                                                     ""},
        {"unreadable, a / in the password",          "http_proxy=http://ula7:taj/ne9@127.0.0.1:PROXY",              a, Tls::none,    ca, P::forwards,  N::answers,  0, u,                                                                                     ""},
        {"unreadable, a ? in the password, no scheme", "http_proxy=ula7:taj?ne9@127.0.0.1:PROXY",                   a, Tls::none,    ca, P::forwards,  N::answers,  0, u,                                                                                     ""},
        {"unreadable, an @ in the password",         "http_proxy=http://ula7:taj@ne9@127.0.0.1:PROXY",              a, Tls::none,    ca, P::forwards,  N::answers,  0, u,                                                                                     ""},
        {"unreadable, socks5h, a # in the password", "all_proxy=socks5h://ula7:Taj#ne9Secret@127.0.0.1:PROXY",      a, Tls::none,    ca, P::forwards,  N::answers,  0, unreadable_all.c_str(),                                                                ""},
        // libcurl reads "ula7" as the host and "12" as its port: the program does not follow
        {"unreadable, a / after a number in the password", "http_proxy=http://ula7:12/ne9@127.0.0.1:PROXY",         a, Tls::none,    ca, P::forwards,  N::answers,  0, u,                                                                                     ""},
        {"encoded #, /, ? and @ in the password",    "http_proxy=http://ula7:taj%23%2F%3F%40ne9@127.0.0.1:PROXY",   a, Tls::none,    ca, P::forwards,  N::answers,  1, "",                                                                                    "ula7:taj#/?@ne9"},
        // split at the first ':', as libcurl splits it: the user is "ula7"
        {"a : in the password",                      "http_proxy=http://ula7:taj:ne9@127.0.0.1:PROXY",              a, Tls::none,    ca, P::forwards,  N::answers,  1, "",                                                                                    "ula7:taj:ne9"},
        {"a : in the password, answering 407",       "http_proxy=http://ula7:taj:ne9@127.0.0.1:PROXY",              a, Tls::none,    ca, P::needs_authentication, N::answers, 1, "the proxy 127.0.0.1:PROXY answered HTTP 407: it wants a user name and password", "ula7:taj:ne9"},
        // silent after taking the connection: the service was never reached
        {"CONNECT never answered",                   "https_proxy=http://ula7:tajne9@127.0.0.1:PROXY",              s, Tls::service, ca, P::silent,    N::answers,  1, "the proxy 127.0.0.1:PROXY took the connection and did not answer its CONNECT within 10 s", "ula7:tajne9"},
        {"GET through the proxy never answered",     "http_proxy=http://ula7:tajne9@127.0.0.1:PROXY",               a, Tls::none,    ca, P::silent,    N::answers,  1, "the proxy 127.0.0.1:PROXY took the request and did not answer within 10 s",          "ula7:tajne9"},
        {"socks5h never answered",                   "http_proxy=socks5h://ula7:tajne9@127.0.0.1:PROXY",            a, Tls::none,    ca, P::silent,    N::answers,  0, "the proxy 127.0.0.1:PROXY took the connection and did not answer its SOCKS request within 10 s", ""},
        // an https:// proxy, trusted as the service is
        {"https:// proxy trusted through SSL_CERT_FILE", "http_proxy=https://ula7:tajne9@127.0.0.1:PROXY",          a, Tls::proxy,   ca, P::forwards,  N::answers,  1, "",                                                                                    "ula7:tajne9"},
        {"https:// proxy trusted through SSL_CERT_DIR", "http_proxy=https://ula7:tajne9@127.0.0.1:PROXY",           a, Tls::proxy,   Trust::test_ca_folder, P::forwards, N::answers, 1, "",                                                                    "ula7:tajne9"},
        {"https:// proxy and service, both trusted", "https_proxy=https://ula7:tajne9@127.0.0.1:PROXY",             s, Tls::both,    ca, P::forwards,  N::answers,  1, "",                                                                                    "ula7:tajne9"},
        {"https:// proxy not trusted",               "http_proxy=https://ula7:tajne9@127.0.0.1:PROXY",              a, Tls::proxy,   Trust::another_ca, P::forwards, N::answers, 0, "TLS with the proxy 127.0.0.1:PROXY failed: *",                          ""},
        {"https:// proxy not trusted, nor the service", "https_proxy=https://ula7:tajne9@127.0.0.1:PROXY",          s, Tls::both,    Trust::another_ca, P::forwards, N::answers, 0, "TLS with the proxy 127.0.0.1:PROXY failed: *",                          ""},
        {"the service not trusted, through a proxy", "https_proxy=http://ula7:tajne9@127.0.0.1:PROXY",              s, Tls::service, Trust::another_ca, P::forwards, N::answers, 1, "TLS with a.test:PORT through the proxy 127.0.0.1:PROXY failed: *",      "ula7:tajne9"},
        // SOCKS: the service's name looked up here (socks5) or at the proxy (socks5h)
        {"socks5, working",                          "http_proxy=socks5://ula7:tajne9@127.0.0.1:PROXY",             a, Tls::none,    ca, P::forwards,  N::answers,  1, "",                                                                                    "ula7:tajne9"},
        {"socks5, the service's name in 4.5 s",      "http_proxy=socks5://ula7:tajne9@127.0.0.1:PROXY",             a, Tls::none,    ca, P::forwards,  N::late,     1, "",                                                                                    "ula7:tajne9"},
        {"socks5h, the service's name in 4.5 s at the proxy", "http_proxy=socks5h://ula7:tajne9@127.0.0.1:PROXY",   a, Tls::none,    ca, P::forwards,  N::late,     1, "",                                                                                    "ula7:tajne9"},
        {"socks5, the service's name unknown",       "http_proxy=socks5://ula7:tajne9@127.0.0.1:PROXY",             a, Tls::none,    ca, P::forwards,  N::nxdomain, 0, "host not found: a.test:PORT",                                                         ""},
        {"socks5h, the service's name unknown at the proxy", "http_proxy=socks5h://ula7:tajne9@127.0.0.1:PROXY",    a, Tls::none,    ca, P::forwards,  N::nxdomain, 1, "the proxy 127.0.0.1:PROXY did not reach a.test:PORT: *",                             "ula7:tajne9"},
        {"socks5, the proxy's own name unknown",     "http_proxy=socks5://ula7:tajne9@proxy.test:1080",             a, Tls::none,    ca, P::forwards,  N::answers,  0, "proxy not found: proxy.test:1080",                                                    ""},
        // the client looks the name up for SOCKS4, with the whole limit, not libcurl in 4 s
        {"socks4, the service's name in 4.5 s",      "http_proxy=socks4://127.0.0.1:PROXY",                         a, Tls::none,    ca, P::forwards,  N::late,     1, "",                                                                                    ""},
        // the addresses found for the proxy's name are handed to libcurl for the proxy's port
        {"http_proxy by name, its name in 4.5 s",    "http_proxy=http://ula7:tajne9@px.test:PROXY",                 a, Tls::none,    ca, P::forwards,  N::late,     1, "",                                                                                    "ula7:tajne9"},
        // a proxy that drops every packet, where the proxy would look the name up: its
        // connection has 4 s, and the line names it
        {"socks5h, the proxy silent",                "http_proxy=socks5h://ula7:tajne9@127.0.0.5:1080",             a, Tls::none,    ca, P::forwards,  N::answers,  0, "cannot connect to the proxy 127.0.0.5:1080: no connection within 4 s",                 "", 4, true},
        // the proxy's name has two addresses, the first of which drops every packet: its
        // connection moves on to the second within the connection's 4 s (libcurl gives each of
        // two addresses half of it), and the request is answered through it
        {"http_proxy by name, its first address silent", "http_proxy=http://ula7:tajne9@px2.test:PROXY",         a, Tls::none,    ca, P::forwards,  N::answers,  1, "",                                                                                    "ula7:tajne9", limit_s, true},
        // the same where the proxy looks the service's name up: its connection still has 4 s
        {"https_proxy by name, its first address silent", "https_proxy=http://ula7:tajne9@px2.test:PROXY",       s, Tls::service, ca, P::forwards,  N::answers,  1, "",                                                                                    "ula7:tajne9", limit_s, true},
        {"socks5h by name, its first address silent", "http_proxy=socks5h://ula7:tajne9@px2.test:PROXY",         a, Tls::none,    ca, P::forwards,  N::answers,  1, "",                                                                                    "ula7:tajne9", limit_s, true},
        // both addresses drop every packet: the connection's 4 s in all, and the line names it
        {"https_proxy by name, both addresses silent", "https_proxy=http://ula7:tajne9@px3.test:PROXY",          s, Tls::service, ca, P::forwards,  N::answers,  0, "cannot connect to the proxy px3.test:PROXY: no connection within 4 s",                 "", 4, true},
        {"socks4a by name, its first address silent", "http_proxy=socks4a://ula7@px2.test:PROXY",                a, Tls::none,    ca, P::forwards,  N::answers,  1, "",                                                                                    "", limit_s, true},
        // three addresses: 2 s for the first, then half of what is left for the second, the
        // rest for the last, as libcurl gives them
        {"http_proxy by name, two of three addresses silent", "http_proxy=http://ula7:tajne9@px4.test:PROXY",   a, Tls::none,    ca, P::forwards,  N::answers,  1, "",                                                                                    "ula7:tajne9", limit_s, true},
        {"https_proxy by name, two of three addresses silent", "https_proxy=http://ula7:tajne9@px4.test:PROXY", s, Tls::service, ca, P::forwards,  N::answers,  1, "",                                                                                    "ula7:tajne9", limit_s, true},
        {"socks5h by name, two of three addresses silent", "http_proxy=socks5h://ula7:tajne9@px4.test:PROXY",   a, Tls::none,    ca, P::forwards,  N::answers,  1, "",                                                                                    "ula7:tajne9", limit_s, true},
        {"socks5h by name, all three addresses silent", "http_proxy=socks5h://ula7:tajne9@px5.test:PROXY",      a, Tls::none,    ca, P::forwards,  N::answers,  0, "cannot connect to the proxy px5.test:PROXY: no connection within 4 s",                 "", 4, true},
    };
    // clang-format on
    return rows;
}

// ---- the children

// Runs each row in a child process of this program, `parallel` at a time; results() waits for
// one row's.
class Children {
  public:
    struct Result {
        int status = -1;
        std::string output;
    };
    Children(std::vector<std::string> rows, int parallel) : rows_(std::move(rows)) {
        runner_ = std::thread([this, parallel] { run(parallel); });
    }
    ~Children() {
        if (runner_.joinable()) runner_.join();
    }
    Result result(const std::string& row) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return results_.count(row) > 0; });
        return results_[row];
    }

  private:
    void run(int parallel) {
        std::map<pid_t, std::pair<std::string, std::string>> running; // pid -> row, output file
        std::size_t next = 0;
        char self[4096] = "";
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) self[n] = 0;
        while (next < rows_.size() || !running.empty()) {
            while (next < rows_.size() && int(running.size()) < parallel) {
                const std::string& row = rows_[next++];
                char out[] = "/tmp/pogoda-faults-XXXXXX";
                const int fd = ::mkstemp(out);
                posix_spawn_file_actions_t files;
                posix_spawn_file_actions_init(&files);
                posix_spawn_file_actions_adddup2(&files, fd, 1);
                posix_spawn_file_actions_adddup2(&files, fd, 2);
                std::vector<std::string> env_text = {std::string(child_variable) + "=1"};
                for (char** e = environ; *e; ++e)
                    env_text.push_back(*e);
                std::vector<char*> env;
                for (auto& e : env_text)
                    env.push_back(e.data());
                env.push_back(nullptr);
                std::string arg = row;
                char* argv[] = {self, arg.data(), nullptr};
                pid_t pid = -1;
                const int rc = ::posix_spawn(&pid, self, &files, nullptr, argv, env.data());
                posix_spawn_file_actions_destroy(&files);
                ::close(fd);
                if (rc != 0) {
                    finish(row, {-1, "cannot start the child"});
                    continue;
                }
                running[pid] = {row, out};
            }
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, 0);
            if (pid <= 0) break;
            auto it = running.find(pid);
            if (it == running.end()) continue;
            std::ifstream f(it->second.second);
            std::ostringstream text;
            text << f.rdbuf();
            ::unlink(it->second.second.c_str());
            finish(it->second.first,
                   {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text.str()});
            running.erase(it);
        }
    }
    void finish(const std::string& row, Result r) {
        std::lock_guard lock(mutex_);
        results_[row] = std::move(r);
        done_.notify_all();
    }
    std::vector<std::string> rows_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::map<std::string, Result> results_;
    std::thread runner_;
};

// The lines of a child's output worth showing: its own remarks and its failure.
QString summary(const std::string& output) {
    QStringList keep;
    for (const QString& l : QString::fromStdString(output).split('\n'))
        if (l.startsWith("QINFO") || l.startsWith("FAIL!") || l.startsWith("   Actual") ||
            l.startsWith("   Expected") || l.startsWith("SKIP"))
            keep << l.section(')', 1).trimmed(); // without the function and row, said already
    return keep.join("\n");
}

// The failure line the program writes for `what`.
QString line_for(const std::string& what) {
    static std::mutex one_at_a_time; // stderr is the process's
    std::lock_guard lock(one_at_a_time);
    support::CaptureStderr err;
    failure_line(what);
    return err.str().trimmed();
}

// What one matrix row came to.
struct Facts {
    bool first_answered = false, answered = false, next_answered = false, http2 = false;
    double took = 0, next_took = 0;
    int sends = 0, made = 0, made_before_next = 0, made_after_next = 0, open = 0, next_sends = 0;
    int answered_on = 0, next_on = 0;
    int asked = -1; // the name servers' queries for the name during the request; -1: not counted
    std::string failure, first_failure, next_failure;
    int port = 0;
};

std::string encode(const Facts& f) {
    std::ostringstream o;
    o << f.first_answered << ' ' << f.answered << ' ' << f.next_answered << ' ' << f.http2 << ' '
      << f.took << ' ' << f.next_took << ' ' << f.sends << ' ' << f.made << ' '
      << f.made_before_next << ' ' << f.made_after_next << ' ' << f.open << ' ' << f.next_sends
      << ' ' << f.answered_on << ' ' << f.next_on << ' ' << f.port << ' ' << f.asked << '\t'
      << f.failure << '\t' << f.first_failure << '\t' << f.next_failure;
    return o.str();
}

Facts decode(const std::string& text) {
    Facts f;
    std::istringstream i(text.substr(0, text.find('\t')));
    i >> f.first_answered >> f.answered >> f.next_answered >> f.http2 >> f.took >> f.next_took >>
        f.sends >> f.made >> f.made_before_next >> f.made_after_next >> f.open >> f.next_sends >>
        f.answered_on >> f.next_on >> f.port >> f.asked;
    const auto parts = QString::fromStdString(text).split('\t');
    if (parts.size() == 4) {
        f.failure = parts[1].toStdString();
        f.first_failure = parts[2].toStdString();
        f.next_failure = parts[3].toStdString();
    }
    return f;
}

// One row against a service of its own at `host`: the first request; where the names expire,
// one more 45 s after it, and at 60 s `set_names` gives the name servers the row's behaviour;
// then at 61 s (or at once) the request whose kept connection meets the fault, and the next
// one. The minute counts from the first answer, when the names had been found: with every row
// starting at once on a busy machine, the first answer can come more than a second late.
// SSL_CERT_FILE names the authority of `ca`, if any. `asked` counts the queries for the name.
Facts run_row(const MatrixRow& row, const std::string& host, const servers::TestCa* ca,
              const std::function<void()>& set_names, const std::function<int()>& asked = {}) {
    Facts f;
    servers::Service service(ca ? ca->cert : "", ca ? ca->key : "");
    f.port = service.port();
    const Act fault = [&] {
        switch (row.kept) {
        case Kept::silent:
            return Act::with(Act::silent);
        case Kept::silent_then_closed:
        case Kept::silent_then_closed_new_slow:
            return Act::with(Act::silent_then_close, 2500);
        case Kept::reset_mid_answer:
            return Act::with(Act::reset_mid_answer);
        case Kept::stream_reset:
            return Act::with(Act::stream_reset);
        case Kept::goaway:
            return Act::with(Act::goaway);
        default:
            return Act{};
        }
    }();
    const int new_ones_ms = row.kept == Kept::silent_then_closed_new_slow ? 1000 : 0;
    service.set_handler([&](const servers::Request& r) {
        if (r.city != "Gdańsk") return Act{};
        return r.kept() ? fault : Act::with(Act::answer, new_ones_ms);
    });
    // as a service's keep-alive timeout does; before the names expire, sooner
    if (row.kept == Kept::closed_while_idle) service.close_idle_after(row.pause ? 5000 : 100);

    Settings s = support::standin_settings(service.port(), limit_s);
    s = with_base_url(s, std::string(row.http2 ? "https" : "http") + "://" + host + ":" +
                             std::to_string(service.port()));
    WeatherClient client(s);
    auto get = [&](const char* city, std::string& failure) {
        try {
            return client.get(city_query(city)).body.value("name", "") == city;
        } catch (const std::runtime_error& e) {
            failure = line_for(e.what()).toStdString();
            return false;
        }
    };
    f.first_answered = get("Konin", f.first_failure);
    const auto start = steady_clock::now();
    if (row.pause) {
        std::string ignored;
        std::this_thread::sleep_until(start + seconds(in_between_s));
        get("Warszawa", ignored);
        std::this_thread::sleep_until(start + seconds(names_expired_s - 1));
        set_names();
        std::this_thread::sleep_until(start + seconds(names_expired_s));
    }
    if (row.kept == Kept::closed_while_idle) {
        // The kept connection closed by the service's keep-alive timeout; the rule ends there,
        // or it would close the connection that answers next, too, before it is counted.
        service.connections_open_settled(0, 10'000);
        service.close_idle_after(0);
    }

    const int asked_before = asked ? asked() : 0;
    const auto t = steady_clock::now();
    f.answered = get("Gdańsk", f.failure);
    f.took = seconds_since(t);
    if (asked) f.asked = asked() - asked_before;
    f.sends = service.sends("Gdańsk");
    f.made = service.connections_made();
    f.open = service.connections_open_settled(f.answered ? 1 : 0);
    const auto seen = service.requests();
    f.http2 = seen.back().http2;
    if (!f.answered) return f;

    f.made_before_next = service.connections_made();
    const auto next = steady_clock::now();
    f.next_answered = get("Łódź", f.next_failure);
    f.next_took = seconds_since(next);
    f.next_sends = service.sends("Łódź");
    f.made_after_next = service.connections_made();
    // the kept connection's send comes first, the one that answered last
    for (const auto& r : service.requests()) {
        if (r.city == "Gdańsk") f.answered_on = r.connection;
        if (r.city == "Łódź") f.next_on = r.connection;
    }
    return f;
}

// The rows whose names expire, all at once in this process, each with a host name of its own
// (rN.test); prints one line for each: the row's index, then its facts.
int run_after_the_cache() {
    const std::string why = servers::own_namespaces();
    if (!why.empty()) {
        std::printf("SKIP %s\n", why.c_str());
        return 0;
    }
    std::vector<std::size_t> rows;
    std::map<std::string, std::string> hosts;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < matrix_rows().size(); ++i)
        if (matrix_rows()[i].pause) {
            rows.push_back(i);
            names.push_back("r" + std::to_string(i) + ".test");
            hosts[names.back()] = "127.0.0.1";
        }
    // two name servers, for the rows whose first one goes silent
    servers::PrivateNames servers(2, hosts);
    if (!servers.ok()) {
        std::printf("FAIL cannot start the name servers\n");
        return 1;
    }
    servers::TestCa ca(names);
    if (!ca.ok) return 1;
    // before any thread: the clients read it as they are made
    setenv("SSL_CERT_FILE", ca.ca.c_str(), 1);
    std::vector<std::string> lines(rows.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < rows.size(); ++k)
        threads.emplace_back([&, k] {
            const MatrixRow& row = matrix_rows()[rows[k]];
            const Facts f = run_row(
                row, names[k], row.http2 ? &ca : nullptr,
                [&] {
                    const auto b = row.dns == Dns::late       ? NameServer::late
                                   : row.dns == Dns::silent   ? NameServer::silent
                                   : row.dns == Dns::servfail ? NameServer::servfail
                                   : row.dns == Dns::nxdomain ? NameServer::nxdomain
                                                              : NameServer::answers;
                    servers[0].behave_for(names[k],
                                          row.dns == Dns::first_silent ? NameServer::silent : b);
                    servers[1].behave_for(names[k], b);
                },
                [&] { return servers[0].queries(names[k]) + servers[1].queries(names[k]); });
            lines[k] = "ROW " + std::to_string(rows[k]) + " " + encode(f);
        });
    for (auto& t : threads)
        t.join();
    for (const auto& l : lines)
        std::printf("%s\n", l.c_str());
    return 0;
}

// The row's facts against what it states; answered, the next request goes out once, on the
// connection that answered, making none. A failure keeps to the limit, within a second; no
// other row is held to how long it took, which busy cores or the sanitizers stretch
// (bench_faults keeps the times).
void check(const MatrixRow& row, const Facts& f) {
    qInfo("%s in %.2f s, %d send(s), %d connection(s) made, %d open after, %d lookup(s)",
          f.answered ? "answered" : ("failed: " + f.failure).c_str(), f.took, f.sends, f.made,
          f.open, f.asked);
    QVERIFY2(f.first_answered, ("the first request: " + f.first_failure).c_str());
    QCOMPARE(f.http2, row.http2);
    const std::string host =
        (row.pause ? "r" + std::to_string(&row - matrix_rows().data()) : std::string("a")) +
        ".test";
    const QString line = QString(row.line)
                             .replace("HOST", QString::fromStdString(host))
                             .replace("PORT", QString::number(f.port));
    QCOMPARE(QString::fromStdString(f.failure), line.isEmpty() ? line : "pogoda: " + line);
    QCOMPARE(f.answered, line.isEmpty());
    QCOMPARE(f.sends, row.sends);
    QCOMPARE(f.made, row.made);
    QCOMPARE(f.open, row.open);
    QCOMPARE(f.asked > 0, row.asks);
    if (!f.answered) {
        QVERIFY2(f.took <= limit_s + 1.0,
                 qPrintable(QString("took %1 s, past the limit of %2 s").arg(f.took).arg(limit_s)));
        return;
    }
    QVERIFY2(f.next_answered, ("the next request: " + f.next_failure).c_str());
    QCOMPARE(f.next_sends, 1);
    QCOMPARE(f.made_after_next, f.made_before_next);
    QCOMPARE(f.next_on, f.answered_on);
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT
    bool child = qEnvironmentVariableIsSet(child_variable);
    QString why_not;
    std::unique_ptr<Children> children;

    // In the parent: the verdict of the child that ran the current row.
    void child_verdict() {
        if (!why_not.isEmpty()) QSKIP(qPrintable(why_not));
        const std::string row =
            std::string(QTest::currentTestFunction()) + ":" + QTest::currentDataTag();
        const auto r = children->result(row);
        const QString said = summary(r.output);
        if (r.status == 0 && said.contains("SKIP")) QSKIP(qPrintable(said));
        if (r.status != 0)
            QFAIL(qPrintable("in the row's own process (exit " + QString::number(r.status) +
                             "):\n" + (said.isEmpty() ? QString::fromStdString(r.output) : said)));
        if (!said.isEmpty()) qInfo("%s", qPrintable(said));
    }

    // In the parent: a row whose names expire, from the line the child printed for it.
    void verdict_after_the_cache(const MatrixRow& row) {
        if (!why_not.isEmpty()) QSKIP(qPrintable(why_not));
        const auto r = children->result(after_the_cache);
        std::istringstream lines(r.output);
        const std::string mine = "ROW " + std::to_string(&row - matrix_rows().data()) + " ";
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("SKIP ", 0) == 0) QSKIP(l.c_str() + 5);
            if (l.rfind(mine, 0) == 0) return check(row, decode(l.substr(mine.size())));
        }
        QFAIL(qPrintable("no line for the row from its process (exit " + QString::number(r.status) +
                         "):\n" + QString::fromStdString(r.output)));
    }

  private slots:
    void initTestCase() {
        if (::geteuid() != 0) {
            why_not = "needs root, for network and mount namespaces of its own";
        } else if (child) {
            // before any thread: threads made later share the namespaces
            const std::string why = servers::own_namespaces();
            if (!why.empty()) QSKIP(why.c_str());
            return;
        }
        if (!why_not.isEmpty()) return;
        // the longest first
        std::vector<std::string> rows = {after_the_cache};
        for (const auto& r : matrix_rows())
            if (!r.pause) rows.push_back("matrix:" + r.tag());
        for (const auto& r : proxy_rows())
            rows.push_back(std::string("proxies:") + r.tag);
        const int parallel = qEnvironmentVariableIntValue("POGODA_FAULTS_PARALLEL");
        children = std::make_unique<Children>(rows, parallel > 0 ? parallel : 16);
    }
    void cleanupTestCase() { children.reset(); }

    void matrix_data() {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < matrix_rows().size(); ++i)
            QTest::newRow(matrix_rows()[i].tag().c_str()) << int(i);
    }
    void matrix() {
        QFETCH(int, index);
        const MatrixRow& row = matrix_rows()[index];
        if (!child && row.pause) return verdict_after_the_cache(row);
        if (!child) return child_verdict();
        servers::PrivateNames names(1, {{"a.test", "127.0.0.1"}});
        QVERIFY(names.ok());
        std::unique_ptr<servers::TestCa> ca;
        if (row.http2) {
            ca = std::make_unique<servers::TestCa>(std::vector<std::string>{"a.test"});
            QVERIFY(ca->ok);
        }
        if (ca) qputenv("SSL_CERT_FILE", ca->ca.c_str());
        const Facts f =
            run_row(row, "a.test", ca.get(), [] {}, [&] { return names[0].queries("a.test"); });
        check(row, f);
    }

    void proxies_data() {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < proxy_rows().size(); ++i)
            QTest::newRow(proxy_rows()[i].tag) << int(i);
    }
    void proxies() {
        if (!child) return child_verdict();
        QFETCH(int, index);
        const ProxyRow& row = proxy_rows()[index];
        servers::PrivateNames names(1, {{"a.test", "127.0.0.1"},
                                        {"px.test", "127.0.0.1"},
                                        {"px2.test", "127.0.0.5 127.0.0.1"},
                                        {"px3.test", "127.0.0.5 127.0.0.6"},
                                        {"px4.test", "127.0.0.5 127.0.0.6 127.0.0.1"},
                                        {"px5.test", "127.0.0.5 127.0.0.6 127.0.0.7"}});
        QVERIFY(names.ok());
        names[0].behave(row.dns);
        // px.test: the row's name servers for the proxy's name alone, as our proxy looks the
        // service's up too
        if (std::strstr(row.variables, "px.test")) {
            names[0].behave(NameServer::answers);
            names[0].behave_for("px.test", row.dns);
        }
        servers::BlackHole hole("127.0.0.5"), second_hole("127.0.0.6"), third_hole("127.0.0.7");
        QVERIFY(hole.ok() && second_hole.ok() && third_hole.ok());
        const bool service_tls = row.tls == Tls::service || row.tls == Tls::both;
        const bool proxy_tls = row.tls == Tls::proxy || row.tls == Tls::both;
        std::unique_ptr<servers::TestCa> ca, other;
        if (row.tls != Tls::none) {
            ca = std::make_unique<servers::TestCa>(std::vector<std::string>{"a.test", "127.0.0.1"});
            QVERIFY(ca->ok);
        }
        servers::Service service(service_tls ? ca->cert : "", service_tls ? ca->key : "");
        servers::Proxy proxy(proxy_tls ? ca->cert : "", proxy_tls ? ca->key : "");
        QVERIFY(proxy.port > 0);
        proxy.behave(row.proxy);
        const QString closed = QString::number(servers::free_port());
        auto fill = [&](QString text) {
            return text.replace("CLOSED", closed)
                .replace("PROXY", QString::number(proxy.port))
                .replace("PORT", QString::number(service.port()));
        };
        for (const QString& v : fill(row.variables).split(';'))
            qputenv(v.section('=', 0, 0).toUtf8(), v.section('=', 1).toUtf8());
        if (ca && row.trust == Trust::test_ca) qputenv("SSL_CERT_FILE", ca->ca.c_str());
        if (ca && row.trust == Trust::test_ca_folder) {
            const std::string folder = ca->dir + "/trusted";
            QVERIFY(std::system(("mkdir " + folder + " && cp " + ca->ca + " " + folder +
                                 " && openssl rehash " + folder)
                                    .c_str()) == 0);
            qputenv("SSL_CERT_DIR", folder.c_str());
        }
        if (row.trust == Trust::another_ca) {
            other = std::make_unique<servers::TestCa>();
            QVERIFY(other->ok);
            qputenv("SSL_CERT_FILE", other->ca.c_str());
        }
        Settings settings = support::standin_settings(service.port(), limit_s);
        settings = with_base_url(settings, fill(row.service).toStdString());
        QString failure;
        const auto t = steady_clock::now();
        bool answered = false;
        try {
            WeatherClient client(settings);
            answered = client.get(city_query("Konin")).body.value("name", "") == "Konin";
        } catch (const std::runtime_error& e) {
            failure = line_for(e.what());
        }
        const double took = seconds_since(t);
        qInfo("%s in %.2f s; the proxy was asked %d time(s)",
              answered ? "answered" : qPrintable(failure), took, int(proxy.requests().size()));
        const QString line = fill(row.line);
        if (line.isEmpty())
            QVERIFY2(answered, qPrintable(failure));
        else if (line.endsWith('*'))
            QVERIFY2(failure.startsWith("pogoda: " + line.chopped(1)), qPrintable(failure));
        else
            QCOMPARE(failure, "pogoda: " + line);
        for (const char* piece : secret_pieces)
            QVERIFY2(!failure.contains(piece, Qt::CaseInsensitive), qPrintable(failure));
        QVERIFY2(!failure.contains(standin::sample_key), qPrintable(failure));
        QCOMPARE(int(proxy.requests().size()), row.through);
        QVERIFY2(service.sends("Konin") <= 1, "sent more than once");
        if (answered) QCOMPARE(service.sends("Konin"), 1);
        // every silent address of the proxy's name was tried, in its turn
        QCOMPARE(hole.packets() > 0, row.black_hole);
        const bool px3 = std::strstr(row.variables, "px3.test") != nullptr;
        const bool px4 = std::strstr(row.variables, "px4.test") != nullptr;
        const bool px5 = std::strstr(row.variables, "px5.test") != nullptr;
        QCOMPARE(second_hole.packets() > 0, px3 || px4 || px5);
        QCOMPARE(third_hole.packets() > 0, px5);
        if (!answered)
            QVERIFY2(took <= row.within_s + 1.0,
                     qPrintable(
                         QString("took %1 s, past the limit of %2 s").arg(took).arg(row.within_s)));
        // the names that come late were waited for: with the limit's time, not libcurl's 4 s
        if (row.dns == NameServer::late)
            QVERIFY2(names[0].queries() > 0, "the name servers were not asked");
        // What the proxy was given is what no line may hold, as libcurl split it.
        const std::string given = row.given;
        if (!given.empty()) {
            QVERIFY(!proxy.credentials().empty());
            std::string got = proxy.credentials()[0];
            if (got.rfind("Basic ", 0) == 0)
                got =
                    QByteArray::fromBase64(QByteArray::fromStdString(got.substr(6))).toStdString();
            QCOMPARE(got, given);
            const std::size_t colon = given.find(':');
            for (const std::string& secret : {given.substr(0, colon), given.substr(colon + 1)})
                QVERIFY2(without_secrets("<" + secret + ">") == "<***>", secret.c_str());
        }
    }
};

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], after_the_cache) == 0) return run_after_the_cache();
    QCoreApplication app(argc, argv);
    TestFaults test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_faults.moc"
