#pragma once
// velorift-client's command line, turned into what to connect to and how:
// a connection file or --server, the key's sources in their order (--key,
// the file, VELORIFT_KEY), the listen address's default. No network here.
#include <optional>
#include <string>
#include <vector>

#include "client/tunnel_client.h"

namespace velorift::client {

// Where Remote Desktop clients connect when nothing else is asked for.
inline constexpr const char* kDefaultListen = "127.0.0.1:13389";
// With --rdp: a port the system picks, handed to the program it starts.
inline constexpr const char* kRdpListen = "127.0.0.1:0";

struct ClientCommand {
  bool help = false;
  bool version = false;  // print the program's and its libraries' versions
  std::string connectionFile;  // the one argument that is not an option
  std::optional<std::string> server, key, listen;
  std::string pin, cc, outageProbe, redundancy, transmissions, parity;
  bool acceptUnproven = false;
  bool rdp = false;
};

// A problem with the command: `usage` when it is one of the command line
// itself (the usage text helps; exit status 2), else of what it names (a
// connection file that is missing or bad; exit status 1).
struct CommandProblem {
  std::string message;
  bool usage = true;
};

std::optional<CommandProblem> parseClientArgs(const std::vector<std::string>& args, ClientCommand& out);

struct ClientSetup {
  ClientOptions opts;
  std::string serverText;  // HOST:PORT as messages show it
  std::string listenHost;
  uint16_t listenPort = 0;
  std::string listenText;
  bool rdp = false;
};

// Reads the connection file (when one is named), fills the options and the
// listen address. `envKey` is VELORIFT_KEY's value.
std::optional<CommandProblem> resolveClientSetup(const ClientCommand& cmd, const std::optional<std::string>& envKey,
                                                 ClientSetup& out);


// The connection files (by extension) beside the executable and in the
// current folder, as paths; the folder is looked at once when both are one.
std::vector<std::string> connectionFilesNearby();

// The Remote Desktop client --rdp starts: VELORIFT_RDP_CLIENT (`envProgram`;
// a path, or a name looked up on PATH) when set, else the platform's own
// (mstsc.exe, xfreerdp) from PATH. The error says what to do instead.
std::optional<std::string> findRdpProgram(const std::optional<std::string>& envProgram, std::string& err);

}  // namespace velorift::client
