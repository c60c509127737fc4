#pragma once
// The settings record, its JSON file beside the executable, and the shared
// instance the running program uses.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

namespace velorift {

// The tunnel's UDP port when none is set, and the range every port must lie in.
inline constexpr int64_t kDefaultTunnelPort = 443;
constexpr bool isPortNumber(int64_t port) { return port >= 1 && port <= 65535; }

struct Config {
  std::string AuthKey;   // access key every client stream must present
  std::string ServerIP;  // public IPv4 address shown to the operator, may be empty
  int64_t TunnelPort = kDefaultTunnelPort;
  int64_t TargetPort = 0;
  bool AutoStart = false;

  bool operator==(const Config&) const = default;
};

// Probes the host, lays the file over the defaults, repairs, saves, returns.
Config LoadConfig();
// Writes the whole record to the first of the settings file's places that
// takes it (beside the executable, or the user's folder); saves are
// serialised process-wide. The error names every place tried and why it
// failed (never the key).
Error SaveConfig(const Config& cfg);
// The file the settings live in now: where they were last saved, else the
// first place in order.
std::string getConfigFilePath();
// Receives the activity-log line for a save that reached no place, once per
// run of failures; a failure from before the reporter is set is handed over
// when it is set.
void SetSaveFailureReporter(std::function<void(const std::string&)> reporter);
std::string generateRandomNodeKey();

// Decodes a settings file's text over `cfg` (member names matched regardless
// of case, exact match preferred; null/absent/wrongly typed members keep their
// field). Returns false, changing nothing, when the text is not a JSON object.
bool decodeConfigJson(const std::string& text, Config& cfg);
// Fills what a loaded record lacks: a stale or empty address, ports below 1,
// an empty key (a fresh one). After it the record is complete.
void repairConfig(Config& cfg, const std::string& detectedIP, int64_t detectedPort);
// The byte-exact file form (two-space indent, LF, <>& escaped, no final LF).
std::string encodeConfigJson(const Config& cfg);

// The record shared by the running program (gCfg). Fields are never read
// half-written: every access copies under a small store lock, and Save()
// writes a consistent snapshot, serialised with every other save.
class SharedConfig {
 public:
  SharedConfig() = default;
  explicit SharedConfig(const Config& c) : cfg_(c) {}

  Config Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cfg_;
  }
  void Set(const Config& c) {
    std::lock_guard<std::mutex> lock(mu_);
    cfg_ = c;
  }
  // Changes fields in place under the store lock; `fn` must not block.
  void Update(const std::function<void(Config&)>& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    fn(cfg_);
  }
  // Saves the current record to the settings file.
  Error Save() const;

 private:
  mutable std::mutex mu_;
  Config cfg_;
};

}  // namespace velorift
