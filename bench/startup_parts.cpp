// Where Pogoda's start-up spends what the floor's does not. Built twice: bench_startup_parts links
// what the program links (Qt Widgets, libcurl and the program's request code), and
// bench_startup_parts_floor what the floor links (Qt Widgets). bench_startup starts each with the
// time just before its exec; it prints one line of NAME=VALUE figures on stdout and ends.
//
// main_ms, main_cpu: from before exec to main, on the clock and on the CPU: the kernel's exec, the
// dynamic loader mapping and relocating every library, and their constructors. The program's is
// longer by loading libcurl and what it brings. objects: the libraries then loaded.
// anon_main: RssAnon at main, KiB.
// Then, in the program only, as its first lookup does them, each with its _ms, _cpu and anon_:
// init: curl_global_init, which initialises OpenSSL; requests: the lookup's two requests with
// the program's own client, reading the settings and parsing included; parse: parsing the Konin
// answer twice on its own; ca_folder and ca_bundle: OpenSSL's store of trusted certificates,
// as libcurl sets it up for the first HTTPS connection, finding the authority of one
// certificate in the system's hashed folder, and reading the system's whole bundle.
#include "stats.h"

#include <QApplication>

#include <cstdlib>
#include <link.h>
#include <stdexcept>
#include <time.h>

#ifndef FLOOR
#include "service/settings.h"
#include "service/weather_data.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#endif

namespace {

double anon_kib() {
    return bench::proc_kib("/proc/self/status", "RssAnon");
}

double ms(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Times one step and prints its figures.
template <class Step> void step(const char* name, Step&& run) {
    const double wall = ms(CLOCK_MONOTONIC), cpu = ms(CLOCK_PROCESS_CPUTIME_ID);
    run();
    std::printf(" %s_ms=%.4f %s_cpu=%.4f anon_%s=%.0f", name, ms(CLOCK_MONOTONIC) - wall, name,
                ms(CLOCK_PROCESS_CPUTIME_ID) - cpu, name, anon_kib());
}

int loaded_objects() {
    int n = 0;
    dl_iterate_phdr(
        [](dl_phdr_info*, size_t, void* count) { return ++*static_cast<int*>(count), 0; }, &n);
    return n;
}

#ifndef FLOOR
size_t keep(char* data, size_t size, size_t n, void* body) {
    static_cast<std::string*>(body)->append(data, size * n);
    return size * n;
}

// The Konin answer as the service sends it, fetched once more after the timed part.
std::string konin_answer() {
    const auto settings = pogoda::load_settings();
    const std::string url = settings.base_url + "/data/2.5/weather?" + pogoda::city_query("Konin") +
                            "&appid=" + settings.api_key + "&lang=pl";
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || body.empty()) throw std::runtime_error("cannot fetch the Konin answer");
    return body;
}
#endif

} // namespace

int main(int argc, char** argv) {
    const double at_main = ms(CLOCK_MONOTONIC), cpu_at_main = ms(CLOCK_PROCESS_CPUTIME_ID);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MS_BEFORE_EXEC (started by bench_startup)\n", argv[0]);
        return 2;
    }
    // What the floor and the program link and this one must too, or the linker drops it.
    volatile auto keep_linked = &QApplication::exec;
    (void)keep_linked;
    std::printf("main_ms=%.4f main_cpu=%.4f objects=%d anon_main=%.0f",
                at_main - std::atof(argv[1]), cpu_at_main, loaded_objects(), anon_kib());
#ifndef FLOOR
    try {
        step("init", [] {
            if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
                throw std::runtime_error("curl_global_init failed");
        });
        step("requests", [] {
            const std::string query = pogoda::city_query("Konin");
            pogoda::weather_data(query);
            pogoda::weather_data(query);
        });
        // Read outside the timing: a root the folder holds, whose name is looked up; reading it
        // also starts OpenSSL's PEM decoders, which either store would start first.
        X509* root = nullptr;
        if (FILE* f = std::fopen("/etc/ssl/certs/ISRG_Root_X1.pem", "r")) {
            root = PEM_read_X509(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
        if (!root) throw std::runtime_error("cannot read /etc/ssl/certs/ISRG_Root_X1.pem");
        step("ca_folder", [&] {
            X509_STORE* store = X509_STORE_new();
            X509_STORE_CTX* ctx = X509_STORE_CTX_new();
            if (!X509_STORE_load_path(store, "/etc/ssl/certs") ||
                !X509_STORE_CTX_init(ctx, store, nullptr, nullptr))
                throw std::runtime_error("cannot use /etc/ssl/certs");
            X509_OBJECT* found =
                X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, X509_get_subject_name(root));
            if (!found) throw std::runtime_error("the hashed folder does not find ISRG Root X1");
            X509_OBJECT_free(found);
            X509_STORE_CTX_free(ctx);
            X509_STORE_free(store);
        });
        step("ca_bundle", [] {
            X509_STORE* store = X509_STORE_new();
            if (!X509_STORE_load_file(store, "/etc/ssl/certs/ca-certificates.crt"))
                throw std::runtime_error("cannot read /etc/ssl/certs/ca-certificates.crt");
            X509_STORE_free(store);
        });
        X509_free(root);
        const std::string answer = konin_answer();
        step("parse", [&] {
            for (int i = 0; i < 2; ++i)
                if (nlohmann::json::parse(answer).empty()) throw std::runtime_error("empty answer");
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_startup_parts: %s\n", e.what());
        return 1;
    }
#endif
    std::printf("\n");
}
