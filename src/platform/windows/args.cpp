#include "platform/args.h"

#include "platform/windows/wide.h"

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

namespace platform {
namespace {

bool leadsNowhere(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h == nullptr || h == INVALID_HANDLE_VALUE;
}

// The program is a GUI program, so one started from a console gets no
// standard output or error of its own, and help or the release tool's output
// would vanish: those streams go to the starting program's console instead.
// A stream that leads somewhere (redirected to a file or a pipe) is kept.
void useParentConsole() {
  const bool out = leadsNowhere(STD_OUTPUT_HANDLE);
  const bool err = leadsNowhere(STD_ERROR_HANDLE);
  if (!out && !err) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started from no console
  auto reopen = [](std::FILE* stream, DWORD which) {
    if (_wfreopen(L"CONOUT$", L"w", stream) == nullptr) return;
    SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
  };
  if (out) reopen(stdout, STD_OUTPUT_HANDLE);
  if (err) reopen(stderr, STD_ERROR_HANDLE);
}

}  // namespace

std::vector<std::string> processArgs(int argc, char** argv) {
  useParentConsole();
  // The signing tool's output must be byte for byte what it writes: no CR
  // added before each line feed.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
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
