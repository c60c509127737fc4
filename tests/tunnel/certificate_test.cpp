/*
 * Checks the certificate the tunnel server makes for a run and the proof a client draws from it
 * that the server knows the same access key. An access key is stretched into a proof key, the
 * certificate's serial is a keyed tag of its own public key, and a client recomputes that tag
 * before it accepts the server. GnuTLS serves as the second opinion: it parses the certificates,
 * recomputes the tag and builds a foreign certificate that carries no proof. The tests go from the
 * certificate's fields and fingerprint to the derivation, the serial, the byte reader and finally
 * the client's verdict.
 */
#include "tunnel/certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "tunnel/key_proof.h"
#include "tunnel/tls/server_trust.h"
#include "tunnel/tls/tls_backend.h"

namespace velorift {
namespace {

// deriveProofKey("Kx7-pq2R-m9Tz"), as Python's hashlib.pbkdf2_hmac computes it.
constexpr const char* kExpectedProofKey = "a0ca2afe94baaef945eb2be2188e7174855f7fa7ff5dd151ac7f7c1d5a331cf0";

// Owns one GnuTLS certificate handle decoded from DER. The bytes are needed during the import
// alone, so a temporary string may be passed. Don't copy an instance: the destructor frees the
// handle, and two owners would free it twice.
struct ParsedCert {
  gnutls_x509_crt_t crt = nullptr;
  explicit ParsedCert(const std::string& der) {
    gnutls_x509_crt_init(&crt);
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                     static_cast<unsigned>(der.size())};
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor. After a failed import the handle is still initialised, so the
    // destructor can free it.
    EXPECT_EQ(0, gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER));
  }
  ~ParsedCert() { gnutls_x509_crt_deinit(crt); }
  // Reads one name attribute as text; index picks among repeated attributes of the same OID. Any
  // GnuTLS error gives an empty string, so a missing attribute fails a comparison with a non-empty
  // name.
  std::string dnPart(bool issuer, const char* oid, int index = 0) {
    char buf[256];
    size_t len = sizeof(buf);
    // len goes in as the buffer size and comes back as the text's length.
    int rc = issuer ? gnutls_x509_crt_get_issuer_dn_by_oid(crt, oid, index, 0, buf, &len)
                    : gnutls_x509_crt_get_dn_by_oid(crt, oid, index, 0, buf, &len);
    return rc == 0 ? std::string(buf, len) : std::string();
  }
  // Returns the content bytes of the DER INTEGER as they stand, including a leading zero byte
  // where there is one. Callers that compare values must strip it.
  std::string serial() {
    unsigned char buf[64];
    size_t len = sizeof(buf);
    gnutls_x509_crt_get_serial(crt, buf, &len);
    return std::string(reinterpret_cast<char*>(buf), len);
  }
};

