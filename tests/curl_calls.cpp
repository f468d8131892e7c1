// libcurl_calls.so, loaded into a program by LD_PRELOAD: records the libcurl functions it calls,
// each the first time, in order, to the file POGODA_CURL_CALLS names, and any called before
// curl_global_init as "NAME before curl_global_init". Each call then goes on to libcurl.
// No libcurl header: its parameter types differ in constness from one release to the next, so
// each is given by its kind alone (a handle, a number, a code), as the calling convention sees it.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

void record(const char* name) {
    static std::mutex mutex;
    static std::set<std::string> seen;
    static bool started = false;
    std::lock_guard lock(mutex);
    const bool first_start = std::strcmp(name, "curl_global_init") == 0 && !started;
    std::string line;
    if (!started && !first_start)
        line = std::string(name) + " before curl_global_init\n";
    else if (seen.insert(name).second)
        line = std::string(name) + "\n";
    if (first_start) started = true;
    const char* file = std::getenv("POGODA_CURL_CALLS");
    if (line.empty() || !file) return;
    const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = write(fd, line.data(), line.size());
    close(fd);
}

void* next(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        static const char says[] = "libcurl_calls: no libcurl beneath\n";
        [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, says, sizeof says - 1);
        std::abort();
    }
    return f;
}

} // namespace

// A function of libcurl's, recorded, then called.
#define PASS(ret, name, params, args)                                                              \
    ret name params {                                                                              \
        record(#name);                                                                             \
        using Real = ret(*) params;                                                                \
        static const auto real = reinterpret_cast<Real>(next(#name));                              \
        return real args;                                                                          \
    }
// One whose last parameter is "...": every option and piece of information libcurl takes or
// gives is one argument of the size of a pointer (long, curl_off_t, a pointer) on amd64 and arm64.
#define PASS_ONE_MORE(name)                                                                        \
    int name(void* handle, int option, ...) {                                                      \
        record(#name);                                                                             \
        using Real = int (*)(void*, int, ...);                                                     \
        static const auto real = reinterpret_cast<Real>(next(#name));                              \
        va_list more;                                                                              \
        va_start(more, option);                                                                    \
        void* arg = va_arg(more, void*);                                                           \
        va_end(more);                                                                              \
        return real(handle, option, arg);                                                          \
    }

// handles, lists and the structs libcurl hands back as void*; CURLcode, CURLMcode, CURLSHcode,
// CURLUcode, CURLsslset and the options and parts as int
extern "C" {
PASS(int, curl_global_init, (long flags), (flags))
PASS(void, curl_global_cleanup, (), ())
PASS(int, curl_global_sslset, (int id, const char* name, void* avail), (id, name, avail))
PASS(char*, curl_version, (), ())
PASS(void*, curl_version_info, (int v), (v))
PASS(void, curl_free, (void* p), (p))
PASS(void*, curl_slist_append, (void* list, const char* s), (list, s))
PASS(void, curl_slist_free_all, (void* list), (list))

PASS(void*, curl_easy_init, (), ())
PASS(void, curl_easy_cleanup, (void* c), (c))
PASS(void, curl_easy_reset, (void* c), (c))
PASS(void*, curl_easy_duphandle, (void* c), (c))
PASS(int, curl_easy_perform, (void* c), (c))
PASS(int, curl_easy_pause, (void* c, int bitmask), (c, bitmask))
PASS(int, curl_easy_upkeep, (void* c), (c))
PASS(const char*, curl_easy_strerror, (int code), (code))
PASS(char*, curl_easy_escape, (void* c, const char* s, int length), (c, s, length))
PASS(char*, curl_easy_unescape, (void* c, const char* s, int length, int* out), (c, s, length, out))
PASS_ONE_MORE(curl_easy_setopt)
PASS_ONE_MORE(curl_easy_getinfo)

PASS(void*, curl_multi_init, (), ())
PASS(int, curl_multi_cleanup, (void* m), (m))
PASS(int, curl_multi_add_handle, (void* m, void* c), (m, c))
PASS(int, curl_multi_remove_handle, (void* m, void* c), (m, c))
PASS(int, curl_multi_perform, (void* m, int* running), (m, running))
PASS(int, curl_multi_poll, (void* m, void* fds, unsigned n, int timeout_ms, int* numfds),
     (m, fds, n, timeout_ms, numfds))
PASS(int, curl_multi_wait, (void* m, void* fds, unsigned n, int timeout_ms, int* numfds),
     (m, fds, n, timeout_ms, numfds))
PASS(int, curl_multi_wakeup, (void* m), (m))
PASS(int, curl_multi_timeout, (void* m, long* ms), (m, ms))
PASS(int, curl_multi_fdset, (void* m, void* read, void* write, void* error, int* max),
     (m, read, write, error, max))
PASS(void*, curl_multi_info_read, (void* m, int* left), (m, left))
PASS(const char*, curl_multi_strerror, (int code), (code))
PASS_ONE_MORE(curl_multi_setopt)

PASS(void*, curl_share_init, (), ())
PASS(int, curl_share_cleanup, (void* s), (s))
PASS_ONE_MORE(curl_share_setopt)

PASS(void*, curl_url, (), ())
PASS(void, curl_url_cleanup, (void* u), (u))
PASS(void*, curl_url_dup, (void* u), (u))
PASS(int, curl_url_get, (void* u, int what, char** part, unsigned flags), (u, what, part, flags))
PASS(int, curl_url_set, (void* u, int what, const char* part, unsigned flags),
     (u, what, part, flags))
PASS(const char*, curl_url_strerror, (int code), (code))
}
