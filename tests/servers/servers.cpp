/*
 * Test servers and network fixtures on the loopback: a scripted HTTP server that runs a caller's
 * act for each connection in its own thread and logs events in order; a relay to a backend port
 * that can be silenced; a UDP name server that answers from a map and can misbehave; a proxy that
 * speaks HTTP, SOCKS5 and SOCKS4, optionally behind TLS; and a spawned nghttpx front. TestCa makes
 * certificates with the openssl command line. own_namespaces unshares network and mount
 * namespaces, so that the addresses, firewall rules and bind mounts that BlackHole and
 * PrivateNames add afterwards stay inside this process's namespaces. Each server listens on a port
 * the kernel picks and serves from threads that poll in short slices. Its destructor sets a
 * stopping flag and joins those threads.
 */
#include "servers.h"

#include "standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace servers {
namespace {

// Port 0 makes bind pick a free port, which listen_any then reads back.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket listening on 127.0.0.1 on a port of the kernel's choosing; sets `port`.
int listen_any(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // On a bind or listen failure the port is 0, and callers test that before starting any thread.
    // The descriptor is still returned, so each destructor closes it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0) {
        port = 0;
        return fd;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A connection to host:port, the name looked up here (through the machine's resolver); -1
// when the name is not found or the connection refused.
int connect_to(const std::string& host, int port, bool* name_found = nullptr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only IPv4 is asked for. name_found separates a failed lookup from a refused connection,
    // which lets the SOCKS paths reply "host unreachable" or "refused".
    const bool ok = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0;
    if (name_found) *name_found = ok;
    if (!ok) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only the first address found is tried.
    const bool connected = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!connected) {
        ::close(fd);
        return -1;
    }
    // Small writes go out at once rather than waiting on a delayed acknowledgement.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

bool write_all(int fd, const std::string& s) {
    std::size_t at = 0;
    while (at < s.size()) {
        // MSG_NOSIGNAL makes a closed peer give an error return rather than a SIGPIPE that would
        // end the test program. A partial send loops for the rest.
        const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += n;
    }
    return true;
}

// Exactly n bytes, waiting at most until `stopping`; false when the peer closed first.
bool read_exact(int fd, void* to, std::size_t n, const std::atomic<bool>& stopping) {
    auto* p = static_cast<char*>(to);
    // Polling 50 ms at a time means a stop is seen within about 50 ms. If the stop comes first, n
    // is still above 0, so the result is false.
    while (n > 0 && !stopping) {
        pollfd w{fd, POLLIN, 0};
        if (::poll(&w, 1, 50) != 1) continue;
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= got;
    }
    return n == 0;
}

// Carries bytes both ways between a and b until either closes; closes both.
void pipe_both(int a, int b, const std::atomic<bool>& stopping) {
    char buf[16384];
    while (!stopping) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0) continue;
        bool end = false;
        for (int i = 0; i < 2 && !end; ++i) {
            // POLLHUP and POLLERR count too, so a closed side reaches read, gets 0 or -1 and ends
            // both directions.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            end = n <= 0 || !write_all(fds[1 - i].fd, std::string(buf, n));
        }
        if (end) break;
    }
    ::close(a);
    ::close(b);
}

bool run_quietly(const std::string& command) {
    // All output is discarded. The result is true only for a shell exit status of 0, so a missing
    // command counts as a failure.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

// The port is free only at this moment, since the socket is closed before returning. Another
// process may take it first, which is why NghttpxFront retries.
int free_port() {
    int port = 0;
    ::close(listen_any(port));
    return port;
}

bool answers_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// ---- the certificate authority

TestCa::TestCa(const std::vector<std::string>& names) {
    char folder[] = "/tmp/pogoda-ca-XXXXXX";
    // When no folder can be made, dir stays empty and the destructor removes nothing.
    if (!::mkdtemp(folder)) return;
    dir = folder;
    ca = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/key.pem";
    std::string alt = "subjectAltName=";
    for (const auto& n : names) {
        in_addr ip{};
        alt += (alt.back() == '=' ? "" : ",") +
               std::string(::inet_pton(AF_INET, n.c_str(), &ip) == 1 ? "IP:" : "DNS:") + n;
    }
    std::ofstream(dir + "/server.ext") << alt << "\n";
    const std::string in = "cd '" + dir + "' && ";
    // These are four steps: a self-signed authority valid for 2 days, an EC server key, a request
    // naming the first name, and that request signed by the authority with the names file. &&
    // stops at the first failure, so ok is true only when all four succeed.
    ok = run_quietly(in + "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                          "-days 2 -subj '/CN=Pogoda test authority' "
                          "-addext basicConstraints=critical,CA:TRUE "
                          "-addext keyUsage=critical,keyCertSign,cRLSign "
                          "-keyout ca.key -out ca.pem") &&
         run_quietly(in + "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                          "-out key.pem") &&
         run_quietly(in + "openssl req -new -key key.pem -subj /CN=" + names.front() +
                     " -out server.csr") &&
         run_quietly(in + "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                          "-CAcreateserial -days 2 -extfile server.ext -out server.pem");
}

TestCa::~TestCa() {
    std::error_code ignored;
    // The error_code form of remove_all keeps a failed removal from throwing out of the
    // destructor.
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

// ---- the scripted server

Scripted::Scripted(Act act) : fd_(listen_any(port)), act_(std::move(act)) {
    // Listening failed, so no thread is started and no connection is ever taken.
    if (!port) return;
    accepting_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // The act gets n counted from 0, but events and number() use n+1, so the first
            // connection is "accepted 1".
            const int n = connections++;
            ++open;
            {
                std::lock_guard lock(mutex_);
                // This map lets read_request name the connection in its note from the descriptor
                // alone.
                numbers_[c] = n + 1;
            }
            note("accepted " + std::to_string(n + 1));
            // Each connection gets its own thread, kept in threads_ until the destructor joins it.
            threads_.emplace_back([this, c, n] {
                act_(*this, c, n);
                // noted first: whatever the peer does once it is closed comes after
                note("closing " + std::to_string(n + 1));
                {
                    std::lock_guard lock(mutex_);
                    // The entry is erased before close. Once a descriptor is closed, the kernel
                    // may hand the same number to the next accepted connection, and that
                    // connection's entry must not be erased by this one.
                    numbers_.erase(c);
                }
                ::close(c);
                --open;
            });
        }
    });
}

Scripted::~Scripted() {
    stopping_ = true;
    // The accepting thread is joined first, so threads_ no longer grows while it is being joined.
    if (accepting_.joinable()) accepting_.join();
    for (auto& t : threads_)
        t.join();
    ::close(fd_);
}

void Scripted::note(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

int Scripted::number(int fd) const {
    std::lock_guard lock(mutex_);
    const auto n = numbers_.find(fd);
    // Returns 0 for a descriptor that is not an open connection.
    return n == numbers_.end() ? 0 : n->second;
}

std::vector<std::string> Scripted::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// True when the first a is followed by b, at that place or later. For example, "read 1" before
// "closing 1" means the request was read before the server closed the connection.
bool Scripted::before(const std::string& a, const std::string& b) const {
    const auto e = events();
    const auto at = std::find(e.begin(), e.end(), a);
    return at != e.end() && std::find(at, e.end(), b) != e.end();
}

// The head is read one byte at a time, so nothing past the blank line is consumed and any body
// stays in the socket. The result is false on a stop or when the peer closes before the head ends.
// requests counts only complete heads.
bool Scripted::read_request(int c, std::string* whole) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (stopping_) return false;
        if (::poll(&p, 1, 20) != 1) continue;
        if (::read(c, &ch, 1) != 1) return false;
        head += ch;
    }
    ++requests;
    note("read " + std::to_string(number(c)));
    if (whole) *whole = std::move(head);
    return true;
}

// Returns early once the peer has closed. MSG_PEEK looks without consuming, so data the peer sent
// stays to be read.
void Scripted::wait(int c, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
        pollfd p{c, POLLIN, 0};
        char ch;
        if (::poll(&p, 1, 20) == 1 && ::recv(c, &ch, 1, MSG_PEEK) <= 0) return;
    }
}

