// The TLS seam, whichever backend is built: ALPN refusals a real client never
// triggers, the random source, and one certificate serving many handshakes.
#include <asio.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "client/tunnel_client.h"
#include "support/free_port.h"
#include "tunnel/tls/tls_backend.h"
#include "tunnel/tunnel_manager.h"

namespace velorift {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "tls-backend-test-key";

TEST(TlsBackend, ServerRefusesEveryAlpnButItsOwn) {
  TunnelManager tunnel;
  tunnel.SetLogger([](const std::string&) {});
  Config cfg;
  cfg.AuthKey = kKey;
  cfg.TunnelPort = support::freeTunnelPort();
  cfg.TargetPort = 9;  // never reached: no session starts
  ASSERT_FALSE(tunnel.Start(cfg));

  struct Case {
    std::string alpn;
    bool accepted;
  };
  // "" offers no ALPN at all; the near misses must not pass as prefixes.
  const std::vector<Case> cases = {
      {"velorift-rdp", true}, {"", false}, {"h3", false}, {"velorift-rdp2", false}, {"velorift-rd", false},
      {"VELORIFT-RDP", false},
  };
  for (const auto& c : cases) {
    client::TunnelClient tc;
    client::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<uint16_t>(cfg.TunnelPort);
    o.key = kKey;
    o.alpn = c.alpn;
    o.connectTimeout = 3s;
    Error err = tc.Connect(o);
    if (c.accepted) {
      EXPECT_FALSE(err) << "alpn '" << c.alpn << "': " << *err;
    } else {
      ASSERT_TRUE(err) << "alpn '" << c.alpn << "' was accepted";
      EXPECT_NE(std::string::npos, err->find("no_application_protocol")) << "alpn '" << c.alpn << "': " << *err;
    }
    tc.Close();
  }
  tunnel.Stop();
}

TEST(TlsBackend, RandomBytesFillEveryByteAtAnyLength) {
  // Lengths around the backend's largest single draw (64 KiB) included.
  for (size_t len : {size_t{1}, size_t{16}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    std::vector<uint8_t> a(len + 1, 0xA5), b(len + 1, 0xA5);
    tls::randomBytes(a.data(), len);
    tls::randomBytes(b.data(), len);
    EXPECT_EQ(0xA5, a[len]) << "wrote past the end at " << len;
    if (len >= 16) {
      EXPECT_NE(a, b) << len;
      // Every 4 KiB block of a long draw was actually filled.
      for (size_t off = 0; off + 16 <= len; off += 4096) {
        EXPECT_FALSE(std::all_of(a.begin() + off, a.begin() + off + 16, [](uint8_t x) { return x == 0xA5; }))
            << "block at " << off << " of " << len;
      }
    }
  }
  tls::randomBytes(nullptr, 0);  // nothing to do, nothing touched
}

TEST(TlsBackend, ContextsRefuseAKeyThatIsNotTheCertificates) {
  auto [a, errA] = generateTLSCertificate(deriveProofKey(kKey));
  auto [b, errB] = generateTLSCertificate(deriveProofKey(kKey));
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  Error err;
  EXPECT_TRUE(tls::makeServerContext(a, err));
  EXPECT_FALSE(err);

  TlsCertificate mixed{a.certDer, b.keyDer};
  err.reset();
  EXPECT_FALSE(tls::makeServerContext(mixed, err));
  EXPECT_TRUE(err);

  TlsCertificate junk{"not a certificate", a.keyDer};
  err.reset();
  EXPECT_FALSE(tls::makeServerContext(junk, err));
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace velorift
