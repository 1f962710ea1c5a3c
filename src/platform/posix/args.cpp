/*
 * Copies the arguments byte for byte, with no change of encoding.
 */
#include "platform/args.h"

namespace platform {

std::vector<std::string> processArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
