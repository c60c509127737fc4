// Arbitrary argument vectors (NUL-separated in the input): the parser always
// decides Run, Help, Version or Error, and only Error exits with status 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (!cur.empty()) args.push_back(cur);

  auto cl = velorift::parseCommandLine("velorift-server", args);
  using A = velorift::CommandLine::Action;
  if ((cl.action == A::Error) != (cl.exitStatus() == 2)) std::abort();
  // Help and Error carry text for standard error; Run and Version none.
  const bool speaks = cl.action == A::Help || cl.action == A::Error;
  if (speaks == cl.diagnostics.empty()) std::abort();
  // The exact-match scan: an exact -autostart/--autostart always means silent.
  if (cl.action == A::Run) {
    for (const auto& a : args) {
      if ((a == "-autostart" || a == "--autostart") && !cl.startSilent) std::abort();
    }
  }
  return 0;
}
