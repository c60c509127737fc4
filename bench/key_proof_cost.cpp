// velorift-proof-cost [N]: what one offline guess of an access key costs an
// attacker who holds a server's certificate: one full derivation of the proof
// key (PBKDF2-HMAC-SHA256 with the product's parameters), in CPU time of one
// core, with this build's TLS library. N (5) guesses, each with another key.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tunnel/key_proof.h"
#include "tunnel/tls/tls_backend.h"

namespace {

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const std::string guess = "guess-" + std::to_string(i);
    uint8_t out[32];
    const double start = threadCpuMs();
    if (!velorift::tls::pbkdf2HmacSha256(guess, velorift::kProofSalt, velorift::kProofIterations, out, sizeof(out))) {
      std::fprintf(stderr, "velorift-proof-cost: the derivation failed\n");
      return 1;
    }
    ms.push_back(threadCpuMs() - start);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("PBKDF2-HMAC-SHA256, %u iterations, 32 bytes: CPU ms per guess min %.0f median %.0f max %.0f (%d guesses)\n",
              velorift::kProofIterations, ms.front(), ms[ms.size() / 2], ms.back(), n);
  return 0;
}