TEST(Certificate, CarriesEveryFieldOfTheRunCertificate) {
  // Taken before the certificate is made, so that its start time can be compared with a clock
  // reading from outside the generator.
  const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto [cert, err] = generateTLSCertificate(deriveProofKey("certificate-test-key"));
  ASSERT_FALSE(err) << *err;
  ParsedCert c(cert.certDer);

  EXPECT_EQ(3, gnutls_x509_crt_get_version(c.crt));
  std::string serial = c.serial();
  ASSERT_FALSE(serial.empty());
  // The tag takes up to 16 bytes, and DER puts a zero byte in front when the top bit is set. A tag
  // that starts with 9c is stored as 00 9c ... in 17 bytes; one that starts with 00 12 loses its
  // zero and takes 15. Hence an upper limit, not an exact size.
  EXPECT_LE(serial.size(), 17u);
  EXPECT_EQ(0, serial[0] & 0x80) << "serial must be non-negative";
  if (serial.size() == 17) {
    EXPECT_EQ(0, serial[0]);
  }

  // Subject: O and CN only; issuer equals subject.
  EXPECT_EQ(kCertOrganization, c.dnPart(false, GNUTLS_OID_X520_ORGANIZATION_NAME));
  EXPECT_EQ(kCertCommonName, c.dnPart(false, GNUTLS_OID_X520_COMMON_NAME));
  EXPECT_TRUE(std::string(kCertCommonName).ends_with(".local"));
  gnutls_datum_t dn{}, idn{};
  // GnuTLS allocates both name strings, so they are copied into std::string and released with
  // gnutls_free.
  ASSERT_EQ(0, gnutls_x509_crt_get_dn3(c.crt, &dn, 0));
  ASSERT_EQ(0, gnutls_x509_crt_get_issuer_dn3(c.crt, &idn, 0));
  std::string subject(reinterpret_cast<char*>(dn.data), dn.size), issuer(reinterpret_cast<char*>(idn.data), idn.size);
  gnutls_free(dn.data);
  gnutls_free(idn.data);
  EXPECT_EQ(subject, issuer);
  EXPECT_EQ(std::string::npos, subject.find("OU=")) << subject;
  // Each attribute is printed as TYPE=value, so two equals signs mean two attributes. This counts
  // correctly as long as neither name contains one itself.
  EXPECT_EQ(2, std::count(subject.begin(), subject.end(), '=')) << subject;

  // Validity: one hour back, exactly 3650 days long.
  time_t nb = gnutls_x509_crt_get_activation_time(c.crt);
  time_t na = gnutls_x509_crt_get_expiration_time(c.crt);
  // The 5 seconds allow for whole-second rounding and for the time the key generation takes.
  EXPECT_NEAR(static_cast<double>(before - 3600), static_cast<double>(nb), 5.0);
  // 87600 hours are 3650 days of 24 hours.
  EXPECT_EQ(87600LL * 3600, static_cast<long long>(na - nb));

  unsigned usage = 0, critical = 0;
  // On success this returns the extension's critical flag, 0 or 1, so the check is for "not
  // negative" rather than for zero.
  ASSERT_GE(gnutls_x509_crt_get_key_usage(c.crt, &usage, &critical), 0);
  EXPECT_EQ(static_cast<unsigned>(GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT), usage);

  char oid[128];
  size_t oidLen = sizeof(oid);
  ASSERT_EQ(0, gnutls_x509_crt_get_key_purpose_oid(c.crt, 0, oid, &oidLen, nullptr));
  EXPECT_STREQ(GNUTLS_KP_TLS_WWW_SERVER, oid);
  // The first call replaced oidLen with the length of the OID it wrote. Without the reset, the
  // second call would be told of a smaller buffer than there is. Asking for index 1 shows that
  // server authentication is the sole purpose listed.
  oidLen = sizeof(oid);
  EXPECT_EQ(GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE, gnutls_x509_crt_get_key_purpose_oid(c.crt, 1, oid, &oidLen, nullptr));

  // Starts as 1, the wrong answer, so that a call which leaves it untouched fails the check below.
  unsigned ca = 1;
  int pathlen = 0;
  // A certificate without the basic constraints extension gives a negative result here, so the
  // extension must be present and say "not a CA".
  ASSERT_GE(gnutls_x509_crt_get_basic_constraints(c.crt, &critical, &ca, &pathlen), 0);
  EXPECT_EQ(0u, ca);
  EXPECT_LT(pathlen, 0) << "no path length";

  char san[256];
  size_t sanLen = sizeof(san);
  EXPECT_EQ(GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE,
            gnutls_x509_crt_get_subject_alt_name(c.crt, 0, san, &sanLen, nullptr));

  EXPECT_EQ(GNUTLS_SIGN_ECDSA_SHA256, gnutls_x509_crt_get_signature_algorithm(c.crt));
  unsigned bits = 0;
  EXPECT_EQ(GNUTLS_PK_ECDSA, gnutls_x509_crt_get_pk_algorithm(c.crt, &bits));
  gnutls_ecc_curve_t curve;
  // The null pointers skip the point's coordinates; just the curve is wanted.
  ASSERT_EQ(0, gnutls_x509_crt_get_pk_ecc_raw(c.crt, &curve, nullptr, nullptr));
  EXPECT_EQ(GNUTLS_ECC_CURVE_SECP256R1, curve);

  // Signed with its own key.
  unsigned verify = 1;
  // The certificate serves as its own one-entry list of issuers. A refused certificate still gives
  // return value 0 with the reason in the status bits, so both must be checked; verify starts
  // non-zero for the same reason as ca above.
  ASSERT_EQ(0, gnutls_x509_crt_verify(c.crt, &c.crt, 1, 0, &verify));
  EXPECT_EQ(0u, verify);

  // The private key belongs to the certificate.
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_datum_t kd{reinterpret_cast<unsigned char*>(cert.keyDer.data()), static_cast<unsigned>(cert.keyDer.size())};
  ASSERT_EQ(0, gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN));
  unsigned char id1[64], id2[64];
  size_t l1 = sizeof(id1), l2 = sizeof(id2);
  // A key id is a hash of the public key, computed here once from the private key and once from
  // the certificate. Equal ids therefore mean that the two form a pair.
  gnutls_x509_privkey_get_key_id(key, 0, id1, &l1);
  gnutls_x509_crt_get_key_id(c.crt, 0, id2, &l2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id1), l1), std::string(reinterpret_cast<char*>(id2), l2));
  gnutls_x509_privkey_deinit(key);
}