void Scripted::answer_all(int c, const std::string& text) {
    // Answers every request on the connection with the same text until the peer closes or the
    // server stops.
    while (read_request(c))
        send(c, text);
}

void Scripted::send(int c, const std::string& text) {
    write_all(c, text);
}

// The reason phrase is always "X". Content-Length is the body's size in bytes.
std::string Scripted::response(int status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Scripted::konin() {
    return response(200, "Content-Type: application/json\r\n",
                    standin::canned_answer("Konin").body);
}

// Sends all but the last 100 bytes of a full answer. Linger with a zero timeout makes the close
// after the act return reset the connection instead of ending it cleanly, so the client sees a
// reset in the middle of the body.
void Scripted::reset_midway(int c) {
    const std::string whole = konin();
    send(c, whole.substr(0, whole.size() - 100));
    linger l{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// ---- the relay

Relay::Relay(int backend) : fd_(listen_any(port)), backend_(backend) {
    if (port) thread_ = std::thread([this] { serve(); });
}

Relay::~Relay() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

void Relay::serve() {
    // A silent pair is left out of polling: both sockets stay open but no byte is carried either
    // way.
    struct Pair {
        int a, b;
        bool silent = false;
    };
    std::vector<Pair> pairs;
    while (!stopping_) {
        // exchange clears the request as it reads it, so only pairs open at that moment go silent.
        // Connections accepted afterwards are carried as usual.
        if (silence_.exchange(false))
            for (auto& p : pairs)
                p.silent = true;
        std::vector<pollfd> fds{{fd_, POLLIN, 0}};
        for (const auto& p : pairs)
            if (!p.silent) {
                fds.push_back({p.a, POLLIN, 0});
                fds.push_back({p.b, POLLIN, 0});
            }
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in a = loopback(backend_);
            int yes = 1; // what comes in one write goes on at once, not after a delayed ack
            ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // When the backend refuses, the client is closed at once rather than accepted and left
            // hanging.
            if (client >= 0 &&
                ::connect(up, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                pairs.push_back({client, up});
            } else {
                if (client >= 0) ::close(client);
                ::close(up);
            }
        }
        char buf[16384];
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            for (auto& p : pairs) {
                if (p.silent || (p.a != fds[i].fd && p.b != fds[i].fd)) continue;
                const int to = p.a == fds[i].fd ? p.b : p.a;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                // A read end or a short write closes both sides. Marking the pair -1 and silent
                // makes later descriptors of this same round skip it, and erase_if drops it below.
                if (n <= 0 || ::write(to, buf, n) != n) {
                    ::close(p.a);
                    ::close(p.b);
                    p.a = p.b = -1;
                    p.silent = true;
                }
            }
        }
        std::erase_if(pairs, [](const Pair& p) { return p.a < 0; });
    }
    // At the stop, every pair still held is closed, silent ones too.
    for (auto& p : pairs) {
        ::close(p.a);
        ::close(p.b);
    }
}

// ---- the name server

NameServer::NameServer(const std::string& addr, std::map<std::string, std::string> names)
    : names_(std::move(names)) {
    // Binds UDP port 53 on addr. On failure fd_ is -1 and no thread starts.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
}

NameServer::~NameServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void NameServer::serve() {
    using namespace std::chrono;
    struct Due {
        steady_clock::time_point at;
        std::string answer;
        sockaddr_in to;
    };
    std::vector<Due> later; // late answers, sent when due while new queries are read
    unsigned char q[512];
    while (!stopping_) {
        const auto now = steady_clock::now();
        for (const auto& d : later)
            if (d.at <= now)
                ::sendto(fd_, d.answer.data(), d.answer.size(), 0,
                         reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
        std::erase_if(later, [&](const Due& d) { return d.at <= now; });
        pollfd p{fd_, POLLIN, 0};
        // A 10 ms poll means late answers go out within about 10 ms of their due time.
        if (::poll(&p, 1, 10) != 1) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Smaller than a 12-byte header plus at least the ending zero label and 4 bytes of type
        // and class.
        if (n < 17) continue;
        ++queries_;
        // the question: labels from byte 12, then type and class
        std::string name;
        std::size_t at = 12;
        // Labels are joined with dots. The bytes 3 'a' 'p' 'i' 4 't' 'e' 's' 't' 0 give
        // "api.test". A label is cut short at the end of what was received.
        while (at < std::size_t(n) && q[at] != 0) {
            const std::size_t l = q[at];
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<char*>(q) + at + 1, std::min(l, n - at - 1));
            at += l + 1;
        }
        // at is on the zero label, and type and class take the next four bytes, so the question
        // ends at at + 5.
        if (at + 5 > std::size_t(n)) continue;
        Behaviour b = behaviour_;
        {
            std::lock_guard lock(mutex_);
            // Every query is counted, those answered silently or for unknown names too.
            ++asked_[name];
            if (auto f = for_name_.find(name); f != for_name_.end()) b = f->second;
        }
        if (b == silent) continue;
        const std::size_t question_end = at + 5;
        const int type = q[at + 1] << 8 | q[at + 2];
        // The answer starts as a copy of the query's header and question, so its id and question
        // match the query.
        std::string r(reinterpret_cast<char*>(q), question_end);
        std::string address;
        {
            std::lock_guard lock(mutex_);
            // nxdomain ignores the map, so the name counts as unknown.
            if (auto k = names_.find(name); b != nxdomain && k != names_.end()) address = k->second;
        }
        const bool known = !address.empty();
        std::vector<in_addr> ips;
        std::istringstream words(address);
        for (std::string a; words >> a;)
            if (in_addr ip{}; ::inet_pton(AF_INET, a.c_str(), &ip) == 1) ips.push_back(ip);
        // A known name asked with any type other than 1 gets no error and no records.
        const bool answer = b != servfail && known && type == 1;
        r[2] = char(0x81); // an answer, recursion wanted
        // recursion there; then no error, no such name (3), or the server failed (2)
        r[3] = char(b == servfail ? 0x82 : !known ? 0x83 : 0x80);
        // The answer count is two bytes, of which only the low one is set, so at most 255 records.
        r[6] = 0;
        r[7] = answer ? char(ips.size()) : 0;
        // The question count is kept from the query. The other two counts are zero.
        r[8] = r[9] = r[10] = r[11] = 0;
        // Each address is a record made of the fixed 12 bytes and then its 4 bytes in network
        // order, as inet_pton gives them.
        if (answer)
            for (const in_addr& ip : ips) {
                const unsigned char rr[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                r.append(reinterpret_cast<const char*>(rr), sizeof rr);
                r.append(reinterpret_cast<const char*>(&ip), 4);
            }
        // A late answer is queued with its due time, and the loop keeps reading new queries while
        // it waits.
        if (b == late)
            later.push_back({steady_clock::now() + milliseconds(late_ms_.load()), r, from});
        else
            ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

int NameServer::queries(const std::string& name) {
    std::lock_guard lock(mutex_);
    // operator[] answers 0 for a name never asked, and adds it.
    return asked_[name];
}

void NameServer::move(const std::string& name, const std::string& addresses) {
    std::lock_guard lock(mutex_);
    // Takes effect from the next query of that name. Earlier late answers keep the old addresses.
    names_[name] = addresses;
}

void NameServer::behave_for(const std::string& name, Behaviour b) {
    std::lock_guard lock(mutex_);
    for_name_[name] = b;
}

// ---- a black hole

BlackHole::BlackHole(std::string address) : address_(std::move(address)) {
    // The address is added to the loopback and all outgoing packets to it are dropped, so a
    // connection there gets no reply at all rather than a refusal. ok_ is true only when both
    // commands succeed.
    ok_ = run_quietly("ip addr replace " + address_ + "/32 dev lo") &&
          run_quietly("iptables -A OUTPUT -d " + address_ + " -j DROP");
}

BlackHole::~BlackHole() {
    // Undone in the reverse order.
    run_quietly("iptables -D OUTPUT -d " + address_ + " -j DROP");
    run_quietly("ip addr del " + address_ + "/32 dev lo");
}

int BlackHole::packets() const {
    // pkts bytes target prot [opt] in out source destination: the opt column is not there in
    // every release
    FILE* list = ::popen("iptables -nvxL OUTPUT 2>/dev/null", "r");
    // -1 when the command can't be started.
    if (!list) return -1;
    int n = 0;
    char line[512];
    while (std::fgets(line, sizeof line, list)) {
        std::istringstream cols(line);
        std::vector<std::string> words;
        for (std::string w; cols >> w;)
            words.push_back(w);
        // Sums the packet counts of every DROP rule whose later columns name this address. -x
        // gives exact numbers rather than rounded ones.
        if (words.size() >= 8 && words[2] == "DROP" &&
            std::find(words.begin() + 3, words.end(), address_) != words.end())
            n += std::atoi(words[0].c_str());
    }
    ::pclose(list);
    return n;
}

// ---- namespaces of the process's own

std::string own_namespaces() {
    // Root is needed for unshare of these namespaces, and for the ip, iptables and mount calls
    // after it.
    if (::geteuid() != 0) return "needs root, for network and mount namespaces of its own";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "cannot make namespaces of its own";
    if (!run_quietly("ip link set lo up")) return "cannot bring up the loopback of its own network";
    // in a chroot whose "/" is no mount point this fails, and a mount would reach the machine's
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make its mounts private (\"/\" is no mount point, as in a chroot)";
    // An empty string means success. Any other value says what failed.
    return {};
}

PrivateNames::PrivateNames(int count, const std::map<std::string, std::string>& names,
                           const std::string& options) {
    // With no folder, no server is made and nothing is mounted, so ok() is false.
    char folder[] = "/tmp/pogoda-names-XXXXXX";
    if (!::mkdtemp(folder)) return;
    dir_ = folder;
    std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n";
    std::ofstream conf(dir_ + "/resolv.conf");
    for (int i = 0; i < count; ++i) {
        const std::string addr = "127.0.0." + std::to_string(10 + i);
        servers_.push_back(std::make_unique<NameServer>(addr, names));
        conf << "nameserver " << addr << "\n";
    }
    if (!options.empty()) conf << "options " << options << "\n";
    conf.close();
    for (const char* f : {"hosts", "resolv.conf"}) {
        const std::string over = std::string("/etc/") + f;
        // Only a successful bind mount is recorded, so the destructor unmounts just those, and
        // ok() needs both.
        if (::mount((dir_ + "/" + f).c_str(), over.c_str(), nullptr, MS_BIND, nullptr) == 0)
            mounted_.push_back(over);
    }
}

PrivateNames::~PrivateNames() {
    // Unmounting comes before the folder is removed, since the mounts show files inside it.
    for (const auto& m : mounted_)
        ::umount(m.c_str());
    servers_.clear();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool PrivateNames::ok() const {
    // Every name server must have bound its address, and both /etc files must be covered.
    for (const auto& s : servers_)
        if (!s->ok()) return false;
    return mounted_.size() == 2;
}

// ---- the proxy

Proxy::Proxy(const std::string& cert, const std::string& key) : fd_(listen_any(port)) {
    // With a certificate, each connection is TLS first. If the context or its files can't be
    // loaded, port becomes 0 and no thread runs.
    if (!cert.empty()) {
        tls_ = SSL_CTX_new(TLS_server_method());
        if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            port = 0;
    }
    if (port) thread_ = std::thread([this] { serve(); });
}

Proxy::~Proxy() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& t : threads_)
        t.join();
    ::close(fd_);
    if (tls_) SSL_CTX_free(tls_);
}

std::vector<std::string> Proxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> Proxy::credentials() const {
    std::lock_guard lock(mutex_);
    return credentials_;
}

void Proxy::serve() {
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Each connection gets its own thread, joined only in the destructor.
        threads_.emplace_back([this, client] { tls_ ? untls(client) : carry(client); });
    }
}

void Proxy::untls(int client) {
    // TLS ends here. The decrypted bytes pass over a socket pair to carry, which handles plain[1]
    // as if it were a plain client.
    SSL* ssl = SSL_new(tls_);
    int plain[2] = {-1, -1};
    if (ssl && SSL_set_fd(ssl, client) == 1 && SSL_accept(ssl) == 1 &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain) == 0) {
        std::thread inner([this, fd = plain[1]] { carry(fd); });
        char buf[16384];
        for (bool open = true; open && !stopping_;) {
            pollfd p[2] = {{client, POLLIN, 0}, {plain[0], POLLIN, 0}};
            // SSL_pending is checked because OpenSSL may already hold decrypted bytes that poll on
            // the socket cannot show.
            if (SSL_pending(ssl) == 0 && ::poll(p, 2, 50) <= 0) continue;
            if (SSL_pending(ssl) > 0 || p[0].revents) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                open = n > 0 && write_all(plain[0], std::string(buf, n));
            }
            if (open && p[1].revents) {
                const ssize_t n = ::read(plain[0], buf, sizeof buf);
                // A short TLS write ends the connection as a closed one would.
                open = n > 0 && SSL_write(ssl, buf, int(n)) == n;
            }
        }
        ::shutdown(plain[0], SHUT_RDWR);
        // Shutting down plain[0] makes carry's reads on plain[1] end, so the inner thread can be
        // joined.
        inner.join();
        ::close(plain[0]);
    }
    if (ssl) SSL_free(ssl);
    ::close(client);
}

// Keeps the connection open and silent until the proxy stops.
void Proxy::hold(int client) {
    while (!stopping_)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(client);
}

void Proxy::carry(int client) {
    unsigned char first = 0;
    if (!read_exact(client, &first, 1, stopping_)) {
        ::close(client);
        return;
    }
    // The first byte picks the protocol: 5 goes to socks, 4 goes to socks4, and anything else
    // starts an HTTP head. A silent proxy holds a SOCKS5 client before even greeting it.
    if (first == 5) return behaviour_ == silent ? hold(client) : socks(client);
    if (first == 4) return socks4(client);
    std::string head(1, char(first));
    char buf[4096];
    // Reads in 4096-byte blocks, so bytes past the blank line can arrive with the head. A tunnel
    // sends those on to the origin.
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
        pollfd w{client, POLLIN, 0};
        if (::poll(&w, 1, 50) != 1) continue;
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, n);
    }
    http(client, head);
}

