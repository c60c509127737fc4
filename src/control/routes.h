#pragma once
// The control API's routes: one table for the dispatch, the answer to
// requests the HTTP parser could not route, and the request framing (which
// requests wait for the service lock).
#include <string_view>

namespace velorift {

enum class Route { Status, Toggle, SetPort, SetAutoStart, Logs, ClearLogs, Minimize, Exit };

struct RouteInfo {
  std::string_view path;
  Route route;
  bool postOnly;          // any other method gets 405
  bool takesServiceLock;  // may wait for gAppMu: a start or stop of the tunnel
};

inline constexpr RouteInfo kRoutes[] = {
    {"/api/status", Route::Status, false, false},
    {"/api/toggle", Route::Toggle, false, true},
    {"/api/set_port", Route::SetPort, true, true},
    {"/api/set_autostart", Route::SetAutoStart, false, false},
    {"/api/logs", Route::Logs, false, false},
    {"/api/clear_logs", Route::ClearLogs, false, false},
    {"/api/minimize", Route::Minimize, false, false},
    {"/api/exit", Route::Exit, false, false},
};

// The route of a decoded path; null for every other path (the page).
constexpr const RouteInfo* findRoute(std::string_view path) {
  for (const RouteInfo& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

}  // namespace velorift
