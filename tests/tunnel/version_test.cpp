// --version of the three programs, run as the operator runs them: the
// program's version, and the TLS and QUIC library versions it runs with (the
// ones this process loads too), was built with (the headers here), and the
// Debian versions the build took them from (asked of dpkg, or of the QUIC
// prefix's record, independently of the build's own lookup).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#if VELORIFT_TEST_WOLFSSL
#include "tunnel/tls/wolfssl/wolfssl_headers.h"
#else
#include <gnutls/gnutls.h>
#endif

#include "support/child_process.h"

namespace {

using velorift::test::Finished;

// Standard output of `program` with `args`; standard error is dropped.
Finished run(const std::string& program, const std::vector<std::string>& args) {
  velorift::test::Command cmd;
  cmd.program = program;
  cmd.args = args;
  return velorift::test::runCommand(cmd, std::chrono::seconds(60), true);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

#if VELORIFT_TEST_WOLFSSL
// tools/build-quic-deps.sh's record: "wolfssl VERSION" and "ngtcp2 VERSION".
std::string recorded(const std::string& name) {
  std::ifstream in(VELORIFT_TEST_QUIC_DEPS "/share/velorift/debian-sources.txt");
  std::string key, version;
  while (in >> key >> version)
    if (key == name) return "source " + name + " " + version;
  return "";
}
#else
std::string installed(const std::string& package) {
  return "package " + trimmed(run("dpkg-query", {"-W", "-f=${Package} ${Version}", package}).out);
}
#endif

std::vector<std::string> expectedLines(const std::string& program) {
#if VELORIFT_TEST_WOLFSSL
  std::string tls = std::string("TLS: wolfSSL ") + wolfSSL_lib_version() + " running, built with " +
                    LIBWOLFSSL_VERSION_STRING + " (Debian " + recorded("wolfssl") + ")";
  std::string quicDebian = recorded("ngtcp2");
#else
  std::string tls = std::string("TLS: GnuTLS ") + gnutls_check_version(nullptr) + " running, built with " +
                    GNUTLS_VERSION + " (Debian " + installed("libgnutls28-dev") + ")";
  std::string quicDebian = installed("libngtcp2-dev");
#endif
  std::string quic = std::string("QUIC: ngtcp2 ") + ngtcp2_version(0)->version_str + " running, built with " +
                     NGTCP2_VERSION + " (Debian " + quicDebian + ")";
  return {program + " " + VELORIFT_TEST_VERSION, tls, quic};
}

TEST(VersionFlag, EveryProgramPrintsTheVersionsItIsBuiltAndRunsWith) {
  struct Case {
    std::string program, path, flag;
  };
  const Case cases[] = {
      {"velorift-server", VELORIFT_TEST_SERVER, "--version"},
      {"velorift-server", VELORIFT_TEST_SERVER, "-version"},  // the server's flags take one dash too
      {"velorift-client", VELORIFT_TEST_CLIENT, "--version"},
      {"velorift-tunnel", VELORIFT_TEST_TUNNEL, "--version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.flag);
    Finished r = run(c.path, {c.flag});
    EXPECT_EQ(r.status, 0);
    std::string want;
    for (const auto& line : expectedLines(c.program)) want += line + "\n";
    EXPECT_EQ(r.out, want);
  }
  // The Debian versions were found at all (a failed lookup here and in the
  // build would agree above).
  const std::regex debian(R"(.* \(Debian (package|source) \S+ \d\S*\)$)");
  for (const auto& line : {expectedLines("p")[1], expectedLines("p")[2]})
    EXPECT_TRUE(std::regex_match(line, debian)) << line;
}

}  // namespace