void Proxy::http(int client, std::string head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
        std::istringstream lines(head);
        for (std::string h; std::getline(lines, h);)
            if (h.rfind("Proxy-Authorization: ", 0) == 0)
                credentials_.push_back(h.substr(21, h.find_last_not_of("\r") - 20));
    }
    const Behaviour b = behaviour_;
    if (b == silent) return hold(client);
    if (b == resets) {
        // Promises 100 bytes, sends 4, then resets, so the client sees a body cut short.
        write_all(client, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"na");
        const linger now{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(client);
        return;
    }
    if (b != forwards) {
        const std::string page = "<html><body>proxy says no</body></html>";
        write_all(client, std::string(b == needs_authentication
                                          ? "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                            "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
                                          : "HTTP/1.1 502 Bad Gateway\r\n") +
                              "Content-Type: text/html\r\nContent-Length: " +
                              std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
        ::close(client);
        return;
    }
    // "CONNECT host:port HTTP/1.1", or "GET http://host:port/path HTTP/1.1"
    const std::size_t t = line.find(' ') + 1;
    const std::string target = line.substr(t, line.find(' ', t) - t);
    const bool tunnel = line.rfind("CONNECT ", 0) == 0;
    std::string authority = tunnel ? target : target.substr(target.find("//") + 2);
    std::string path =
        tunnel ? "" : authority.substr(std::min(authority.find('/'), authority.size()));
    authority = authority.substr(0, authority.find('/'));
    const std::size_t colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    const int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
    const int up = backend_ ? connect_to("127.0.0.1", backend_) : connect_to(host, port);
    if (up < 0) {
        write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        ::close(client);
        return;
    }
    if (tunnel) {
        write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        // Whatever the client sent after the CONNECT head goes on to the origin first.
        write_all(up, head.substr(head.find("\r\n\r\n") + 4));
    } else {
        // one request each: the origin's form of the target, and closed after
        write_all(up, line.substr(0, t) + (path.empty() ? "/" : path) +
                          line.substr(line.find(' ', t)) + "\r\nConnection: close" +
                          head.substr(line.size()));
    }
    pipe_both(client, up, stopping_);
}

void Proxy::socks(int client) {
    auto fail = [&](unsigned char code) {
        const unsigned char r[] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
        write_all(client, std::string(reinterpret_cast<const char*>(r), sizeof r));
        ::close(client);
    };
    unsigned char n = 0, methods[255];
    if (!read_exact(client, &n, 1, stopping_) || !read_exact(client, methods, n, stopping_)) {
        ::close(client);
        return;
    }
    // Username and password is chosen whenever the client offers it. Otherwise no authentication
    // is asked for.
    const bool password = std::find(methods, methods + n, 2) != methods + n;
    write_all(client, std::string{5, char(password ? 2 : 0)});
    if (password) {
        unsigned char v = 0, ulen = 0, plen = 0;
        char user[256] = "", pass[256] = "";
        if (!read_exact(client, &v, 1, stopping_) || !read_exact(client, &ulen, 1, stopping_) ||
            !read_exact(client, user, ulen, stopping_) ||
            !read_exact(client, &plen, 1, stopping_) ||
            !read_exact(client, pass, plen, stopping_)) {
            ::close(client);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Recorded as "user:pass", alongside HTTP credentials.
            credentials_.push_back(std::string(user, ulen) + ":" + std::string(pass, plen));
        }
        write_all(client, std::string{1, 0});
    }
    unsigned char req[4];
    if (!read_exact(client, req, 4, stopping_)) {
        ::close(client);
        return;
    }
    std::string host;
    // Only an IPv4 address (type 1) or a name (type 3) is taken.
    if (req[3] == 1) {
        unsigned char ip[4];
        if (!read_exact(client, ip, 4, stopping_)) return fail(1);
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, ip, text, sizeof text);
        host = text;
    } else if (req[3] == 3) {
        unsigned char len = 0;
        char name[256];
        if (!read_exact(client, &len, 1, stopping_) || !read_exact(client, name, len, stopping_))
            return fail(1);
        host.assign(name, len);
    } else {
        return fail(8); // address type not supported
    }
    unsigned char p[2];
    if (!read_exact(client, p, 2, stopping_)) return fail(1);
    // The port is two bytes, high byte first: 0x1F 0x90 gives 8080.
    const int port = p[0] << 8 | p[1];
    {
        std::lock_guard lock(mutex_);
        requests_.push_back("SOCKS5 " + host + ":" + std::to_string(port));
    }
    // The request is recorded before any refusal, so a test sees what was asked even when it was
    // denied.
    if (behaviour_ != forwards) return fail(2); // not allowed by the rules
    bool found = false;
    const int up =
        backend_ ? connect_to("127.0.0.1", backend_, &found) : connect_to(host, port, &found);
    if (up < 0) return fail(found ? 5 : 4); // refused; host unreachable
    const unsigned char ok[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    write_all(client, std::string(reinterpret_cast<const char*>(ok), sizeof ok));
    pipe_both(client, up, stopping_);
}

// SOCKS4: the command, the port, the IPv4 address and a user id ending in a zero byte; SOCKS4a
// gives 0.0.0.x and then the name, ending in a zero byte too.
void Proxy::socks4(int client) {
    // req is the command, two port bytes and four address bytes. The version byte was already read
    // by carry.
    unsigned char req[7];
    auto zero_ended = [&](std::string& out) {
        char c = 0;
        while (read_exact(client, &c, 1, stopping_) && c != 0)
            out += c;
    };
    std::string user, name;
    if (!read_exact(client, req, 7, stopping_)) return (void)::close(client);
    zero_ended(user);
    const int port = req[1] << 8 | req[2];
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, req + 3, text, sizeof text);
    std::string host = text;
    // An address of 0.0.0.x with x not zero means the name follows the user id, and it replaces
    // the address text.
    if (req[3] == 0 && req[4] == 0 && req[5] == 0 && req[6] != 0) zero_ended(host = "");
    {
        std::lock_guard lock(mutex_);
        requests_.push_back("SOCKS4 " + host + ":" + std::to_string(port));
    }
    bool found = false;
    // Any behaviour other than forwards is rejected without connecting.
    const int up = behaviour_ != forwards ? -1
                   : backend_             ? connect_to("127.0.0.1", backend_, &found)
                                          : connect_to(host, port, &found);
    // granted (90), or rejected (91)
    const unsigned char r[] = {0, static_cast<unsigned char>(up < 0 ? 91 : 90), 0, 0, 0, 0, 0, 0};
    write_all(client, std::string(reinterpret_cast<const char*>(r), sizeof r));
    if (up < 0) return (void)::close(client);
    pipe_both(client, up, stopping_);
}

