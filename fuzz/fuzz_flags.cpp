// The command-line flag parser with the program's own flags, on argument
// lists from the input (split at NUL bytes): no crash, a parse ends in
// exactly one outcome, and integer values agree with C's strtoll wherever
// both read the same syntax.
#include "app/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Go's rules beyond C's: underscores and the 0b and 0o prefixes.
bool cSyntax(std::string_view s) {
  // The length 8 is spelled out so that the closing NUL counts as one of the characters. Blanks
  // are ruled out because strtoll skips them at the front, and NUL because the C string would end
  // there.
  if (s.find_first_of(std::string_view("_ \t\n\v\f\r\0", 8)) != std::string_view::npos)
    return false;
  std::string_view digits = s;
  // The sign goes first so that -0b1 is recognised like 0b1.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.size() >= 2 && digits[0] == '0' &&
      (digits[1] == 'b' || digits[1] == 'B' || digits[1] == 'o' || digits[1] == 'O')) {
    return false;
  }
  return true;
}

void checkInt(std::string_view s) {
  std::int64_t got = 0;
  const std::string err = app::parseGoInt(s, got);
  check(err.empty() || err == "parse error" || err == "value out of range");
  if (!cSyntax(s)) return;
  const std::string text(s);
  // strtoll sets errno on overflow but does not clear it, so an ERANGE left from an earlier call
  // would look like this one's.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: 0x1f is 31, 017 is 15, 17 is 17.
  const long long c = std::strtoll(text.c_str(), &end, 0);
  // For an empty text end equals the start, which is also its end, so emptiness needs its own
  // test.
  const bool whole = !text.empty() && end == text.c_str() + text.size();
  if (!whole) {
    check(!err.empty());
  } else if (errno == ERANGE) {
    check(err == "value out of range");
  } else {
    check(err.empty() && got == c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t at = 0; at <= input.size();) {
    // Without a further NUL find gives npos, which min turns into the input's size; at then lands
    // one past it and the loop ends. "a", NUL, "b" gives two arguments, a NUL at the end adds an
    // empty one, and an empty input gives one empty argument.
    const std::size_t nul = std::min(input.find('\0', at), input.size());
    args.emplace_back(input.substr(at, nul - at));
    at = nul + 1;
  }

  // The flag set gets pointers to these variables, so they are declared before it and outlive it.
  std::string dir = "/data", team, target, bind = "127.0.0.1";
  bool quic = false, noBrowser = false, noTray = false, cleanup = false, purge = false,
       autostart = false;
  std::int64_t portShift = 0;
  app::FlagSet flags("tessaline");
  flags.addString("dir", &dir, "folder for the device key and the log");
  flags.addString("team", &team, "Zero Trust team name (<team>.cloudflareaccess.com)");
  flags.addString("target", &target, "private address of the browser daemon");
  flags.addBool("quic", &quic, "connect over QUIC");
  flags.addBool("no-browser", &noBrowser, "no browser");
  flags.addBool("no-tray", &noTray, "no tray");
  flags.addBool("cleanup", &cleanup, "uninstaller");
  flags.addBool("purge", &purge, "with -cleanup");
  flags.addBool("autostart", &autostart, "started with Windows");
  flags.addInt("port-shift", &portShift, "testing only: listen on daemon port + N");
  flags.addString("bind", &bind, "local address");

  const auto parsed = flags.parse(args);
  // An error text comes with the error outcome and with no other.
  switch (parsed.outcome) {
    case app::FlagSet::Outcome::ok:
      check(parsed.error.empty() && parsed.rest.size() <= args.size());
      break;
    case app::FlagSet::Outcome::help:
      check(parsed.error.empty());
      break;
    case app::FlagSet::Outcome::error:
      check(!parsed.error.empty());
      break;
  }
  check(flags.usage().rfind("Usage of tessaline:\n", 0) == 0);

  // The arguments also go straight to the number and bool readers, whatever the parse made of
  // them, so these see text that did not follow a matching flag.
  for (const std::string& a : args) checkInt(a);
  bool b = false;
  for (const std::string& a : args) (void)app::parseGoBool(a, b);
  return 0;
}
