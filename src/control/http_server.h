#pragma once
// The control API: a local HTTP server on 127.0.0.1 with the JSON API and the
// control page.
#include <utility>

#include "common/error.h"
#include "settings/config.h"

namespace velorift {

// Listens on 127.0.0.1:28890, or on a port the system picks when that fails,
// and serves from a background task until the process ends. Returns the port
// (0 with the error when neither listen worked). `cfg` is the record in use
// (gCfg); status, port change and start-with-Windows work on it in place.
std::pair<int, Error> setupHTTPServer(SharedConfig& cfg);

// Whether a request may be served: its Host names this server and an Origin,
// when present, is the page's own. Requests from other sites (directly or
// through DNS rebinding) are refused.
bool isRequestAllowed(const std::string& host, bool hasOrigin, const std::string& origin, int port);

}  // namespace velorift
