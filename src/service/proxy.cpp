/*
 * Works out which proxy a request would use from the environment, and reads a proxy value into its
 * parts. choose_proxy takes the first non-empty variable for the service's scheme, returns no
 * proxy when no_proxy names the host, and otherwise hands the value to parse_proxy. parse_proxy
 * splits scheme, user information, host and port by hand, keeping user and password both as
 * written and percent-decoded. no_proxy_names walks the list entry by entry, matching IPv4 hosts
 * by address range and other hosts by domain suffix.
 */
#include "service/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace pogoda {

// The cast to unsigned char keeps std::tolower defined for bytes above 127, such as those of UTF-8
// text.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Both cases of a to f are accepted; -1 marks a character that is not a hex digit.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A '%' is decoded only when two hex digits follow it, so "p%40ss" gives "p@ss" while "100%" stays
// as written.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

ProxyKind kind_of(const std::string& scheme) {
    if (scheme == "http") return ProxyKind::http;
    if (scheme == "https") return ProxyKind::https;
    // A bare "socks" is read as socks4; every scheme not listed becomes unknown.
    if (scheme == "socks4" || scheme == "socks") return ProxyKind::socks4;
    if (scheme == "socks4a") return ProxyKind::socks4a;
    if (scheme == "socks5") return ProxyKind::socks5;
    if (scheme == "socks5h") return ProxyKind::socks5h;
    return ProxyKind::unknown;
}

// Whether an IPv4 host is in "address[/bits]", as libcurl's CIDR check has it.
bool ipv4_in(const std::string& host, const std::string& entry) {
    const std::size_t slash = entry.find('/');
    // atoi, as libcurl reads the bits, into an unsigned: "-1" is too many
    const unsigned bits = slash == std::string::npos
                              ? 0
                              : static_cast<unsigned>(std::atoi(entry.c_str() + slash + 1));
    in_addr ip{}, net{};
    if (bits > 32 || ::inet_pton(AF_INET, host.c_str(), &ip) != 1 ||
        ::inet_pton(AF_INET, entry.substr(0, slash).c_str(), &net) != 1)
        return false;
    // With no slash, or with /0 or /32, the whole addresses are compared; this also keeps the
    // shift below from ever moving by 32.
    if (bits == 0 || bits == 32) return ip.s_addr == net.s_addr;
    const uint32_t mask = ~uint32_t(0) << (32 - bits);
    return ((ntohl(ip.s_addr) ^ ntohl(net.s_addr)) & mask) == 0;
}

// The entry loses one leading and one trailing dot, then must match the whole name or a suffix
// right after a '.', ignoring case: "example.org" matches "a.example.org" but not
// "badexample.org".
bool name_in(std::string_view name, std::string_view entry) {
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.size() == name.size()) return lower(entry) == lower(name);
    return entry.size() < name.size() && name[name.size() - entry.size() - 1] == '.' &&
           lower(name.substr(name.size() - entry.size())) == lower(entry);
}

} // namespace

bool Proxy::looks_up_the_service(bool https_service) const {
    // socks4a and socks5h give true for any service, http and https proxies only for an https one,
    // and every other kind false.
    switch (kind) {
    case ProxyKind::socks4a:
    case ProxyKind::socks5h:
        return true;
    case ProxyKind::http:
    case ProxyKind::https:
        return https_service;
    default:
        return false;
    }
}

