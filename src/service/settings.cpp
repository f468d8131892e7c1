#include "service/settings.h"

#include "service/failure_line.h"
#include "service/terminal.h"
#include "service/words.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace pogoda {
namespace {

// A settings file is a few lines; anything bigger is not one.
constexpr std::size_t max_file_bytes = 64 * 1024;

const char* const white_space = " \t\r\n\f\v";

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(white_space);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(white_space) - b + 1);
}

// The line without a comment after white space ("api_key = ... ; mine"), as many INI readers
// take it. A mark with no space before it stays, so "http://a#top" is still refused for its
// fragment.
std::string without_comment(const std::string& line) {
    for (std::size_t i = 1; i < line.size(); ++i)
        if ((line[i] == ';' || line[i] == '#') && (line[i - 1] == ' ' || line[i - 1] == '\t'))
            return line.substr(0, i);
    return line;
}

bool same_but_case(const std::string& a, const std::string& b) {
    return a != b && a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// `where`: the file, and the line where there is one ("pogoda.ini: line 4").
[[noreturn]] void bad(const std::string& where, const std::string& what) {
    throw std::runtime_error("cannot use " + where + ": " + what);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_api_key(const std::string& s) {
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
               return is_digit(c) || (c >= 'a' && c <= 'f');
           });
}

// What is wrong with a base_url, in the words of more than one check.
constexpr const char* not_http = "does not start with http:// or https://";
constexpr const char* bad_port = "has a port that is not a number from 1 to 65535";
constexpr const char* bad_ipv6 = "has a host that is not an IPv6 address";
constexpr const char* bad_name_chars =
    "has a host name with characters other than letters, digits and hyphens between its dots";

[[noreturn]] void bad_base_url(const std::string& where, const std::string& why) {
    bad(where, "base_url " + why +
                   "; it must be http:// or https:// with a host and an optional port, such as "
                   "https://api.openweathermap.org");
}

bool is_letter_digit_hyphen(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Why `host`, as the URL API gives it (an international name in its xn-- form), is no IPv4
// address, bracketed IPv6 address or host name; empty when it is one of them.
std::string host_problem(const std::string& host) {
    if (host.front() == '[') {
        in6_addr a6;
        const std::string inside = host.substr(1, host.size() - 2);
        if (host.back() == ']' && inet_pton(AF_INET6, inside.c_str(), &a6) == 1) return {};
        return bad_ipv6;
    }
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return {};

    std::string_view name = host;
    if (name.back() == '.') name.remove_suffix(1); // a fully qualified name
    if (name.size() > 253) return "has a host name longer than 253 characters";
    std::string_view label;
    for (std::size_t b = 0;; b += label.size() + 1) {
        label = name.substr(b, name.find('.', b) - b);
        if (label.empty()) return "has a host name with an empty label (such as two dots in a row)";
        if (label.size() > 63) return "has a host name with a label longer than 63 characters";
        if (!std::all_of(label.begin(), label.end(), is_letter_digit_hyphen)) return bad_name_chars;
        if (label.front() == '-' || label.back() == '-')
            return "has a host name with a label that starts or ends with a hyphen";
        if (b + label.size() == name.size()) break;
    }
    // no top-level domain is a number: this was meant as an IPv4 address
    if (std::all_of(label.begin(), label.end(), is_digit))
        return "has a host that is not an IPv4 address (four numbers from 0 to 255)";
    return {};
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};

// One part of the parsed address, or nothing where the address has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    const CURLUcode rc = curl_url_get(url, part, &text, flags);
    std::unique_ptr<char, CurlFree> owner(text);
    if (rc != CURLUE_OK || !text) return std::nullopt;
    return std::string(text);
}

struct BaseUrl {
    std::string url, host;
};

