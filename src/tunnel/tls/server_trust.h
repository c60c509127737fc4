#pragma once
// What a client requires of a server's certificate before anything secret
// leaves: the proof that the server knows the access key (key_proof.h) and,
// when the operator gave one, a pinned fingerprint. One home for the rule,
// called from each TLS backend's certificate check.
#include <optional>
#include <string>

#include "tunnel/key_proof.h"

namespace velorift::tls {

struct ServerTrust {
  std::string pinSha256;           // empty: no pin
  std::optional<ProofKey> proof;   // the access key's proof key; unset: nothing to prove against
  bool acceptUnproven = false;     // older servers: go on without the proof (the client warns)
};

struct TrustVerdict {
  bool accept = false;
  bool proven = false;   // the serial proved the key
  std::string failure;   // why the handshake is refused (accept == false)
};

inline constexpr const char* kNotProvenText =
    "the server did not prove that it knows the access key, so the key was not sent: either the key is wrong "
    "or someone between you and the server is answering in its place";

TrustVerdict judgeServerCertificate(const std::string& certDer, const ServerTrust& trust);

}  // namespace velorift::tls
