/*
 * Copies the arguments after the program name unchanged; an argc of 0 gives an empty list.
 */
#include "platform/console.h"

namespace velorift::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool consoleIsThisProcessAlone() { return false; }

}  // namespace velorift::platform
