#pragma once
// libcurl's start, which the process makes once, before anything calls libcurl.

namespace pogoda {

// libcurl's global set-up (curl_global_init), made once: called by main after set_up_process and
// before anything else, so that no libcurl call comes first (the settings' address check, the
// city's encoding, the client) and no thread of Qt's runs beside it, as libcurl asks. Where it
// fails, the client fails to start and says so.
void start_http();

} // namespace pogoda
