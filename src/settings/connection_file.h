#pragma once
// The connection file: what a client needs to reach one server, so nobody
// types an address, a port or the access key. The server writes it (its
// page, or velorift-server -export-connection FILE); velorift-client reads it.
//
// A small JSON object, e.g.
//   {
//     "version": 1,
//     "host": "203.0.113.5",
//     "port": 443,
//     "key": "node_0123456789abcdef"
//   }
// "host" is the server's address as clients reach it (IPv4, IPv6 or a name),
// "port" its tunnel's UDP port, "key" the access key. The key is all the
// client needs to check the server, too: every certificate of the server
// proves the key (tunnel/key_proof.h). Members this version does not know
// are ignored; a file of another version is refused with a clear reason.
//
// The file holds the key: it is written readable by its owner alone, and no
// message about it ever shows the key.
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace velorift {

inline constexpr int kConnectionFileVersion = 1;
// The extension velorift-client looks for beside itself when started
// without arguments, and the name the server offers for download.
inline constexpr const char* kConnectionFileExtension = ".velorift";
inline constexpr const char* kConnectionFileName = "velorift-connection.velorift";
// Far beyond any real file; a bigger one is not a connection file.
inline constexpr std::size_t kConnectionFileMaxSize = 64 * 1024;

struct ConnectionFile {
  std::string host;
  uint16_t port = 0;
  std::string key;

  bool operator==(const ConnectionFile&) const = default;
};

// The file's text: two-space indent, members in the order above, final LF.
std::string encodeConnectionFile(const ConnectionFile& file);
// Reads the text; on failure the error says what is wrong in words (never
// the key's value) and `out` is unchanged.
Error decodeConnectionFile(const std::string& text, ConnectionFile& out);

// Written with owner-only permissions (mode 0600 on Linux). The error names
// the path and the system's reason.
Error writeConnectionFile(const std::string& path, const ConnectionFile& file);
// The error begins with the path: "PATH: reason".
Error readConnectionFile(const std::string& path, ConnectionFile& out);

// Whether a file name carries the connection file's extension (any case, as
// Windows compares names).
bool hasConnectionFileExtension(const std::string& name);

}  // namespace velorift
