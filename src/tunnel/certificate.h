#pragma once
// The certificate of one run: self-signed, ECDSA P-256, made in memory at
// every Start and never stored. Its serial proves the access key
// (key_proof.h).
#include <string>
#include <utility>

#include "common/error.h"
#include "tunnel/key_proof.h"

namespace velorift {

struct TlsCertificate {
  std::string certDer;  // the chain: exactly one DER certificate
  std::string keyDer;   // its private key, PKCS#8 DER
};

// Fixed names of every run's certificate.
inline constexpr const char* kCertOrganization = "Velorift-RDP-Node";
inline constexpr const char* kCertCommonName = "velorift-rdp-node.local";

// The serial number is serialTagFor(proof, the new public key): uniform in
// [0, 2^128) to anyone without the key.
std::pair<TlsCertificate, Error> generateTLSCertificate(const ProofKey& proof);

// The serial number's content bytes and the DER SubjectPublicKeyInfo of a DER
// certificate; false when it cannot be read.
bool readCertificateProofParts(const std::string& certDer, std::string& serial, std::string& publicKeyDer);

// SHA-256 of a DER certificate as upper-case hex pairs joined by ':'.
std::string certificateFingerprintSha256(const std::string& der);

// The form above for a digest the TLS backend computed.
std::string formatFingerprint(const unsigned char (&digest)[32]);

// Compares a fingerprint with what an operator typed: hex digits, in either
// case, with or without ':' separators.
bool fingerprintMatches(const std::string& fingerprint, const std::string& typed);

}  // namespace velorift
