#pragma once
// The control API's routes: one table for the dispatch, the answer to
// requests the HTTP parser could not route, and the request framing (which
// requests wait for the service lock).
#include <string_view>

namespace velorift {

enum class Route { Status, Toggle, SetPort, SetAutoStart, Logs, ClearLogs, Minimize, Exit, ConnectionFile, Sessions };

// Which methods a route answers; any other method gets 405.
enum class Methods { Any, PostOnly, GetOnly };

struct RouteInfo {
  std::string_view path;
  Route route;
  Methods methods;
  bool takesServiceLock;  // may wait for gAppMu: a start or stop of the tunnel
};

inline constexpr RouteInfo kRoutes[] = {
    {"/api/status", Route::Status, Methods::Any, false},
    {"/api/sessions", Route::Sessions, Methods::Any, false},
    {"/api/toggle", Route::Toggle, Methods::Any, true},
    {"/api/set_port", Route::SetPort, Methods::PostOnly, true},
    {"/api/set_autostart", Route::SetAutoStart, Methods::Any, false},
    {"/api/logs", Route::Logs, Methods::Any, false},
    {"/api/clear_logs", Route::ClearLogs, Methods::Any, false},
    {"/api/minimize", Route::Minimize, Methods::Any, false},
    {"/api/exit", Route::Exit, Methods::Any, false},
    // A download holding the key: never a side effect of a form or a script.
    {"/api/connection_file", Route::ConnectionFile, Methods::GetOnly, false},
};

// The route of a decoded path; null for every other path (the page).
constexpr const RouteInfo* findRoute(std::string_view path) {
  for (const RouteInfo& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// HEAD goes with GET, as for any download.
constexpr bool methodAllowed(const RouteInfo& r, std::string_view method) {
  switch (r.methods) {
    case Methods::Any: return true;
    case Methods::PostOnly: return method == "POST";
    case Methods::GetOnly: return method == "GET" || method == "HEAD";
  }
  return false;
}

}  // namespace velorift
