#include "platform/args.h"

#include "platform/windows/wide.h"

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <shellapi.h>

namespace platform {

std::vector<std::string> processArgs(int argc, char** argv) {
  int count = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(win::narrow(wargv[i]));
  LocalFree(wargv);
  return out;
}

}  // namespace platform
