#include "tunnel/certificate.h"

#include <cctype>
#include <cstdio>

namespace velorift {

namespace {

// One DER element at `pos`: its tag, and where its content and the whole
// element end. Definite lengths only, as DER requires.
struct Der {
  unsigned char tag = 0;
  size_t start = 0;    // the element's first byte
  size_t content = 0;  // its content's first byte
  size_t end = 0;      // one past its last byte
};

bool readDer(const std::string& d, size_t pos, size_t limit, Der& out) {
  if (pos + 2 > limit) return false;
  out.start = pos;
  out.tag = static_cast<unsigned char>(d[pos++]);
  size_t len = static_cast<unsigned char>(d[pos++]);
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 4 || pos + n > limit) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(d[pos++]);
  }
  if (len > limit - pos) return false;
  out.content = pos;
  out.end = pos + len;
  return true;
}

}  // namespace

// Read from the DER itself rather than through a library: the proof is over
// the public key exactly as the certificate carries it, and a library that
// re-encodes the key (GnuTLS does) may not give those bytes back for a
// certificate another library made.
bool readCertificateProofParts(const std::string& certDer, std::string& serial, std::string& publicKeyDer) {
  constexpr unsigned char kSequence = 0x30, kInteger = 0x02, kVersion = 0xa0;
  Der cert, tbs, e;
  if (!readDer(certDer, 0, certDer.size(), cert) || cert.tag != kSequence) return false;
  if (!readDer(certDer, cert.content, cert.end, tbs) || tbs.tag != kSequence) return false;
  size_t pos = tbs.content;
  if (!readDer(certDer, pos, tbs.end, e)) return false;
  if (e.tag == kVersion) {
    pos = e.end;
    if (!readDer(certDer, pos, tbs.end, e)) return false;
  }
  if (e.tag != kInteger || e.end == e.content) return false;
  const Der serialElement = e;
  pos = e.end;
  // signature, issuer, validity, subject, then the key.
  for (int i = 0; i < 5; ++i) {
    if (!readDer(certDer, pos, tbs.end, e) || e.tag != kSequence) return false;
    pos = e.end;
  }
  serial = certDer.substr(serialElement.content, serialElement.end - serialElement.content);
  publicKeyDer = certDer.substr(e.start, e.end - e.start);
  return true;
}

std::string formatFingerprint(const unsigned char (&digest)[32]) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < sizeof(digest); ++i) {
    std::snprintf(hex, sizeof(hex), i ? ":%02X" : "%02X", digest[i]);
    out += hex;
  }
  return out;
}

bool fingerprintMatches(const std::string& fingerprint, const std::string& typed) {
  auto norm = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == ':' || c == ' ') continue;
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
  };
  const std::string a = norm(fingerprint);
  return !a.empty() && a == norm(typed);
}

}  // namespace velorift
