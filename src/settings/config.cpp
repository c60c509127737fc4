#include "settings/config.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

#include "app_files/app_files.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "settings/host_detection.h"

namespace velorift {

namespace {


// Every save rewrites the one file, so saves never overlap.
std::mutex& saveMutex() {
  static std::mutex mu;
  return mu;
}

// Where the settings live now, and how a failed save is told. Guarded by
// its own lock: getConfigFilePath() is called while a save may run.
struct StoreState {
  std::mutex mu;
  std::string path;  // the file last read or saved; empty before either
  bool failing = false;        // the last save reached no place
  std::optional<std::string> unreported;  // a failure no reporter has seen yet
  std::function<void(const std::string&)> reporter;
};
StoreState& store() {
  static StoreState s;
  return s;
}

// Tells the operator once per run of failures (not at every save) that the
// record, key included, lives in memory only, and where it was tried.
void noteSaveOutcome(const Error& err) {
  std::function<void(const std::string&)> reporter;
  std::string line;
  {
    StoreState& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    bool wasFailing = s.failing;
    s.failing = err.has_value();
    if (!err) s.unreported.reset();  // saved after all: nothing left to tell
    if (!err || wasFailing) return;
    line = "[X] 设置无法保存，访问密钥仅在本次运行的内存中有效: " + *err;
    if (!s.reporter) {
      s.unreported = line;
      return;
    }
    reporter = s.reporter;
  }
  reporter(line);
}

// Saves to the first place that takes the file. The caller holds saveMutex().
Error writeConfigFile(const Config& cfg) {
  std::string text = encodeConfigJson(cfg);
  std::string tried;
  for (const FilePlace& place : settingsFilePlaces(currentAppFolders())) {
    if (place.userFolder) platform::createDirectories(place.dir);  // a failure shows in the write
    // The file holds the access key.
    Error err = platform::writeOwnerOnlyFile(place.path, text);
    if (!err) {
      StoreState& s = store();
      std::lock_guard<std::mutex> lock(s.mu);
      s.path = place.path;
      return std::nullopt;
    }
    if (!tried.empty()) tried += "; ";
    tried += *err;
  }
  return "tried " + tried;
}

Error saveAndNote(const Config& cfg) {
  Error err = writeConfigFile(cfg);
  noteSaveOutcome(err);
  return err;
}

std::string hexLower(uint64_t v, int minDigits) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  while (v != 0 || static_cast<int>(out.size()) < minDigits) {
    out.insert(out.begin(), digits[v & 0xF]);
    v >>= 4;
  }
  return out;
}

}  // namespace

std::string getConfigFilePath() {
  {
    StoreState& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.path.empty()) return s.path;
  }
  return settingsFilePlaces(currentAppFolders()).front().path;
}

void SetSaveFailureReporter(std::function<void(const std::string&)> reporter) {
  std::optional<std::string> pending;
  {
    StoreState& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    s.reporter = reporter;
    if (s.reporter) pending.swap(s.unreported);
  }
  if (pending) reporter(*pending);
}

std::string generateRandomNodeKey() {
  unsigned char bytes[8];
  if (platform::secureRandom(bytes, sizeof bytes)) {
    static const char digits[] = "0123456789abcdef";
    std::string key = "node_";
    for (unsigned char b : bytes) {
      key += digits[b >> 4];
      key += digits[b & 0xF];
    }
    return key;
  }
  // Without a random source the key still has to differ between machines.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "node_" + hexLower(static_cast<uint64_t>(ns), 1);
}

Error SaveConfig(const Config& cfg) {
  std::lock_guard<std::mutex> lock(saveMutex());
  return saveAndNote(cfg);
}

Error SharedConfig::Save() const {
  // Save lock first, then the snapshot: two saves cannot write their
  // snapshots in the opposite order of taking them.
  std::lock_guard<std::mutex> lock(saveMutex());
  return saveAndNote(Get());
}

void repairConfig(Config& cfg, const std::string& detectedIP, int64_t detectedPort) {
  if (cfg.ServerIP.empty() || cfg.ServerIP.rfind("172.19.128.", 0) == 0) cfg.ServerIP = detectedIP;
  if (cfg.TunnelPort < 1) cfg.TunnelPort = kDefaultTunnelPort;
  if (cfg.TargetPort < 1) cfg.TargetPort = detectedPort;
  if (cfg.AuthKey.empty()) cfg.AuthKey = generateRandomNodeKey();
}

Config LoadConfig() {
  int detectedPort = DetectLocalRDPPort();
  std::string detectedIP = DetectPublicIP();

  Config cfg;
  cfg.AuthKey.clear();
  cfg.ServerIP = detectedIP;
  cfg.TunnelPort = kDefaultTunnelPort;
  cfg.TargetPort = detectedPort;
  cfg.AutoStart = false;

  // The first place that holds a file has the newest saves; a file that
  // cannot be written (beside an executable in a read-only folder) is still
  // read, so its key is kept.
  std::optional<std::string> text;
  std::string path;
  for (const FilePlace& place : settingsFilePlaces(currentAppFolders())) {
    text = platform::readFile(place.path);
    if (text) {
      path = place.path;
      StoreState& s = store();
      std::lock_guard<std::mutex> lock(s.mu);
      s.path = path;
      break;
    }
  }
  if (text && !decodeConfigJson(*text, cfg) && !text->empty()) {
    // The closing save replaces a file that did not decode, typically a hand
    // edit with a typo; keep its text so the edit is not lost.
    (void)platform::writeOwnerOnlyFile(path + ".bad", *text);
  }

  repairConfig(cfg, detectedIP, detectedPort);
  (void)SaveConfig(cfg);
  return cfg;
}

}  // namespace velorift
