// libcurl keeps the names it found for 60 s. A test that must see a name looked up again after
// that sets a shorter time here: every handle the client sets up gets it, through this
// curl_easy_setopt, which the test program's own calls reach before libcurl's.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>

namespace {
std::atomic<long> cache_s{-1};
} // namespace

namespace test_hooks {
// -1: libcurl's own time, as the client sets it.
void set_dns_cache_timeout(long seconds) {
    cache_s = seconds;
}
} // namespace test_hooks

extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    using Real = CURLcode (*)(CURL*, CURLoption, ...);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "curl_easy_setopt"));
    // every option's value is a long, a pointer or a curl_off_t: one 64-bit argument
    va_list args;
    va_start(args, option);
    void* value = va_arg(args, void*);
    va_end(args);
    const long ours = cache_s;
    if (ours >= 0 && option == CURLOPT_DNS_CACHE_TIMEOUT) {
        const long asked = reinterpret_cast<long>(value); // -1: for ever
        if (asked < 0 || asked > ours) value = reinterpret_cast<void*>(ours);
    }
    const CURLcode rc = real(curl, option, value);
    if (ours >= 0 && option == CURLOPT_URL) real(curl, CURLOPT_DNS_CACHE_TIMEOUT, ours);
    return rc;
}