// ---- nghttpx

std::string NghttpxFront::program() {
    // Empty when nghttpx is in neither place, and then the constructor leaves port at 0.
    for (const char* p : {"/usr/sbin/nghttpx", "/usr/bin/nghttpx"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

NghttpxFront::NghttpxFront(int backend, const TestCa& ca, std::string log) : log_(std::move(log)) {
    const std::string exe = program();
    if (exe.empty() || !ca.ok) return;
    // The free port can be taken before nghttpx binds it, so up to 10 ports are tried.
    for (int tries = 0; tries < 10 && !port; ++tries) {
        const int want = free_port();
        const std::string front = "-f127.0.0.1," + std::to_string(want);
        const std::string back = "-b127.0.0.1," + std::to_string(backend);
        const std::string access = "--accesslog-file=" + log_;
        // The key and certificate are positional arguments. The $alpn format writes one line per
        // request with the protocol the client negotiated, which protocols() returns.
        std::vector<std::string> args = {exe,
                                         "--conf=/dev/null",
                                         "--single-thread",
                                         "--no-ocsp",
                                         front,
                                         back,
                                         "--errorlog-file=/dev/null",
                                         access,
                                         "--accesslog-format=$alpn",
                                         ca.key,
                                         ca.cert};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // its notices go nowhere, as its logs do
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        // A failed spawn gives up at once, and port stays 0.
        if (rc != 0) return;
        // it either listens on the port, or ends (the port was taken between finding and use)
        bool ended = false;
        // Up to 1000 checks 10 ms apart, which is about 10 s.
        for (int i = 0; i < 1000 && !ended; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            if (answers_on(want)) {
                pid_ = pid;
                port = want;
                break;
            }
            ::usleep(10'000);
        }
        // Neither listening nor ended in that time: the process is killed and reaped, and port
        // stays 0. A process that ended lets the loop try another port.
        if (!port && !ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }
    }
}

NghttpxFront::~NghttpxFront() {
    // Killed and reaped, so no process outlives the object.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// The whole access log as text, one protocol per line.
std::string NghttpxFront::protocols() const {
    std::ifstream f(log_);
    std::ostringstream all;
    all << f.rdbuf();
    return all.str();
}

} // namespace servers
