/*
 * Turns the argument list into a ClientCommand, and that into a ClientSetup ready for connecting
 * and listening. Parsing checks the shape of the command line and keeps option values as text;
 * resolving reads the connection file, picks the key and checks the values. Both fill a local
 * object and assign `out` just before succeeding, so a returned CommandProblem leaves the caller's
 * object untouched. Two further helpers search folders for connection files and PATH for a Remote
 * Desktop program.
 */
#include "client/command_line.h"

#include "platform/folder.h"
#include "platform/process.h"
#include "platform/system.h"
#include "settings/connection_file.h"

namespace velorift::client {

namespace {

CommandProblem usageProblem(const std::string& message) { return CommandProblem{message, true}; }

// Puts back the brackets that parseHostPort strips: host "::1" with port 443 gives "[::1]:443", a
// host without a colon stays bare.
std::string hostPortText(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::optional<CommandProblem> parseClientArgs(const std::vector<std::string>& args, ClientCommand& out) {
  ClientCommand cmd;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like, so "--key --rdp" makes "--rdp" the key.
    // Advancing the captured `i` keeps the loop from reading the value again as an option or file
    // name.
    auto value = [&](auto& field) {
      if (i + 1 >= args.size()) return false;
      field = args[++i];
      return true;
    };
    bool ok = true;
    // Ends parsing at once: "--help --bogus" succeeds, while "--bogus --help" reports --bogus.
    if (a == "-h" || a == "--help") {
      cmd.help = true;
      break;
    }
    if (a == "--version") {
      cmd.version = true;
      break;
    }
    if (a == "--accept-unproven-server") cmd.acceptUnproven = true;
    else if (a == "--rdp") cmd.rdp = true;
    else if (a == "--server") ok = value(cmd.server);
    else if (a == "--key") ok = value(cmd.key);
    else if (a == "--listen") ok = value(cmd.listen);
    else if (a == "--pin-sha256") ok = value(cmd.pin);
    else if (a == "--cc") ok = value(cmd.cc);
    else if (a == "--outage-probe-ms") ok = value(cmd.outageProbe);
    else if (a == "--redundancy-ms") ok = value(cmd.redundancy);
    else if (a == "--transmissions") ok = value(cmd.transmissions);
    else if (a == "--parity") ok = value(cmd.parity);
    else if (!a.empty() && a[0] == '-') return usageProblem("unknown argument " + a);
    else if (!cmd.connectionFile.empty()) return usageProblem("one connection file at most, got a second: " + a);
    else if (a.empty()) return usageProblem("an empty argument is no connection file");
    else cmd.connectionFile = a;
    if (!ok) return usageProblem("missing value for " + a);
  }
  out = std::move(cmd);
  return std::nullopt;
}

std::optional<CommandProblem> resolveClientSetup(const ClientCommand& cmd, const std::optional<std::string>& envKey,
                                                 ClientSetup& out) {
  ClientSetup s;
  std::string err;
  // The first source present wins, even if empty: an empty --key still hides the file's key and
  // envKey, and ends in the "no access key" error.
  std::optional<std::string> key = cmd.key;
  if (!cmd.connectionFile.empty()) {
    // Tested before the file is read, so the conflict is reported even when the file is missing or
    // bad.
    if (cmd.server) return usageProblem("give either a connection file or --server, not both");
    ConnectionFile file;
    if (Error e = readConnectionFile(cmd.connectionFile, file)) {
      return CommandProblem{"connection file " + *e, false};
    }
    s.opts.host = file.host;
    s.opts.port = file.port;
    if (!key) key = file.key;
  } else if (cmd.server) {
    if (!parseHostPort(*cmd.server, s.opts.host, s.opts.port, err)) return usageProblem("--server: " + err);
  } else {
    return usageProblem("name a connection file (or give --server HOST:PORT)");
  }
  if (!key) key = envKey;
  if (!key || key->empty()) return usageProblem("no access key: set VELORIFT_KEY (or use a connection file)");
  s.opts.key = *key;
  s.serverText = hostPortText(s.opts.host, s.opts.port);

  // Empty text means the option was not given and leaves the engine setting alone; the checks
  // below follow the same rule.
  if (!cmd.cc.empty() && !parseCongestionControl(cmd.cc, s.opts.engine.ccAlgo)) {
    return usageProblem("--cc takes reno, cubic, bbr or bbr2");
  }
  if (!cmd.outageProbe.empty() && !parseOutageProbe(cmd.outageProbe, s.opts.engine)) {
    return usageProblem("--outage-probe-ms takes 0 (QUIC's own back-off) to 10000");
  }
  if (!cmd.redundancy.empty() && !parseRedundancy(cmd.redundancy, s.opts.engine)) {
    return usageProblem("--redundancy-ms takes 0 (small writes sent once) to 100");
  }
  if (!cmd.transmissions.empty() && !parseTransmissions(cmd.transmissions, s.opts.engine)) {
    return usageProblem("--transmissions takes auto (as the measured loss asks) or 1 to 4");
  }
  if (!cmd.parity.empty() && !parseParity(cmd.parity, s.opts.engine)) {
    return usageProblem("--parity takes on or off");
  }
  s.opts.pinSha256 = cmd.pin;
  s.opts.acceptUnproven = cmd.acceptUnproven;

  s.rdp = cmd.rdp;
  s.listenText = cmd.listen.value_or(cmd.rdp ? kRdpListen : kDefaultListen);
  // The final `true` admits port 0, which --server refuses; kRdpListen depends on it.
  if (!parseHostPort(s.listenText, s.listenHost, s.listenPort, err, true)) return usageProblem("--listen: " + err);
  out = std::move(s);
  return std::nullopt;
}


std::vector<std::string> connectionFilesNearby() {
  std::vector<std::string> folders;
  if (auto exe = platform::executableFolder()) folders.push_back(*exe);
  if (auto cwd = platform::currentFolder()) {
    // At most one folder is held here, so comparing with folders[0] is enough. Listing a shared
    // folder twice would double its files, and runWithoutArguments proceeds on exactly one.
    if (folders.empty() || !platform::sameFolder(folders[0], *cwd)) folders.push_back(*cwd);
  }
  std::vector<std::string> found;
  for (const auto& folder : folders) {
    // A folder that cannot be listed counts as empty.
    for (const auto& name : platform::listFiles(folder).value_or(std::vector<std::string>{})) {
      if (hasConnectionFileExtension(name)) found.push_back(platform::joinPath(folder, name));
    }
  }
  return found;
}

// Sets `err` just when it returns nothing. A configured name missing from PATH is an error, with
// no fall back to the platform's client.
std::optional<std::string> findRdpProgram(const std::optional<std::string>& envProgram, std::string& err) {
  if (envProgram && !envProgram->empty()) {
    // A name without a folder is looked up like the default; a path is taken as it is.
    if (envProgram->find_first_of("/\\") != std::string::npos) return *envProgram;
    if (auto found = platform::findOnPath(*envProgram)) return found;
    err = "VELORIFT_RDP_CLIENT names " + *envProgram + ", which is not on PATH";
    return std::nullopt;
  }
  const std::string name = platform::remoteDesktopClientName();
  if (auto found = platform::findOnPath(name)) return found;
  err = "cannot find the Remote Desktop client " + name +
        " on PATH: install it, name another one in VELORIFT_RDP_CLIENT, or leave out --rdp and point "
        "your Remote Desktop client at the listen address";
  return std::nullopt;
}

}  // namespace velorift::client
