#pragma once
// The server proves it knows the access key before a client sends it: the
// serial number of every run's certificate is a tag over the certificate's
// public key, keyed by a slow derivation of the access key. Any QUIC client
// still sees an ordinary self-signed certificate with a random-looking serial;
// ours recomputes the tag and sends nothing to a server whose serial differs.
//
// The certificate is shown to anyone who connects, so the derivation is slow on
// purpose: each offline guess of the key costs one full derivation.
#include <array>
#include <cstdint>
#include <string>

namespace velorift {

// PBKDF2-HMAC-SHA256 parameters. Never change one without a new label: old
// clients and servers would stop recognising each other.
inline constexpr unsigned kProofIterations = 2'000'000;
inline constexpr const char* kProofSalt = "velorift-rdp access-key proof v1";
// Domain label of the tag, so the derived key serves this one purpose.
inline constexpr const char* kProofSerialLabel = "velorift-rdp certificate serial v1";

inline constexpr size_t kSerialTagSize = 16;  // the certificate's 128-bit serial

using ProofKey = std::array<uint8_t, 32>;
using SerialTag = std::array<uint8_t, kSerialTagSize>;

// The slow derivation. Remembered per access key for the life of the process:
// the server derives once (not at every Start), the client once.
ProofKey deriveProofKey(const std::string& accessKey);

// The serial a proving certificate carries for this public key (the DER
// SubjectPublicKeyInfo).
SerialTag serialTagFor(const ProofKey& proof, const std::string& publicKeyDer);

// Whether a certificate's serial (the DER INTEGER's content bytes) is the tag
// of its public key. Leading zero bytes are not significant in an INTEGER.
bool serialProvesKey(const ProofKey& proof, const std::string& serial, const std::string& publicKeyDer);

}  // namespace velorift
