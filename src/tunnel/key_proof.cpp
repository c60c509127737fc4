#include "tunnel/key_proof.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "tunnel/tls/tls_backend.h"

namespace velorift {

namespace {

std::mutex memoMu;
std::map<std::string, ProofKey> memo;  // a handful of keys per process at most

}  // namespace

ProofKey deriveProofKey(const std::string& accessKey) {
  {
    std::lock_guard<std::mutex> lock(memoMu);
    auto it = memo.find(accessKey);
    if (it != memo.end()) return it->second;
  }
  ProofKey out{};
  // Outside the lock: a second key waits for nobody.
  if (!tls::pbkdf2HmacSha256(accessKey, kProofSalt, kProofIterations, out.data(), out.size())) {
    std::abort();  // the hash functions of the TLS library are gone; nothing safe is left to do
  }
  std::lock_guard<std::mutex> lock(memoMu);
  if (memo.size() >= 16) memo.clear();  // tests try many keys; a process of ours has one
  memo.emplace(accessKey, out);
  return out;
}

SerialTag serialTagFor(const ProofKey& proof, const std::string& publicKeyDer) {
  std::string message = kProofSerialLabel;
  message.push_back('\0');
  message += publicKeyDer;
  uint8_t mac[32];
  tls::hmacSha256(proof.data(), proof.size(), message, mac);
  SerialTag tag;
  std::memcpy(tag.data(), mac, tag.size());
  return tag;
}

bool serialProvesKey(const ProofKey& proof, const std::string& serial, const std::string& publicKeyDer) {
  if (publicKeyDer.empty()) return false;
  size_t start = 0;
  while (start < serial.size() && serial[start] == 0) ++start;
  const size_t len = serial.size() - start;
  if (len > kSerialTagSize) return false;
  SerialTag got{};
  std::memcpy(got.data() + (kSerialTagSize - len), serial.data() + start, len);
  const SerialTag want = serialTagFor(proof, publicKeyDer);
  // Compared in full whatever differs first: the tag is the secret's witness.
  uint8_t diff = 0;
  for (size_t i = 0; i < kSerialTagSize; ++i) diff |= static_cast<uint8_t>(got[i] ^ want[i]);
  return diff == 0;
}

}  // namespace velorift
