// Command-line flags with the rules the program's users and its installer
// rely on (Go's flag package): one or two dashes, "=value" or the next
// argument, booleans take a value only when joined, parsing stops at the
// first argument that is not a flag. Hand-written because no C++ parser
// follows those rules exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app {

class FlagSet {
 public:
  explicit FlagSet(std::string programName) : program_(std::move(programName)) {}

  // Flags are listed in the usage text in the order they are defined.
  void addString(std::string name, std::string* value, std::string usage);
  void addBool(std::string name, bool* value, std::string usage);
  void addInt(std::string name, std::int64_t* value, std::string usage);

  enum class Outcome { ok, help, error };
  struct ParseResult {
    Outcome outcome = Outcome::ok;
    std::string error;              // the message, when outcome is error
    std::vector<std::string> rest;  // arguments after the flags
  };
  // Sets the flags it meets; values are the defaults until then.
  ParseResult parse(const std::vector<std::string>& args);

  // "Usage of NAME:" and one entry per flag, in definition order.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::variant<std::string*, bool*, std::int64_t*> value;
    std::string usage;
    std::string defaultText;
  };
  Flag* find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
};

// Go's strconv.ParseBool and ParseInt(s, 0, 64) acceptance rules.
bool parseGoBool(std::string_view text, bool& out);
// Returns "" on success, else "parse error" or "value out of range".
std::string parseGoInt(std::string_view text, std::int64_t& out);

}  // namespace app
