/*
 * Decides whether a client may go on with a server, from the server's DER certificate and the
 * client's ServerTrust rule, and stops at the first failed check with its reason in the verdict.
 */
#include "tunnel/tls/server_trust.h"

#include "tunnel/certificate.h"

namespace velorift::tls {

TrustVerdict judgeServerCertificate(const std::string& certDer, const ServerTrust& trust) {
  TrustVerdict v;
  if (certDer.empty()) {
    v.failure = "the server presented no certificate";
    return v;
  }
  if (!trust.pinSha256.empty()) {
    const std::string fp = certificateFingerprintSha256(certDer);
    if (!fingerprintMatches(fp, trust.pinSha256)) {
      v.failure = "server certificate fingerprint " + fp + " does not match --pin-sha256";
      return v;
    }
  }
  if (trust.proof) {
    std::string serial, publicKey;
    v.proven = readCertificateProofParts(certDer, serial, publicKey) &&
               serialProvesKey(*trust.proof, serial, publicKey);
  }
  // Without a proof key, proven stays false, so even a server whose pin matched is refused unless
  // acceptUnproven is set.
  if (!v.proven && !trust.acceptUnproven) {
    v.failure = kNotProvenText;
    return v;
  }
  v.accept = true;
  return v;
}

}  // namespace velorift::tls
