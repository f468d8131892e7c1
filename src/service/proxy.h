#pragma once
// The proxy a request goes through: chosen from the environment as libcurl itself would choose
// it, and read apart here, so that a failure names it by host and port, and no line holds its
// user name or password, whatever the value holds.

#include <functional>
#include <string>
#include <string_view>

namespace pogoda {

enum class ProxyKind { none, http, https, socks4, socks4a, socks5, socks5h, unknown };

struct Proxy {
    ProxyKind kind = ProxyKind::none;
    std::string value;    // as the variable holds it: for libcurl, never for a line
    std::string variable; // where it came from: "http_proxy"
    std::string scheme;   // lower case; "http" where none is written
    std::string host;     // as written; an IPv6 address keeps its brackets
    std::string port;     // as written, or libcurl's default for the kind
    bool port_written = false;
    // as written, and percent-decoded: what no line may hold
    std::string user, password, user_written, password_written;

    bool operator==(const Proxy&) const = default;
    // host:port, never the user or password.
    std::string name() const { return host + ":" + port; }
    // Whether the proxy looks the service's name up while the connection is made: a SOCKS
    // proxy given the name, or a tunnel (CONNECT) through an HTTP proxy.
    bool looks_up_the_service(bool https_service) const;
};

// `s` with A-Z as a-z, as names and schemes are compared.
std::string lower(std::string_view s);

// `value` read apart as [scheme://][user[:password]@]host[:port][/...], the user name and
// password split at their first ':', as libcurl splits them. The user name and password end at
// the last '@', wherever it is: a '#', '/', '?' or '@' left unencoded in a password is a common
// mistake, and libcurl, which ends them at the first '@' after a first '#', '/' or '?', would
// take part of the password for the host. Where the two readings differ the value is refused
// (the client asks libcurl's), and so nothing before the host is ever in a line. Never fails:
// whatever is not there stays empty.
Proxy parse_proxy(std::string value);

// How a release's libcurl reads no_proxy: 7.88 takes blanks between names as commas; 8 stops at
// the first name that a blank, not a comma, follows.
enum class NoProxyReading { blanks_separate, commas_only };

// Whether no_proxy's `list` names `host` (brackets of an IPv6 address removed or not), as
// libcurl decides it: "*"; a name matching itself and the names below it, a leading and a
// trailing dot ignored, letter case too; an IPv4 address, alone or with /bits (0 and 32 meaning
// the address alone); anything else, an IPv6 address too, compared as a name.
bool no_proxy_names(std::string_view list, std::string_view host, NoProxyReading reading);

// getenv, or a stand-in for it.
using Environment = std::function<const char*(const char*)>;

// The proxy for a request to `host` (of a base URL of `scheme`, "http" or "https"), from the
// variables libcurl reads: http_proxy for http (never HTTP_PROXY); https_proxy, then
// HTTPS_PROXY, for https; then all_proxy, ALL_PROXY; no_proxy, else NO_PROXY, naming the host
// leaves none. An empty variable counts as unset.
Proxy choose_proxy(std::string_view scheme, std::string_view host, const Environment& env,
                   NoProxyReading reading);

} // namespace pogoda
