#pragma once
// The JSON wire form of every control API answer: members in byte order of
// their names, compact, <, > and & escaped as \u003c \u003e \u0026, one LF.
#include <string>

#include <nlohmann/json.hpp>

namespace velorift {

std::string toWire(const nlohmann::json& answer);

}  // namespace velorift
