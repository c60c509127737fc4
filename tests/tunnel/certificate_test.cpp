#include "tunnel/certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velorift {
namespace {

struct ParsedCert {
  gnutls_x509_crt_t crt = nullptr;
  explicit ParsedCert(const std::string& der) {
    gnutls_x509_crt_init(&crt);
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                     static_cast<unsigned>(der.size())};
    EXPECT_EQ(0, gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER));
  }
  ~ParsedCert() { gnutls_x509_crt_deinit(crt); }
  std::string dnPart(bool issuer, const char* oid, int index = 0) {
    char buf[256];
    size_t len = sizeof(buf);
    int rc = issuer ? gnutls_x509_crt_get_issuer_dn_by_oid(crt, oid, index, 0, buf, &len)
                    : gnutls_x509_crt_get_dn_by_oid(crt, oid, index, 0, buf, &len);
    return rc == 0 ? std::string(buf, len) : std::string();
  }
  std::string serial() {
    unsigned char buf[64];
    size_t len = sizeof(buf);
    gnutls_x509_crt_get_serial(crt, buf, &len);
    return std::string(reinterpret_cast<char*>(buf), len);
  }
};

TEST(Certificate, CarriesEveryFieldOfTheRunCertificate) {
  const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto [cert, err] = generateTLSCertificate();
  ASSERT_FALSE(err) << *err;
  ParsedCert c(cert.certDer);

  EXPECT_EQ(3, gnutls_x509_crt_get_version(c.crt));
  std::string serial = c.serial();
  ASSERT_FALSE(serial.empty());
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
  ASSERT_EQ(0, gnutls_x509_crt_get_dn3(c.crt, &dn, 0));
  ASSERT_EQ(0, gnutls_x509_crt_get_issuer_dn3(c.crt, &idn, 0));
  std::string subject(reinterpret_cast<char*>(dn.data), dn.size), issuer(reinterpret_cast<char*>(idn.data), idn.size);
  gnutls_free(dn.data);
  gnutls_free(idn.data);
  EXPECT_EQ(subject, issuer);
  EXPECT_EQ(std::string::npos, subject.find("OU=")) << subject;
  EXPECT_EQ(2, std::count(subject.begin(), subject.end(), '=')) << subject;

  // Validity: one hour back, exactly 3650 days long.
  time_t nb = gnutls_x509_crt_get_activation_time(c.crt);
  time_t na = gnutls_x509_crt_get_expiration_time(c.crt);
  EXPECT_NEAR(static_cast<double>(before - 3600), static_cast<double>(nb), 5.0);
  EXPECT_EQ(87600LL * 3600, static_cast<long long>(na - nb));

  unsigned usage = 0, critical = 0;
  ASSERT_GE(gnutls_x509_crt_get_key_usage(c.crt, &usage, &critical), 0);
  EXPECT_EQ(static_cast<unsigned>(GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT), usage);

  char oid[128];
  size_t oidLen = sizeof(oid);
  ASSERT_EQ(0, gnutls_x509_crt_get_key_purpose_oid(c.crt, 0, oid, &oidLen, nullptr));
  EXPECT_STREQ(GNUTLS_KP_TLS_WWW_SERVER, oid);
  oidLen = sizeof(oid);
  EXPECT_EQ(GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE, gnutls_x509_crt_get_key_purpose_oid(c.crt, 1, oid, &oidLen, nullptr));

  unsigned ca = 1;
  int pathlen = 0;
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
  ASSERT_EQ(0, gnutls_x509_crt_get_pk_ecc_raw(c.crt, &curve, nullptr, nullptr));
  EXPECT_EQ(GNUTLS_ECC_CURVE_SECP256R1, curve);

  // Signed with its own key.
  unsigned verify = 1;
  ASSERT_EQ(0, gnutls_x509_crt_verify(c.crt, &c.crt, 1, 0, &verify));
  EXPECT_EQ(0u, verify);

  // The private key belongs to the certificate.
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_datum_t kd{reinterpret_cast<unsigned char*>(cert.keyDer.data()), static_cast<unsigned>(cert.keyDer.size())};
  ASSERT_EQ(0, gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN));
  unsigned char id1[64], id2[64];
  size_t l1 = sizeof(id1), l2 = sizeof(id2);
  gnutls_x509_privkey_get_key_id(key, 0, id1, &l1);
  gnutls_x509_crt_get_key_id(c.crt, 0, id2, &l2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id1), l1), std::string(reinterpret_cast<char*>(id2), l2));
  gnutls_x509_privkey_deinit(key);
}

TEST(Certificate, EveryCallMakesANewKeyAndSerial) {
  auto [a, ea] = generateTLSCertificate();
  auto [b, eb] = generateTLSCertificate();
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
  EXPECT_TRUE(fingerprintMatches(fp, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_TRUE(fingerprintMatches(fp, fp));
  EXPECT_FALSE(fingerprintMatches(fp, "ba7816bf"));
  EXPECT_FALSE(fingerprintMatches(fp, ""));
}

}  // namespace
}  // namespace velorift
