// generateTLSCertificate and the fingerprint helper on wolfSSL's certgen.
#include "tunnel/tls/wolfssl/wolfssl_headers.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tunnel/certificate.h"

namespace velorift {

namespace {

// Makes a new P-256 key and a self-signed X.509 v3 certificate for it, and returns both as DER,
// the private key in PKCS#8 form. The key has to exist first, because the serial number is
// computed from its public half together with the caller's proof. The certificate fields are
// filled next, then encoded and signed in one buffer. A failing step returns an empty certificate
// and an error text. The fingerprint function stands apart: it hashes whatever DER it is given
// with SHA-256.
std::string wolfText(int rc) { return wc_GetErrorString(rc); }

// An X.509 time as wolfSSL wants it in Cert::beforeDate/afterDate: tag,
// length, then UTCTime up to 2049 and GeneralizedTime from 2050 (RFC 5280).
std::vector<unsigned char> encodeTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // Rounding down, not towards zero, keeps the time of day non-negative even before 1970.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  const int y = static_cast<int>(ymd.year());
  char buf[20];
  std::vector<unsigned char> out;
  int n;
  // For example, 2031-03-05 07:08:09 becomes "310305070809Z", 13 characters, while 2050 needs the
  // four-digit year and 15.
  if (y >= 1950 && y < 2050) {
    n = std::snprintf(buf, sizeof(buf), "%02d%02u%02u%02d%02d%02dZ", y % 100, static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                      static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    out.push_back(ASN_UTC_TIME);
  } else {
    n = std::snprintf(buf, sizeof(buf), "%04d%02u%02u%02d%02d%02dZ", y, static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                      static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    out.push_back(ASN_GENERALIZED_TIME);
  }
  // With n at 13 or 15, below 128, a single byte is a complete DER length.
  out.push_back(static_cast<unsigned char>(n));
  out.insert(out.end(), buf, buf + n);
  return out;
}

// Frees the generator and key on every return path. Each flag is set only after its init
// succeeded, so an early return never frees an uninitialised object.
struct CertParts {
  WC_RNG rng{};
  bool rngOk = false;
  ecc_key key{};
  bool keyOk = false;
  ~CertParts() {
    if (keyOk) wc_ecc_free(&key);
    if (rngOk) wc_FreeRng(&rng);
  }
};

// The DER SubjectPublicKeyInfo of a key, as the certificate carries it.
bool publicKeyDer(ecc_key& key, std::string& out) {
  unsigned char buf[256];
  // The final 1 asks for the algorithm header too; without it only the bare curve point would be
  // written.
  const int n = wc_EccPublicKeyToDer(&key, buf, sizeof(buf), 1);
  if (n <= 0) return false;
  out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  return true;
}

}  // namespace

std::pair<TlsCertificate, Error> generateTLSCertificate(const ProofKey& proof) {
  tls::ensureWolfsslInit();
  CertParts p;
  int rc = wc_InitRng(&p.rng);
  if (rc != 0) return {{}, "random generator: " + wolfText(rc)};
  p.rngOk = true;
  rc = wc_ecc_init(&p.key);
  if (rc != 0) return {{}, "key generation: " + wolfText(rc)};
  p.keyOk = true;
  rc = wc_ecc_make_key_ex(&p.rng, 32, &p.key, ECC_SECP256R1);
  if (rc != 0) return {{}, "key generation: " + wolfText(rc)};

  Cert cert;
  rc = wc_InitCert(&cert);
  if (rc != 0) return {{}, "certificate: " + wolfText(rc)};
  cert.version = 2;  // v3
  cert.sigType = CTC_SHA256wECDSA;
  cert.selfSigned = 1;  // the certificate is its own issuer
  cert.isCA = 0;
  cert.basicConstSet = 1;  // basicConstraints present, CA:false, no path length

  // The serial proves the access key. wolfSSL drops leading zero bytes and
  // adds one back when the top bit is set, so the serial stays a minimal
  // non-negative INTEGER.
  std::string spki;
  if (!publicKeyDer(p.key, spki)) return {{}, "serial number: the public key cannot be encoded"};
  const SerialTag tag = serialTagFor(proof, spki);
  std::memcpy(cert.serial, tag.data(), tag.size());
  // A size of zero would make wolfSSL draw a random serial instead.
  cert.serialSz = static_cast<int>(tag.size());

  // wc_InitCert zeroed the struct, so copying at most size - 1 bytes leaves the names terminated.
  std::strncpy(cert.subject.org, kCertOrganization, CTC_NAME_SIZE - 1);
  std::strncpy(cert.subject.commonName, kCertCommonName, CTC_NAME_SIZE - 1);

  const auto now = std::chrono::system_clock::now();
  // Starting an hour back tolerates a peer whose clock runs slow. The 87600 hours (3650 days)
  // count from this earlier start.
  const auto notBefore = now - std::chrono::hours(1);
  const auto notAfter = notBefore + std::chrono::hours(87600);
  const auto nb = encodeTime(notBefore), na = encodeTime(notAfter);
  std::memcpy(cert.beforeDate, nb.data(), nb.size());
  cert.beforeDateSz = static_cast<int>(nb.size());
  std::memcpy(cert.afterDate, na.data(), na.size());
  cert.afterDateSz = static_cast<int>(na.size());

  rc = wc_SetKeyUsage(&cert, "digitalSignature,keyEncipherment");
  if (rc == 0) rc = wc_SetExtKeyUsage(&cert, "serverAuth");
  if (rc != 0) return {{}, "certificate: " + wolfText(rc)};

  std::vector<unsigned char> der(4096);
  rc = wc_MakeCert_ex(&cert, der.data(), static_cast<word32>(der.size()), ECC_TYPE, &p.key, &p.rng);
  if (rc >= 0) {
    // Signs in place: the body at the start of der is replaced by the whole certificate, and rc
    // becomes its total length.
    rc = wc_SignCert_ex(cert.bodySz, cert.sigType, der.data(), static_cast<word32>(der.size()), ECC_TYPE, &p.key,
                        &p.rng);
  }
  if (rc < 0) return {{}, "certificate: " + wolfText(rc)};

  TlsCertificate out;
  out.certDer.assign(reinterpret_cast<const char*>(der.data()), static_cast<size_t>(rc));

  word32 keyLen = 0;
  // A null output only asks for the size, so LENGTH_ONLY_E is the success code here.
  rc = wc_EccKeyToPKCS8(&p.key, nullptr, &keyLen);
  if (rc != LENGTH_ONLY_E) return {{}, "key export: " + wolfText(rc)};
  std::vector<unsigned char> key(keyLen);
  rc = wc_EccKeyToPKCS8(&p.key, key.data(), &keyLen);
  if (rc < 0) return {{}, "key export: " + wolfText(rc)};
  out.keyDer.assign(reinterpret_cast<const char*>(key.data()), keyLen);
  std::memset(key.data(), 0, key.size());
  return {std::move(out), std::nullopt};
}

std::string certificateFingerprintSha256(const std::string& der) {
  unsigned char digest[32];
  // A failed hash gives an empty string, the only error signal the caller gets.
  if (wc_Sha256Hash(reinterpret_cast<const unsigned char*>(der.data()), static_cast<word32>(der.size()), digest) != 0) {
    return {};
  }
  return formatFingerprint(digest);
}

}  // namespace velorift