// Refused before libcurl looks at the address.
void check_characters(const std::string& value, const std::string& where) {
    if (value.find('\0') != std::string::npos) bad_base_url(where, "holds a NUL character");
    // libcurl 8 refuses these before it looks at the parts, 7.88 in the part they stand in
    if (std::any_of(value.begin(), value.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        bad_base_url(where, "holds a control character (such as a tab)");
}

// What libcurl's URL parser refuses, in the words of the checks after it.
struct ParseRefusal {
    CURLUcode rc;
    const char* why;
};
constexpr ParseRefusal parse_refusals[] = {
    {CURLUE_BAD_SCHEME, not_http},         {CURLUE_UNSUPPORTED_SCHEME, not_http},
    {CURLUE_BAD_SLASHES, not_http},        {CURLUE_NO_HOST, "has no host"},
    {CURLUE_BAD_PORT_NUMBER, bad_port},    {CURLUE_BAD_IPV6, bad_ipv6},
    {CURLUE_BAD_HOSTNAME, bad_name_chars},
};

// The address read by libcurl's URL parser.
std::unique_ptr<CURLU, UrlFree> parsed_url(const std::string& value, const std::string& where) {
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url) throw std::bad_alloc();
    // a space reaches the checks of the part it stands in, in every libcurl release
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, value.c_str(), CURLU_ALLOW_SPACE);
    if (rc == CURLUE_OK) return url;
    if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
    for (const ParseRefusal& r : parse_refusals)
        if (r.rc == rc) bad_base_url(where, r.why);
    // libcurl's own words, never the address
    bad_base_url(where, "is not an address (" + lower_first(curl_url_strerror(rc)) + ")");
}

// The parts a base_url has none of, after its scheme.
void check_no_more_parts(CURLU* url, const std::string& value, const std::string& where) {
    if (url_part(url, CURLUPART_USER) || url_part(url, CURLUPART_PASSWORD))
        bad_base_url(where, "holds a user name or password");
    // libcurl 8 forgets an empty query, so look for the mark itself, as for a fragment
    if (url_part(url, CURLUPART_QUERY) || value.find('?') != std::string::npos)
        bad_base_url(where, "has a query (?...)");
    // libcurl 7.88 forgets an empty fragment, so look for the mark itself; it cannot stand
    // anywhere else in an address that passes the other checks
    if (url_part(url, CURLUPART_FRAGMENT) || value.find('#') != std::string::npos)
        bad_base_url(where, "has a fragment (#...)");
    const auto path = url_part(url, CURLUPART_PATH);
    if (path && !path->empty() && *path != "/") bad_base_url(where, "has a path after the host");
    if (url_part(url, CURLUPART_ZONEID)) bad_base_url(where, "has an IPv6 zone (%25...)");
}

// The port, where the address gives one.
std::optional<std::string> checked_port(CURLU* url, const std::string& where) {
    auto port = url_part(url, CURLUPART_PORT);
    if (port) {
        unsigned n = 0;
        const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
        if (ec != std::errc() || end != port->data() + port->size() || n < 1 || n > 65535)
            bad_base_url(where, bad_port);
    }
    return port;
}

// The host as the address spells it.
std::string checked_host(CURLU* url, const std::string& where) {
    const auto host = url_part(url, CURLUPART_HOST);
    if (!host || host->empty()) bad_base_url(where, "has no host");
    // libcurl turns an international name into its xn-- form with the locale's character set,
    // as it will for each request; where it cannot, neither could the requests
    const auto ascii_host = url_part(url, CURLUPART_HOST, CURLU_PUNYCODE);
    if (!ascii_host)
        bad_base_url(where, "has an international host name that libcurl cannot put in its xn-- "
                            "form in this locale (write the xn-- form instead)");
    if (const std::string why = host_problem(*ascii_host); !why.empty()) bad_base_url(where, why);
    return *host;
}

// Checks base_url and gives it as libcurl reads it, scheme://host[:port], with its host[:port]:
// the requests then ask the host checked here, whatever spelling libcurl also accepts
// ("http:/host", "host#"), and their failures name it.
// The check is libcurl's URL parser's on purpose: it is the one each request's address goes
// through, so nothing passes here that the requests would read otherwise. libcurl must have been
// started first (start_http).
BaseUrl check_base_url(const std::string& value, const std::string& where) {
    check_characters(value, where);
    const auto url = parsed_url(value, where);
    const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") bad_base_url(where, not_http);
    check_no_more_parts(url.get(), value, where);
    const auto port = checked_port(url.get(), where);
    const std::string host_port = checked_host(url.get(), where) + (port ? ":" + *port : "");
    return {*scheme + "://" + host_port, host_port};
}

