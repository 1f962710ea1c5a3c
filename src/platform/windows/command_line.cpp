#include "platform/windows/command_line.h"

namespace platform::win {

std::string quoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool hasBlank = false;
  bool hasEscapable = false;
  for (char c : arg) {
    if (c == ' ' || c == '\t') hasBlank = true;
    if (c == '"' || c == '\\') hasEscapable = true;
  }
  if (!hasBlank && !hasEscapable) return std::string(arg);

  std::string out;
  out.reserve(arg.size() + 8);
  if (hasBlank) out += '"';
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      // Backslashes just before a quote escape it, so they are doubled and
      // the quote gets one of its own.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  if (hasBlank) {
    // Trailing backslashes would escape the closing quote.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

base::Result<std::string> commandLine(std::string_view exe, const std::vector<std::string>& args) {
  if (exe.empty()) return base::Error("exec: no command");
  if (exe.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) {
    return base::Error("invalid argument");
  }
  std::string out = "\"";
  out.append(exe);
  out += '"';
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return base::Error("invalid argument");
    out += ' ';
    out += quoteArg(a);
  }
  return out;
}

}  // namespace platform::win
