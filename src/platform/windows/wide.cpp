/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into base::Error values. The
 * system's error text arrives as UTF-16 and goes through narrow, so messages come out as UTF-8.
 */
#include "platform/windows/wide.h"

#include <windows.h>

#include <climits>

namespace platform::win {
namespace {

std::wstring formatSystemMessage(DWORD code, DWORD language) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a new buffer's address in buf, hence the cast of &buf;
  // IGNORE_INSERTS leaves marks like %1 alone, as no arguments are passed.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return {};
  std::wstring text(buf, n);
  LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  return text;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int len = static_cast<int>(utf8.size());
  // The first call only measures. Given an explicit length, it needs no NUL in the input and
  // counts none: the two bytes of "é" give n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int len = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

base::Result<std::wstring> widenCString(std::string_view utf8) {
  // In UTF-8 a zero byte occurs only as U+0000, so checking before the conversion is enough.
  if (utf8.find('\0') != std::string_view::npos) return base::Error("invalid argument");
  return widen(utf8);
}

base::Error winError(std::string_view what, unsigned long code) {
  // English first so log lines read the same on every system, then the
  // user's language, then the bare number.
  std::wstring text = formatSystemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // Language 0 makes the system search its own order of languages.
  if (text.empty()) text = formatSystemMessage(code, 0);
  std::string message = what.empty() ? std::string() : std::string(what) + ": ";
  message += text.empty() ? "winapi error #" + std::to_string(code) : narrow(text);
  const base::ErrorKind* kind = nullptr;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH) {
    kind = &base::kNotFound;
  }
  return base::Error(std::move(message), kind);
}

base::Error lastError(std::string_view what) {
  // The code is read before winError makes calls that could overwrite it.
  return winError(what, GetLastError());
}

}  // namespace platform::win