Proxy parse_proxy(std::string value) {
    Proxy p;
    std::string_view rest = value;
    const std::size_t sep = rest.find("://");
    // Without a valid scheme before "://", the whole value is read as an http proxy's address, so
    // "proxy:3128" keeps the scheme "http".
    const bool has_scheme =
        sep != std::string_view::npos && sep > 0 &&
        std::isalpha(static_cast<unsigned char>(rest[0])) &&
        std::all_of(rest.begin(), rest.begin() + sep, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    p.scheme = has_scheme ? lower(rest.substr(0, sep)) : "http";
    if (has_scheme) rest.remove_prefix(sep + 3);
    p.kind = kind_of(p.scheme);
    // The last '@' ends the user information and the first ':' inside it splits user from
    // password: "u:p@ss@h" gives user "u" and password "p@ss".
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = rest.substr(0, at);
        const std::size_t colon = info.find(':');
        p.user_written = std::string(info.substr(0, colon));
        if (colon != std::string_view::npos)
            p.password_written = std::string(info.substr(colon + 1));
        p.user = percent_decoded(p.user_written);
        p.password = percent_decoded(p.password_written);
        rest.remove_prefix(at + 1);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    std::size_t host_end = 0;
    // A bracketed IPv6 host keeps its brackets, and an unclosed '[' takes the rest; any other host
    // ends at the first ':'.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        host_end = close == std::string_view::npos ? rest.size() : close + 1;
    } else {
        host_end = std::min(rest.find(':'), rest.size());
    }
    p.host = std::string(rest.substr(0, host_end));
    rest.remove_prefix(host_end);
    // A lone trailing ':' counts as no port. Without a port, an https proxy gets 443 and every
    // other kind 1080.
    p.port_written = !rest.empty() && rest.front() == ':' && rest.size() > 1;
    if (p.port_written)
        p.port = std::string(rest.substr(1));
    else
        p.port = p.kind == ProxyKind::https ? "443" : "1080";
    // value is moved only here, after the last use of rest, which views into it.
    p.value = std::move(value);
    return p;
}

bool no_proxy_names(std::string_view list, std::string_view host, NoProxyReading reading) {
    if (host.empty() || list.empty()) return false;
    // Only a list of exactly "*" matches every host; a "*" among other entries is compared as an
    // ordinary name.
    if (list == "*") return true;
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string name(host);
    in_addr ip{};
    // An IPv4 host goes to ipv4_in; every other host, IPv6 included, goes to name_in without its
    // trailing dot.
    const bool ipv4 = ::inet_pton(AF_INET, name.c_str(), &ip) == 1;
    std::string_view stripped = host;
    if (!ipv4 && stripped.back() == '.') stripped.remove_suffix(1);
    std::size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && blank(list[at]))
            ++at;
        const std::size_t start = at;
        while (at < list.size() && !blank(list[at]) && list[at] != ',')
            ++at;
        const std::string_view entry = list.substr(start, at - start);
        if (!entry.empty() && (ipv4 ? ipv4_in(name, std::string(entry)) : name_in(stripped, entry)))
            return true;
        while (at < list.size() && blank(list[at]))
            ++at;
        // After an entry, blanks followed by something other than a comma mean a blank stood for a
        // comma. For host b.org, "a.org b.org" matches only when blanks may separate entries,
        // because commas_only ends the walk with no match.
        if (at < list.size() && list[at] != ',') {
            if (reading == NoProxyReading::commas_only) return false;
            continue; // a blank took a comma's place
        }
        // Repeated commas are skipped, so empty entries never reach a match.
        while (at < list.size() && list[at] == ',')
            ++at;
    }
    return false;
}

Proxy choose_proxy(std::string_view scheme, std::string_view host, const Environment& env,
                   NoProxyReading reading) {
    // An empty variable counts as unset, so an empty https_proxy falls through to all_proxy.
    auto get = [&](const char* name) -> const char* {
        const char* v = env(name);
        return v && *v ? v : nullptr;
    };
    const bool https = lower(scheme) == "https";
    // An https service reads https_proxy, then HTTPS_PROXY; any other scheme reads only the
    // lowercase http_proxy; all_proxy and ALL_PROXY come last.
    const char* names[] = {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : nullptr,
                           "all_proxy", "ALL_PROXY"};
    const char* value = nullptr;
    const char* from = nullptr;
    for (const char* n : names)
        if (n && (value = get(n))) {
            from = n;
            break;
        }
    if (!value) return {};
    const char* no_proxy = get("no_proxy");
    // A non-empty no_proxy hides NO_PROXY; only one of the two is ever read.
    if (!no_proxy) no_proxy = get("NO_PROXY");
    if (no_proxy && no_proxy_names(no_proxy, host, reading)) return {};
    Proxy p = parse_proxy(value);
    // Records which variable supplied the value, such as "all_proxy".
    p.variable = from;
    return p;
}

} // namespace pogoda
