#pragma once
// The certificate of one run: self-signed, ECDSA P-256, made in memory at
// every Start and never stored.
#include <string>
#include <utility>

#include "common/error.h"

namespace velorift {

struct TlsCertificate {
  std::string certDer;  // the chain: exactly one DER certificate
  std::string keyDer;   // its private key, PKCS#8 DER
};

// Fixed names of every run's certificate.
inline constexpr const char* kCertOrganization = "Velorift-RDP-Node";
inline constexpr const char* kCertCommonName = "velorift-rdp-node.local";

std::pair<TlsCertificate, Error> generateTLSCertificate();

// SHA-256 of a DER certificate as upper-case hex pairs joined by ':'.
std::string certificateFingerprintSha256(const std::string& der);

// The form above for a digest the TLS backend computed.
std::string formatFingerprint(const unsigned char (&digest)[32]);

// Compares a fingerprint with what an operator typed: hex digits, in either
// case, with or without ':' separators.
bool fingerprintMatches(const std::string& fingerprint, const std::string& typed);

}  // namespace velorift
