#pragma once
// What became of a request that brought no weather, told by the step that failed, and the one
// line that says so. Nothing here knows libcurl: the client fills an Outcome in, and the line is
// made from it alone.

#include <cstddef>
#include <string>

namespace pogoda {

enum class Step {
    proxy_unreadable,    // a proxy value libcurl cannot parse
    proxy_scheme,        // a proxy of a scheme libcurl does not know
    name_not_found,      // the name servers say there is no such name
    name_servers_failed, // they failed (SERVFAIL) or gave up waiting for each other
    name_lookup_failed,  // the C library's own failure: `detail`
    name_servers_silent, // no answer before the deadline
    connect_failed,      // `detail`: "connection refused"
    connect_timed_out,   // no connection within connect_limit
    proxy_refused,       // a proxy answered its CONNECT with `status`
    socks_failed,        // a SOCKS proxy failed to reach the service: `detail`
    tls_failed,          // TLS with a proxy (proxy_step) or, through one, the service: `detail`
    transfer_failed,     // anything else once connected (TLS, a reset): `detail`
    proxy_silent_way,    // a proxy took the connection, never answered CONNECT or SOCKS
    proxy_silent,        // an HTTP proxy took the request and never answered
    timed_out,           // the request went out, and the deadline came first
    too_large,           // over max_answer_bytes
    cannot_store,        // the body could not be kept
    not_json,            // a complete answer that is not JSON: `status`, `redirect_host`, ...
    unusable_json,       // JSON the program cannot hold: `detail`
};

struct Outcome {
    Step step = Step::transfer_failed;
    std::string host;           // host[:port] of the service, as the settings have it
    std::string proxy;          // the proxy's host:port; "" without one
    std::string proxy_variable; // where the proxy came from: "http_proxy"
    std::string proxy_scheme;   // for proxy_scheme
    bool proxy_step = false;    // a name lookup or connection that was the proxy's
    long limit_s = 0;           // the request's time limit
    long connect_s = 0;         // connect_limit, in seconds
    long status = 0;            // the answer's HTTP status, or the proxy's to its CONNECT
    std::string redirect_host;  // where a 3xx answer points, host only
    bool web_page = false;      // the answer is a page (HTML)
    std::size_t json_byte = 0;  // where reading the answer as JSON stopped
    std::size_t max_bytes = 0;  // for too_large
    std::string detail;         // libcurl's or the system's words, secrets already taken out
    bool operator==(const Outcome&) const = default;
};

// The failure line for `o`: one line, in English, never a user name or password (those are not
// in an Outcome) and never the key unless `host` or `detail` hold it (the caller removes it).
std::string failure_text(const Outcome& o);

} // namespace pogoda