// The proof key is the same in both calls, so the differences come from the fresh key pair. The
// serial is a tag of the public key and changes along with it.
TEST(Certificate, EveryCallMakesANewKeyAndSerial) {
  const ProofKey proof = deriveProofKey("certificate-test-key");
  auto [a, ea] = generateTLSCertificate(proof);
  auto [b, eb] = generateTLSCertificate(proof);
  ASSERT_FALSE(ea);
  ASSERT_FALSE(eb);
  EXPECT_NE(a.keyDer, b.keyDer);
  EXPECT_NE(ParsedCert(a.certDer).serial(), ParsedCert(b.certDer).serial());
  EXPECT_NE(certificateFingerprintSha256(a.certDer), certificateFingerprintSha256(b.certDer));
}

TEST(Certificate, FingerprintFormAndPinMatching) {
  std::string fp = certificateFingerprintSha256("abc");
  // SHA-256("abc")
  EXPECT_EQ("BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD", fp);
  // A pin may be given in lower case and without colons, but it must be the whole fingerprint: a
  // matching prefix is refused, and so is an empty pin.
  EXPECT_TRUE(fingerprintMatches(fp, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_TRUE(fingerprintMatches(fp, fp));
  EXPECT_FALSE(fingerprintMatches(fp, "ba7816bf"));
  EXPECT_FALSE(fingerprintMatches(fp, ""));
}

std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  // Two hex digits and the terminating NUL.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    out += b;
  }
  return out;
}

// The DER SubjectPublicKeyInfo as GnuTLS reads it from the certificate: an
// independent parser, whichever backend made the certificate.
std::string publicKeyOf(const std::string& certDer) {
  ParsedCert c(certDer);
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  gnutls_datum_t der{};
  EXPECT_EQ(0, gnutls_pubkey_import_x509(pub, c.crt, 0));
  // The export allocates its output, which is copied and then freed below.
  EXPECT_EQ(0, gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &der));
  std::string out(reinterpret_cast<char*>(der.data), der.size);
  gnutls_free(der.data);
  gnutls_pubkey_deinit(pub);
  return out;
}