const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "something else";
}

struct Fd {
    explicit Fd(int fd) : fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    const int fd;
};

[[noreturn]] void cannot_read(const std::string& path, const std::string& why) {
    throw std::runtime_error("cannot read " + path + ": " + why);
}

struct SettingsFile {
    std::string text;
    mode_t mode = 0;
};

// Who besides its owner may read a file of `mode`: "its group", "others", both, or "".
std::string readers_besides_owner(mode_t mode) {
    const bool group = mode & S_IRGRP, others = mode & S_IROTH;
    if (group && others) return "its group and others";
    if (group) return "its group";
    if (others) return "others";
    return {};
}

// The text of `path`, which must name a regular file of at most max_file_bytes. What the name is
// gets looked at before opening, so a device or a FIFO is never opened at all.
SettingsFile read_settings_file(const std::string& path) {
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            throw std::runtime_error(
                "no settings: create " + path +
                " with [service] api_key = YOUR_KEY (a key from openweathermap.org)");
        cannot_read(path, os_error(errno));
    }
    const bool is_link = S_ISLNK(st.st_mode);
    if (is_link && stat(path.c_str(), &st) != 0)
        cannot_read(path, errno == ENOENT ? "it is a link to nothing" : os_error(errno));
    auto check = [&](const struct stat& s) {
        if (!S_ISREG(s.st_mode))
            cannot_read(path, std::string(is_link ? "it is a link to " : "it is ") +
                                  file_kind(s.st_mode) + ", not a regular file");
        if (s.st_size > static_cast<off_t>(max_file_bytes))
            cannot_read(path, "it is larger than " + size_text(max_file_bytes));
    };
    check(st);

    // Should the name have become a FIFO since, O_NONBLOCK keeps open from waiting for a
    // writer, and fstat sees what was opened. Reading a regular file ignores O_NONBLOCK.
    const Fd f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) cannot_read(path, os_error(errno));
    if (fstat(f.fd, &st) != 0) cannot_read(path, os_error(errno));
    check(st);

    // One byte more than allowed tells a file that grew past the limit since.
    std::string text(max_file_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(f.fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cannot_read(path, os_error(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_file_bytes) cannot_read(path, "it is larger than " + size_text(max_file_bytes));
    text.resize(got);
    return {std::move(text), st.st_mode};
}

void read_api_key(Settings& s, const std::string& value, const std::string& where) {
    if (!is_api_key(value)) bad(where, "api_key must be 32 lowercase hexadecimal characters");
    // from here on no line shows it, whatever it quotes: a later line of this file too
    keep_secret(value);
    s.api_key = value;
}

void read_base_url(Settings& s, const std::string& value, const std::string& where) {
    auto [url, host] = check_base_url(value, where);
    s.base_url = std::move(url);
    s.host = std::move(host);
}

void read_timeout_s(Settings& s, const std::string& value, const std::string& where) {
    long t = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
    if (ec != std::errc() || p != value.data() + value.size() || t < 1 || t > 3600)
        bad(where, "timeout_s must be a whole number of seconds from 1 to 3600");
    s.timeout_s = t;
}

const char* const service_section = "service";

// Every setting of [service], sorted by name: how its value is read, and its value where the file
// gives none (nullptr: it must be given). The struct's own defaults are these.
struct SettingName {
    const char* name;
    void (*read)(Settings&, const std::string& value, const std::string& where);
    const char* default_value;
};
constexpr SettingName setting_names[] = {
    {"api_key", read_api_key, nullptr},
    {"base_url", read_base_url, "https://api.openweathermap.org"},
    {"timeout_s", read_timeout_s, "10"},
};

std::string known_names() {
    std::string names;
    for (const SettingName& k : setting_names)
        names += (names.empty() ? "" : ", ") + std::string(k.name);
    return names;
}

// A name from the file as a line quotes it: a whole line of junk is cut short.
std::string name_text(const std::string& name) {
    return one_line(name, 40);
}

// A [section] line, which must be [service]: a line that is none, or another section, is refused.
void enter_section(const std::string& line, const std::string& where) {
    if (line.back() != ']') bad(where, "not a [section]");
    const std::string section = trim(line.substr(1, line.size() - 2));
    if (section == service_section) return;
    if (same_but_case(section, service_section))
        bad(where, "[" + name_text(section) + "] is not [service]: names are lower case");
    bad(where, "unknown section [" + name_text(section) + "]; the settings go under [service]");
}

// The setting of [service] called `name`; any other name is refused.
const SettingName& known_setting(const std::string& name, const std::string& where) {
    const auto known = std::find_if(std::begin(setting_names), std::end(setting_names),
                                    [&](const SettingName& k) { return name == k.name; });
    if (known != std::end(setting_names)) return *known;
    for (const SettingName& k : setting_names)
        if (same_but_case(name, k.name))
            bad(where, name_text(name) + " is not " + k.name + ": names are lower case");
    bad(where, "unknown setting " + name_text(name) + " (known: " + known_names() + ")");
}

} // namespace

Settings parse_settings(const std::string& text, const std::string& file) {
    Settings s;
    for (const SettingName& known : setting_names)
        if (known.default_value) known.read(s, known.default_value, file);
    // the line each name was set on, in the order of setting_names; 0: not yet
    int set_on[std::size(setting_names)] = {};
    bool in_service = false;
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        const std::string where = file + ": line " + std::to_string(n);
        if (n == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        line = trim(without_comment(line));
        if (line.front() == '[') {
            enter_section(line, where);
            in_service = true;
            continue;
        }
        auto eq = line.find('=');
        const std::string name = trim(line.substr(0, eq));
        if (eq == std::string::npos || name.empty()) bad(where, "not a setting (name = value)");
        if (!in_service)
            bad(where, name_text(name) + " stands before any section; put [service] above it");
        const SettingName& known = known_setting(name, where);
        int& first = set_on[&known - std::begin(setting_names)];
        if (first) bad(where, name + " is set twice (first on line " + std::to_string(first) + ")");
        first = n;
        known.read(s, trim(line.substr(eq + 1)), where);
    }
    if (s.api_key.empty())
        bad(file, "[service] api_key is not set; get a key at openweathermap.org and put "
                  "api_key = YOUR_KEY under [service]");
    return s;
}

std::optional<std::filesystem::path> config_folder() {
    // a relative value is to be ignored, as the XDG base directory rules say
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

std::filesystem::path settings_path() {
    std::filesystem::path here = "pogoda.ini";
    std::error_code ec;
    // anything by that name, a broken link too, is this folder's file and is reported as such
    if (std::filesystem::exists(std::filesystem::symlink_status(here, ec))) return here;
    const auto folder = config_folder();
    if (!folder) return here;
    return *folder / "pogoda" / "pogoda.ini";
}

Settings with_base_url(Settings s, const std::string& url) {
    auto [checked, host] = check_base_url(url, "settings");
    s.base_url = std::move(checked);
    s.host = std::move(host);
    return s;
}

Settings load_settings_holding_line(std::string& line) {
    const std::string path = settings_path().string();
    std::error_code ec;
    if (!config_folder() && !std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
        throw std::runtime_error("no settings: no configuration folder is known (neither HOME nor "
                                 "XDG_CONFIG_HOME is an absolute path); create pogoda.ini in the "
                                 "working directory with [service] api_key = YOUR_KEY (a key "
                                 "from openweathermap.org)");
    const SettingsFile f = read_settings_file(path);
    Settings s = parse_settings(f.text, path);
    // only for a file that is used: a bad one gets the one line that says what is wrong
    if (const std::string who = readers_besides_owner(f.mode); !who.empty())
        line = who + " can read " + path +
               ", which holds the access key; make it yours alone: chmod 600 " + path;
    return s;
}

Settings load_settings() {
    std::string line;
    Settings s = load_settings_holding_line(line);
    if (!line.empty()) failure_line(line);
    return s;
}

} // namespace pogoda
