/*
 * Each flag is registered with a pointer to the caller's variable, whose value at that moment
 * becomes the default that usage prints. parse then walks the arguments once, looks each name up
 * and writes through the pointer, after parseGoBool or parseGoInt has accepted the text. The first
 * error ends the walk, so flags met before it keep their new values.
 */
#include "app/flags.h"

#include "base/quote.h"

#include <fmt/format.h>

#include <limits>

namespace app {

void FlagSet::addString(std::string name, std::string* value, std::string usage) {
  // Only the pointer is kept, so the variable must outlive every later parse.
  flags_.push_back({std::move(name), value, std::move(usage), *value});
}

void FlagSet::addBool(std::string name, bool* value, std::string usage) {
  flags_.push_back({std::move(name), value, std::move(usage), *value ? "true" : "false"});
}

void FlagSet::addInt(std::string name, std::int64_t* value, std::string usage) {
  flags_.push_back({std::move(name), value, std::move(usage), std::to_string(*value)});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool parseGoBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma stores the result and then returns true; out stays untouched when no spelling
    // matches.
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

std::string parseGoInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return "parse error";
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 1 && s[0] == '0') {
    if (s.size() >= 2 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16, prefixed = true, s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2, prefixed = true, s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8, prefixed = true, s.remove_prefix(2);
    } else if (s.size() >= 2) {
      // A bare leading zero means octal: "017" gives 15 and "08" fails on its digit, while "0"
      // alone stays decimal.
      base = 8, prefixed = true, s.remove_prefix(1);
    }
  }
  // Underscores may separate digits only after a base prefix, never trail
  // or repeat.
  if (s.empty()) return "parse error";
  unsigned __int128 value = 0;
  // The digits are gathered without their sign, and the negative side reaches one further:
  // 9223372036854775808 is accepted after a minus and out of range without it.
  const unsigned __int128 limit =
      negative ? static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  // A base prefix counts as a digit, so "0x_1" is fine and "_1" is not.
  bool lastUnderscore = !prefixed;
  bool range = false;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || lastUnderscore) return "parse error";
      lastUnderscore = true;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = c - 'A' + 10;
    } else {
      return "parse error";
    }
    if (digit >= base) return "parse error";
    lastUnderscore = false;
    // Once over the limit, digits are checked but no longer added, so value cannot wrap and a bad
    // character further on still gives "parse error".
    if (!range) {
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
      if (value > limit) range = true;
    }
  }
  if (lastUnderscore) return "parse error";
  if (range) return "value out of range";
  // Negated in 128 bits, because the magnitude of the lowest value does not fit a positive int64.
  out = negative ? static_cast<std::int64_t>(-static_cast<__int128>(value))
                 : static_cast<std::int64_t>(value);
  return "";
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  ParseResult r;
  std::size_t i = 0;
  auto fail = [&](std::string message) {
    r.outcome = Outcome::error;
    r.error = std::move(message);
    return r;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short for a flag: it stops the walk and stays in rest, unlike "--".
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // The first '=' splits: "-a=b=c" gives a the value "b=c", and "-a=" gives an empty value that
    // still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when no flag of that name is registered, so a program can define its own "h".
      if (name == "help" || name == "h") {
        r.outcome = Outcome::help;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (auto* b = std::get_if<bool*>(&flag->value)) {
      // The next argument is never consumed here: "-v false" sets v to true, and "false" then ends
      // the flags.
      if (!hasValue) {
        **b = true;
        continue;
      }
      bool v = false;
      if (!parseGoBool(value, v)) {
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", base::quote(value), name));
      }
      **b = v;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken as it stands, even with a leading dash: "-a -b" sets a string flag a to "-b".
      value = args[i++];
    }
    if (auto* str = std::get_if<std::string*>(&flag->value)) {
      **str = value;
    } else if (auto* n = std::get_if<std::int64_t*>(&flag->value)) {
      std::int64_t v = 0;
      if (std::string err = parseGoInt(value, v); !err.empty()) {
        return fail(
            fmt::format("invalid value {} for flag -{}: {}", base::quote(value), name, err));
      }
      **n = v;
    }
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag& f : flags_) {
    out += "  -" + f.name;
    if (std::holds_alternative<std::string*>(f.value)) out += " string";
    if (std::holds_alternative<std::int64_t*>(f.value)) out += " int";
    out += "\n    \t" + f.usage;
    // Empty strings and zero are left out as defaults, and a boolean's default is never printed.
    if (std::holds_alternative<std::string*>(f.value) && !f.defaultText.empty()) {
      out += " (default " + base::quote(f.defaultText) + ")";
    } else if (std::holds_alternative<std::int64_t*>(f.value) && f.defaultText != "0") {
      out += " (default " + f.defaultText + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace app
