// pogoda-standin [--address IPV4] [--port N] [--key KEY] [--log FILE] [--tls CERT KEY]
// [--drop-kept-alive] [--go-silent-on CITY]: serves sample weather on 127.0.0.1 (or IPV4), and
// acts out a fault for each of the reserved cities test-html, test-redirect, test-empty,
// test-cut-json, test-hang, test-slow, test-slow-unknown, test-big and test-broken.
#include "standin.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    // Zero, which is also what atoi gives for a non-numeric value, lets bind pick a free port;
    // that port's number is printed below.
    int port = 0;
    std::string key = standin::sample_key, log, silent_city, address = "127.0.0.1";
    standin::Tls tls;
    bool drop = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value matches only when enough arguments follow, so a trailing
        // --port falls through to the usage text.
        if (i + 1 < argc && a == "--port")
            port = std::atoi(argv[++i]);
        else if (i + 1 < argc && a == "--address")
            address = argv[++i];
        else if (i + 1 < argc && a == "--key")
            key = argv[++i];
        else if (i + 1 < argc && a == "--log")
            log = argv[++i];
        else if (i + 2 < argc && a == "--tls") {
            // A non-empty certificate path makes the server speak HTTPS, both here and in the
            // scheme printed below.
            tls.cert = argv[++i];
            tls.key = argv[++i];
        } else if (i + 1 < argc && a == "--go-silent-on")
            silent_city = argv[++i];
        else if (a == "--drop-kept-alive")
            drop = true;
        else {
            std::cerr
                << "usage: pogoda-standin [--address IPV4] [--port N] [--key KEY] [--log FILE] "
                   "[--tls CERT KEY] [--drop-kept-alive] [--go-silent-on CITY]\n"
                   "  --tls CERT KEY: speak HTTPS with this certificate and key (PEM)\n"
                   "  --drop-kept-alive: close each kept-alive connection after reading "
                   "its next request, unanswered\n"
                   "  --go-silent-on CITY: when CITY is first asked, answer nothing more on "
                   "the connections open then\n";
            return 2;
        }
    }
    try {
        standin::Standin s(key, log, tls);
        s.drop_kept_alive(drop);
        // Every reserved city is registered before binding, so its fault applies from the first
        // request.
        for (const auto& [city, fault] : standin::named_faults())
            s.act_out(city, fault);
        if (!silent_city.empty()) s.go_silent_on(silent_city);
        int bound = s.bind(port, address);
        std::cout << "pogoda-standin listening on " << (tls.cert.empty() ? "http" : "https")
                  << "://" << address << ":" << bound << std::endl;
        // Blocks until listening ends; a failed accept throws and exits with 1.
        s.listen();
    } catch (const std::exception& e) {
        std::cerr << "pogoda-standin: " << e.what() << '\n';
        return 1;
    }
}
