#pragma once
// Operations that can fail return an Error: empty on success, otherwise the
// complete operator-facing message. Nothing is thrown across subsystems.
#include <optional>
#include <string>

namespace velorift {
using Error = std::optional<std::string>;
}  // namespace velorift
