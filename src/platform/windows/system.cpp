// Message boxes, processes and facts about the system, with the wide Win32
// calls. Texts are UTF-8 in the rest of the program and UTF-16 here.
#include "platform/system.h"

#include "base/log.h"
#include "platform/windows/command_line.h"
#include "platform/windows/wide.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace platform {
namespace {

// Calls fill(buffer, size) -> length until the text fits; for the Win32 calls
// that report the length they need (or fill the buffer to the brim) when it
// is too small.
template <typename Fill>
std::wstring growingRead(DWORD first, Fill fill) {
  std::vector<wchar_t> buf(first);
  for (int round = 0; round < 8; ++round) {
    const DWORD n = fill(buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize((std::max<std::size_t>)(n + 1, buf.size() * 2));
  }
  return {};
}

}  // namespace

int showBox(std::string_view title, std::string_view text, unsigned style) {
  const std::wstring wtitle = win::widen(title);
  const std::wstring wtext = win::widen(text);
  const int answer = MessageBoxW(nullptr, wtext.c_str(), wtitle.c_str(), style);
  if (answer != 0) return answer;
  // No desktop to show it on (a service session, say): keep the text and
  // give the answer that changes nothing.
  base::logf("[{}] {}", title, text);
  return (style & 0xF) == platform::kBoxYesNo ? platform::kIdNo : platform::kIdOk;
}

base::Status startProcess(const std::string& exe, const std::vector<std::string>& args,
                          bool hidden) {
  if (exe.empty()) return base::Error("exec: no command");
  auto line = win::commandLine(exe, args);
  if (!line) return base::Error::wrap("fork/exec " + exe + ": ", line.error());
  const std::wstring wexe = win::widen(exe);
  std::wstring wline = win::widen(*line);  // CreateProcessW may write into it

  STARTUPINFOW si{};
  si.cb = sizeof si;
  DWORD flags = 0;
  if (hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    flags |= DETACHED_PROCESS;
  }
  PROCESS_INFORMATION pi{};
  // The program is named exactly: no search of the current folder or PATH.
  if (!CreateProcessW(wexe.c_str(), wline.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                      &si, &pi)) {
    return win::lastError("fork/exec " + exe);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

void openUrl(const std::string& url) {
  // rundll32 from the system folder, never one lying beside the program or
  // in the current folder.
  const std::wstring sys =
      growingRead(MAX_PATH, [](wchar_t* b, DWORD n) { return GetSystemDirectoryW(b, n); });
  if (sys.empty()) return;
  const std::string rundll = joinPath(win::narrow(sys), "rundll32.exe");
  // A failure to start the browser is not worth reporting.
  (void)startProcess(rundll, {"url.dll,FileProtocolHandler", url}, false);
}

std::string executablePath() {
  // GetModuleFileNameW fills the buffer to the brim when the path is longer.
  std::vector<wchar_t> buf(MAX_PATH);
  while (buf.size() <= 1 << 16) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  return {};
}

std::string environment(const std::string& name) {
  // The wide call: getenv gives the ANSI code page's idea of the value.
  const std::wstring wname = win::widen(name);
  if (wname.empty() || wname.find(L'\0') != std::wstring::npos) return {};
  return win::narrow(growingRead(
      MAX_PATH, [&](wchar_t* b, DWORD n) { return GetEnvironmentVariableW(wname.c_str(), b, n); }));
}

std::string appDataEnv() {
  return environment("APPDATA");
}

base::Result<std::string> userDataRoot() {
  std::string root = appDataEnv();
  if (root.empty()) return base::Error("%AppData% is not defined");
  return root;
}

std::string hostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::vector<wchar_t> buf(size + 1);
  size = static_cast<DWORD>(buf.size());
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) return {};
  return win::narrow(std::wstring_view(buf.data(), size));
}

bool stderrIsTerminal() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return GetFileType(h) == FILE_TYPE_CHAR;
}

}  // namespace platform