// A certificate as anyone else would make it: same names, random serial.
std::string foreignCertificate() {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate2(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial));
  // DER integers are signed, so the top bit is cleared to keep the random serial positive.
  serial[0] &= 0x7f;
  gnutls_x509_crt_set_serial(crt, serial, sizeof(serial));
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kCertCommonName, std::strlen(kCertCommonName));
  gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 3600);
  gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 3600);
  gnutls_x509_crt_set_key(crt, key);
  // Passing crt as its own issuer makes it self-signed. Signing comes last because it covers the
  // fields set above; anything set later would not be part of the signature.
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t der{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  std::string out(reinterpret_cast<char*>(der.data), der.size);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

TEST(KeyProof, DerivationIsPbkdf2HmacSha256WithFixedParameters) {
  // RFC 7914, section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1, 64).
  uint8_t out[64];
  ASSERT_TRUE(tls::pbkdf2HmacSha256("passwd", "salt", 1, out, sizeof(out)));
  EXPECT_EQ(
      "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
      "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783",
      hex(out, sizeof(out)));
  // Clients and servers of every version must agree on the derivation: a
  // change of iterations, salt or label shows here first.
  const ProofKey k = deriveProofKey("Kx7-pq2R-m9Tz");
  EXPECT_EQ(kExpectedProofKey, hex(k.data(), k.size()));
  // The same access key must give the same proof key each time, and letter case counts: the next
  // key differs just in its final Z.
  EXPECT_EQ(k, deriveProofKey("Kx7-pq2R-m9Tz"));
  EXPECT_NE(k, deriveProofKey("Kx7-pq2R-m9TZ"));
}

TEST(KeyProof, TheSerialIsTheTagOfThePublicKeyAsAnyParserReadsIt) {
  const ProofKey proof = deriveProofKey("certificate-test-key");
  auto [cert, err] = generateTLSCertificate(proof);
  ASSERT_FALSE(err);
  // Recomputed from GnuTLS's own reading of the certificate and its own HMAC.
  std::string message = kProofSerialLabel;
  // The tagged message is the label, one zero byte, then the DER public key. The zero byte marks
  // where the label ends; leaving it out changes the tag.
  message.push_back('\0');
  message += publicKeyOf(cert.certDer);
  uint8_t mac[32];
  ASSERT_EQ(0, gnutls_hmac_fast(GNUTLS_MAC_SHA256, proof.data(), proof.size(), message.data(), message.size(), mac));
  // The serial and the tag are compared as numbers. DER may have added a sign byte or dropped
  // leading zeros, so zeros are stripped from both sides, or the test would fail for some random
  // keys and pass for others.
  std::string serial = ParsedCert(cert.certDer).serial();
  while (!serial.empty() && serial[0] == 0) serial.erase(0, 1);
  // The tag is the first kSerialTagSize bytes of the 32-byte HMAC.
  std::string want(reinterpret_cast<char*>(mac), kSerialTagSize);
  while (!want.empty() && want[0] == 0) want.erase(0, 1);
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(want.data()), want.size()),
            hex(reinterpret_cast<const uint8_t*>(serial.data()), serial.size()));

  std::string s, pk;
  ASSERT_TRUE(readCertificateProofParts(cert.certDer, s, pk));
  // The project's own reader must return exactly the bytes GnuTLS exports, since the HMAC runs
  // over them and a single differing byte would break the proof.
  EXPECT_EQ(publicKeyOf(cert.certDer), pk);
}

TEST(KeyProof, TamperedSerialsKeysAndCertificatesAreNotProven) {
  const ProofKey proof = deriveProofKey("certificate-test-key");
  auto [cert, err] = generateTLSCertificate(proof);
  auto [other, err2] = generateTLSCertificate(proof);
  ASSERT_FALSE(err);
  ASSERT_FALSE(err2);
  std::string serial, publicKey, otherSerial, otherKey;
  ASSERT_TRUE(readCertificateProofParts(cert.certDer, serial, publicKey));
  ASSERT_TRUE(readCertificateProofParts(other.certDer, otherSerial, otherKey));
  std::string flipped = serial;
  flipped.back() ^= 0x01;
  std::string topFlipped = serial;
  // When the serial starts with a sign byte, the tag's first byte is at index 1. Bit 0x40 is
  // flipped rather than 0x80 so the sign stays as it was: 00 9c ... becomes 00 dc ..., a different
  // number of the same length.
  topFlipped[serial[0] == 0 ? 1 : 0] ^= 0x40;
  const SerialTag tag = serialTagFor(proof, publicKey);
  // The tag as raw bytes, without DER's sign byte, as the base for the padded, lengthened and
  // shortened serials below.
  const std::string bare(reinterpret_cast<const char*>(tag.data()), tag.size());
  std::string foreignSerial, foreignKey;
  ASSERT_TRUE(readCertificateProofParts(foreignCertificate(), foreignSerial, foreignKey));

  struct Case {
    const char* what;
    ProofKey key;
    std::string serial, publicKey;
    bool proven;
  };
  // Leading zeros don't change a serial's value, so three more are accepted. A leading 01 does
  // change it: that serial has 17 significant bytes and is refused even though its last 16 are the
  // right tag. An empty serial or public key proves nothing.
  const Case cases[] = {
      {"the run's own certificate", proof, serial, publicKey, true},
      {"the tag with extra leading zero bytes", proof, std::string(3, '\0') + bare, publicKey, true},
      {"another access key", deriveProofKey("certificate-test-kez"), serial, publicKey, false},
      {"last serial bit flipped", proof, flipped, publicKey, false},
      {"a high serial bit flipped", proof, topFlipped, publicKey, false},
      {"a serial taken from another certificate", proof, otherSerial, publicKey, false},
      {"the serial on another public key", proof, serial, otherKey, false},
      {"a certificate with a random serial", proof, foreignSerial, foreignKey, false},
      {"a serial longer than the tag", proof, "\x01" + bare, publicKey, false},
      {"the tag cut short", proof, bare.substr(0, 15), publicKey, false},
      {"no serial", proof, "", publicKey, false},
      {"no public key", proof, serial, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.proven, serialProvesKey(c.key, c.serial, c.publicKey)) << c.what;
  }
}

