// pogoda-standin [--port N] [--key KEY] [--log FILE] [--drop-kept-alive]: serves sample weather
// on 127.0.0.1.
#include "standin.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    int port = 0;
    std::string key = standin::sample_key, log;
    bool drop = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 < argc && a == "--port")
            port = std::atoi(argv[++i]);
        else if (i + 1 < argc && a == "--key")
            key = argv[++i];
        else if (i + 1 < argc && a == "--log")
            log = argv[++i];
        else if (a == "--drop-kept-alive")
            drop = true;
        else {
            std::cerr << "usage: pogoda-standin [--port N] [--key KEY] [--log FILE] "
                         "[--drop-kept-alive]\n"
                         "  --drop-kept-alive: close each kept-alive connection after reading "
                         "its next request, unanswered\n";
            return 2;
        }
    }
    try {
        standin::Standin s(key, log);
        s.drop_kept_alive(drop);
        int bound = s.bind(port);
        std::cout << "pogoda-standin listening on http://127.0.0.1:" << bound << std::endl;
        s.listen();
    } catch (const std::exception& e) {
        std::cerr << "pogoda-standin: " << e.what() << '\n';
        return 1;
    }
}
