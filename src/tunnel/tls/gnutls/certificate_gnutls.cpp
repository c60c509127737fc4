// generateTLSCertificate and the fingerprint helper on GnuTLS.
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tunnel/certificate.h"

namespace velorift {

namespace {

std::string gnutlsText(int rc) { return gnutls_strerror(rc); }

// DER INTEGERs are signed and minimal: drop leading zero bytes, then put one
// back when the top bit is set, so every value in [0, 2^128) encodes as itself.
std::vector<unsigned char> serialBytes(const unsigned char* raw, size_t len) {
  // Needs at least one byte. The scan stops before the last one, so an all-zero input still gives
  // a single 00. For example, 00 00 8F 12 becomes 00 8F 12, and 00 7F becomes 7F.
  size_t i = 0;
  while (i + 1 < len && raw[i] == 0) ++i;
  std::vector<unsigned char> out;
  if (raw[i] & 0x80) out.push_back(0);
  out.insert(out.end(), raw + i, raw + len);
  return out;
}

// Owns both handles, so every early return in generateTLSCertificate releases them. A handle that
// was never initialised stays null and is skipped.
struct CertParts {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  ~CertParts() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

}  // namespace

namespace {

// The DER SubjectPublicKeyInfo of a certificate's key.
bool publicKeyDer(gnutls_x509_crt_t crt, std::string& out) {
  // The import and the export share one clean-up: der.data is still null if the import failed, and
  // gnutls_free accepts null.
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) < 0) return false;
  gnutls_datum_t der{};
  const bool ok = gnutls_pubkey_import_x509(pub, crt, 0) >= 0 && gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &der) >= 0;
  if (ok) out.assign(reinterpret_cast<const char*>(der.data), der.size);
  gnutls_free(der.data);
  gnutls_pubkey_deinit(pub);
  return ok;
}

}  // namespace

// The key pair comes first because the serial number is derived from the public key. The signature
// comes last because it covers every field set before it. On any error the returned certificate is
// empty and the text names the stage that failed.
std::pair<TlsCertificate, Error> generateTLSCertificate(const ProofKey& proof) {
  CertParts p;
  int rc = gnutls_x509_privkey_init(&p.key);
  if (rc >= 0) {
    rc = gnutls_x509_privkey_generate2(p.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0,
                                       nullptr, 0);
  }
  if (rc < 0) return {{}, "key generation: " + gnutlsText(rc)};

  const auto now = std::chrono::system_clock::now();
  // Starting an hour in the past lets a peer whose clock runs slightly behind accept the
  // certificate. The 87600 hours (3650 days) count from that earlier moment.
  const auto notBefore = now - std::chrono::hours(1);
  const auto notAfter = notBefore + std::chrono::hours(87600);

  // Keeps the first error only. The argument is evaluated before check runs, so later setters are
  // still called after a failure, but their results are dropped.
  auto check = [&](int r) {
    if (rc >= 0) rc = r;
  };
  rc = gnutls_x509_crt_init(&p.crt);
  check(gnutls_x509_crt_set_version(p.crt, 3));
  check(gnutls_x509_crt_set_key(p.crt, p.key));
  std::string spki;
  // Tried only while rc is good, so an earlier failure keeps its own text and is reported after
  // the signing step.
  if (rc >= 0 && !publicKeyDer(p.crt, spki)) return {{}, "serial number: the public key cannot be encoded"};
  // judgeServerCertificate reads the serial and the public key back out of the certificate and
  // tests them against the proof key, so the tag has to be made from the key that this certificate
  // carries.
  const SerialTag tag = serialTagFor(proof, spki);
  const std::vector<unsigned char> serial = serialBytes(tag.data(), tag.size());
  check(gnutls_x509_crt_set_serial(p.crt, serial.data(), serial.size()));
  check(gnutls_x509_crt_set_dn_by_oid(p.crt, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, kCertOrganization,
                                      std::strlen(kCertOrganization)));
  check(gnutls_x509_crt_set_dn_by_oid(p.crt, GNUTLS_OID_X520_COMMON_NAME, 0, kCertCommonName,
                                      std::strlen(kCertCommonName)));
  check(gnutls_x509_crt_set_activation_time(p.crt, std::chrono::system_clock::to_time_t(notBefore)));
  check(gnutls_x509_crt_set_expiration_time(p.crt, std::chrono::system_clock::to_time_t(notAfter)));
  check(gnutls_x509_crt_set_key_usage(p.crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT));
  check(gnutls_x509_crt_set_key_purpose_oid(p.crt, GNUTLS_KP_TLS_WWW_SERVER, 0));
  // Marks the certificate as not a CA; the -1 leaves out a path length.
  check(gnutls_x509_crt_set_basic_constraints(p.crt, 0, -1));
  // Self-signed: the certificate is its own issuer.
  check(gnutls_x509_crt_sign2(p.crt, p.crt, p.key, GNUTLS_DIG_SHA256, 0));
  if (rc < 0) return {{}, "certificate: " + gnutlsText(rc)};

  TlsCertificate out;
  gnutls_datum_t certDer{};
  rc = gnutls_x509_crt_export2(p.crt, GNUTLS_X509_FMT_DER, &certDer);
  if (rc < 0) return {{}, "certificate export: " + gnutlsText(rc)};
  out.certDer.assign(reinterpret_cast<const char*>(certDer.data), certDer.size);
  gnutls_free(certDer.data);
  gnutls_datum_t keyDer{};
  rc = gnutls_x509_privkey_export2_pkcs8(p.key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &keyDer);
  if (rc < 0) return {{}, "key export: " + gnutlsText(rc)};
  out.keyDer.assign(reinterpret_cast<const char*>(keyDer.data), keyDer.size);
  // Wipes this copy of the unencrypted private key before the memory goes back to the heap.
  gnutls_memset(keyDer.data, 0, keyDer.size);
  gnutls_free(keyDer.data);
  return {std::move(out), std::nullopt};
}

std::string certificateFingerprintSha256(const std::string& der) {
  unsigned char digest[32];
  // A failed hash gives an empty string rather than an error.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest) < 0) return {};
  return formatFingerprint(digest);
}

}  // namespace velorift