// The reader walks the peer's certificate bytes itself: every cut-short or
// lengthened form is refused without reading past the end.
TEST(KeyProof, CertificateReaderRefusesEveryTruncationAndOverlongLength) {
  auto [cert, err] = generateTLSCertificate(deriveProofKey("certificate-test-key"));
  ASSERT_FALSE(err);
  std::string serial, publicKey;
  // Runs over each proper prefix, from no bytes to one byte short; the full length is left out
  // because it must parse.
  for (size_t n = 0; n < cert.certDer.size(); ++n) {
    EXPECT_FALSE(readCertificateProofParts(cert.certDer.substr(0, n), serial, publicKey)) << n << " bytes";
  }
  std::string overlong = cert.certDer;
  // Byte 0 is the outer SEQUENCE tag and byte 1 begins its length. With 0x84 there, the next four
  // bytes are taken as the length, which no longer fits the data.
  overlong[1] = static_cast<char>(0x84);  // a four-byte length no certificate of ours has
  EXPECT_FALSE(readCertificateProofParts(overlong, serial, publicKey));
  // 0x80 announces a length that is found by an end marker, a form BER has and DER forbids.
  EXPECT_FALSE(readCertificateProofParts(std::string("\x30\x80", 2), serial, publicKey)) << "indefinite length";
}

TEST(KeyProof, WhatAClientAcceptsOfAServer) {
  const ProofKey proof = deriveProofKey("certificate-test-key");
  auto [cert, err] = generateTLSCertificate(proof);
  ASSERT_FALSE(err);
  const std::string foreign = foreignCertificate();
  const std::string pin = certificateFingerprintSha256(cert.certDer);

  struct Case {
    const char* what;
    std::string der;
    // Filled in the order pin, proof key, and whether an unproven server is accepted. An empty pin
    // here means that no pin is required.
    tls::ServerTrust trust;
    bool accept, proven;
    const char* failure;  // a part of the reason
  };
  // A pin narrows the choice and never replaces the proof: a foreign certificate is refused even
  // when the pin is its own. A wrong pin also turns proven off, although the serial is right. The
  // flag for unproven servers lets the foreign certificate through with proven still false, but it
  // does not help when there is no certificate at all.
  const Case cases[] = {
      {"proven", cert.certDer, {"", proof, false}, true, true, ""},
      {"proven and pinned", cert.certDer, {pin, proof, false}, true, true, ""},
      {"proven, pin of another certificate", cert.certDer, {certificateFingerprintSha256(foreign), proof, false},
       false, false, "does not match --pin-sha256"},
      {"someone else's certificate", foreign, {"", proof, false}, false, false, "did not prove"},
      {"someone else's certificate, pinned to it", foreign, {certificateFingerprintSha256(foreign), proof, false},
       false, false, "did not prove"},
      {"someone else's certificate, unproven accepted", foreign, {"", proof, true}, true, false, ""},
      {"the right server, wrong key", cert.certDer, {"", deriveProofKey("wrong"), false}, false, false,
       "either the key is wrong"},
      {"not a certificate", "junk", {"", proof, false}, false, false, "did not prove"},
      {"no certificate", "", {"", proof, true}, false, false, "no certificate"},
  };
  for (const Case& c : cases) {
    const tls::TrustVerdict v = tls::judgeServerCertificate(c.der, c.trust);
    EXPECT_EQ(c.accept, v.accept) << c.what;
    EXPECT_EQ(c.proven, v.proven) << c.what;
    // An empty expected text is found in any string, so the accepted cases put no condition on the
    // failure text.
    EXPECT_NE(std::string::npos, v.failure.find(c.failure)) << c.what << ": " << v.failure;
  }
}

}  // namespace
}  // namespace velorift
