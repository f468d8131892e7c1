#include "service/http.h"

#include <curl/curl.h>

namespace pogoda {

void start_http() {
    // libcurl counts its starts; once is all the process needs
    static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)started;
}

} // namespace pogoda
