#include "settings/config.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/system.h"
#include "settings/host_detection.h"

namespace velorift {

namespace {

constexpr const char* kConfigFileName = "server_config.json";

// Every save rewrites the one file, so saves never overlap.
std::mutex& saveMutex() {
  static std::mutex mu;
  return mu;
}

Error writeConfigFile(const Config& cfg) {
  std::string text = encodeConfigJson(cfg);
  // The file holds the access key.
  return platform::writeOwnerOnlyFile(getConfigFilePath(), text);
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
  auto p = platform::pathBesideExecutable(kConfigFileName);
  return p ? *p : std::string(kConfigFileName);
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
  return writeConfigFile(cfg);
}

Error SharedConfig::Save() const {
  // Save lock first, then the snapshot: two saves cannot write their
  // snapshots in the opposite order of taking them.
  std::lock_guard<std::mutex> lock(saveMutex());
  return writeConfigFile(Get());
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

  const std::string path = getConfigFilePath();
  auto text = platform::readFile(path);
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
