#pragma once
// The connection file that describes this server, from its settings.
#include <string>

#include "common/error.h"
#include "settings/config.h"
#include "settings/connection_file.h"

namespace velorift {

// The address clients are told: the public IPv4 address of the settings
// (host detection fills it at start), else the first IPv4 address of an
// interface that is neither loopback nor link-local (a server on a LAN).
// An error when there is neither.
Error connectionFileFor(const Config& cfg, ConnectionFile& out);

}  // namespace velorift
