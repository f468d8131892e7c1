/*
 * Turns an Outcome into its one English failure line. failure_text sends the proxy steps to
 * proxy_text, the name-lookup steps to lookup_text and not_json to not_weather_text, and words the
 * remaining steps itself. The helpers read only the Outcome's fields, and each returns "" for
 * steps outside its set, which failure_text never passes them. A non-empty proxy field means a
 * proxy was in play, and proxy_step chooses whether a lookup or connection is named by the proxy
 * or by the service's host.
 */
#include "service/outcome.h"

#include "service/words.h"

namespace pogoda {
namespace {

// The host alone of "host[:port]".
std::string host_only(const std::string& host_port) {
    // A bracketed IPv6 literal keeps everything through its ']', so "[::1]:8080" gives "[::1]".
    // Otherwise the text before the last ':' is kept: "example.org:443" gives "example.org", and
    // with no ':' at all the whole string stays.
    if (!host_port.empty() && host_port.front() == '[')
        return host_port.substr(0, host_port.find(']') + 1);
    return host_port.substr(0, host_port.rfind(':'));
}

std::string http(long status) {
    return "HTTP " + std::to_string(status);
}

// The line of a step that names the proxy.
std::string proxy_text(const Outcome& o) {
    const std::string the_proxy = "the proxy " + o.proxy;
    const std::string limit = std::to_string(o.limit_s) + " s";
    switch (o.step) {
    case Step::proxy_unreadable:
        // named by its variable alone: what cannot be read cannot be told from a password
        return "cannot use the proxy in " + o.proxy_variable +
               ": it is not a valid address (in a user name or password, write # as %23, / as "
               "%2F, ? as %3F and @ as %40)";
    case Step::proxy_scheme:
        return "cannot use " + the_proxy + " (" + o.proxy_variable + "): unknown scheme " +
               o.proxy_scheme + "://";
    case Step::proxy_refused:
        // A 407 gets its own wording because it asks for credentials; any other status means the
        // proxy refused to reach the host.
        if (o.status == 407)
            return the_proxy + " answered HTTP 407: it wants a user name and password";
        return the_proxy + " answered " + http(o.status) + " and did not reach " + o.host;
    case Step::socks_failed:
        return the_proxy + " did not reach " + o.host + ": " + o.detail;
    case Step::tls_failed:
        // proxy_step separates a TLS failure with the proxy itself from one with the service
        // behind it.
        if (o.proxy_step) return "TLS with " + the_proxy + " failed: " + o.detail;
        return "TLS with " + o.host + " through " + the_proxy + " failed: " + o.detail;
    // A scheme that begins with "socks" (socks4, socks5h, ...) is worded as a SOCKS request, and
    // any other as CONNECT.
    case Step::proxy_silent_way:
        // the service was never reached
        return the_proxy + " took the connection and did not answer its " +
               (o.proxy_scheme.rfind("socks", 0) == 0 ? "SOCKS request" : "CONNECT") + " within " +
               limit;
    case Step::proxy_silent:
        return the_proxy + " took the request and did not answer within " + limit;
    default:
        return "";
    }
}

// The line of a name lookup that failed, the proxy's (proxy_step) or the service's.
std::string lookup_text(const Outcome& o) {
    const std::string the_proxy = "the proxy " + o.proxy;
    switch (o.step) {
    // Not-found names the proxy or host with its port; the other lookup lines cut the service's
    // port with host_only.
    case Step::name_not_found:
        return o.proxy_step ? "proxy not found: " + o.proxy : "host not found: " + o.host;
    case Step::name_servers_failed:
        return "cannot find " + (o.proxy_step ? the_proxy : host_only(o.host)) +
               ": the name servers failed or did not answer";
    case Step::name_lookup_failed:
        return "cannot find " + (o.proxy_step ? the_proxy : host_only(o.host)) + ": " + o.detail;
    case Step::name_servers_silent:
        return "cannot find " +
               (o.proxy_step ? "the proxy " + host_only(o.proxy) : host_only(o.host)) +
               ": no answer from the name servers within " + std::to_string(o.limit_s) + " s";
    default:
        return "";
    }
}

// A complete answer, but not the weather: say who answered what.
std::string not_weather_text(const Outcome& o) {
    const bool proxy = !o.proxy.empty();
    const std::string the_proxy = "the proxy " + o.proxy;
    // A 200 or a 3xx that still is not the weather adds the sign-in hint; a 404 page gets none.
    const bool sign_in = o.status == 200 || (o.status >= 300 && o.status < 400);
    const std::string hint = sign_in ? ": a network sign-in page?" : "";
    // The first matching check wins. With no proxy, status 302 and redirect_host "login.example",
    // the line is "the service answered HTTP 302 to login.example, not the weather: a network
    // sign-in page?". Only when no check matches does the JSON byte position get reported.
    if (proxy && o.status == 407)
        return the_proxy + " answered HTTP 407: it wants a user name and password";
    if (proxy && o.status >= 500)
        return the_proxy + " answered " + http(o.status) + ", not the weather";
    if (o.status >= 300 && o.status < 400 && !o.redirect_host.empty())
        return "the service answered " + http(o.status) + " to " + o.redirect_host +
               ", not the weather" + hint;
    if (o.web_page)
        return "the service answered " + http(o.status) + " with a web page, not the weather" +
               hint;
    return "answer is not JSON (" + http(o.status) + ", at byte " + std::to_string(o.json_byte) +
           ")";
}

} // namespace

std::string failure_text(const Outcome& o) {
    const bool proxy = !o.proxy.empty();
    const std::string the_proxy = "the proxy " + o.proxy;
    // where a connection goes
    const std::string peer = proxy && o.proxy_step ? the_proxy : o.host;
    switch (o.step) {
    case Step::proxy_unreadable:
    case Step::proxy_scheme:
    case Step::proxy_refused:
    case Step::socks_failed:
    case Step::tls_failed:
    case Step::proxy_silent_way:
    case Step::proxy_silent:
        return proxy_text(o);
    case Step::name_not_found:
    case Step::name_servers_failed:
    case Step::name_lookup_failed:
    case Step::name_servers_silent:
        return lookup_text(o);
    case Step::connect_failed:
        return "cannot connect to " + peer + ": " + o.detail;
    case Step::connect_timed_out:
        return "cannot connect to " + peer + ": no connection within " +
               std::to_string(o.connect_s) + " s";
    case Step::transfer_failed:
        return "request to " + o.host + (proxy ? " through " + the_proxy : "") +
               " failed: " + o.detail;
    case Step::timed_out:
        return "weather service did not answer within " + std::to_string(o.limit_s) + " s";
    case Step::too_large:
        return "answer too large (over " + size_text(o.max_bytes) + ")";
    case Step::cannot_store:
        return "cannot store the answer";
    case Step::unusable_json:
        return "answer is not usable JSON: " + o.detail;
    case Step::not_json:
        break;
    }
    // Reached by not_json, whose break leaves the switch, and by any value outside the
    // enumerators, since the switch has no default.
    return not_weather_text(o);
}

} // namespace pogoda
