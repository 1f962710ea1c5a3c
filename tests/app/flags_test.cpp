/*
 * Checks command-line parsing, the integer syntax that goes with it, and the usage text. The
 * parsing tests run tables: a fresh Values is bound to a flag set by makeFlags, a row's arguments
 * are parsed, and then the outcome, the bound variables and the leftover arguments are compared.
 * Parsing writes straight into the bound variables, so a new pair per row keeps one row's settings
 * out of the next. The integer rules are also tested directly through parseGoInt.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace {

// The initial values double as the defaults: rows that leave a flag out expect them back, and the
// usage test expects the two strings to be printed.
struct Values {
  std::string dir = "default-dir";
  bool quic = false;
  bool noTray = false;
  std::int64_t shift = 0;
  std::string bind = "127.0.0.1";
};

// The set holds pointers into v, so v must stay alive and in place for as long as the returned set
// is used.
app::FlagSet makeFlags(Values& v) {
  app::FlagSet f("tessaline");
  f.addString("dir", &v.dir, "folder");
  f.addBool("quic", &v.quic, "quic");
  f.addBool("no-tray", &v.noTray, "tray");
  f.addInt("port-shift", &v.shift, "shift");
  f.addString("bind", &v.bind, "bind");
  return f;
}

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    bool quic;
    std::int64_t shift;
    std::vector<std::string> rest;
  };
  // A lone "-" ends parsing and stays in rest, while "--" ends it and is dropped. A value may
  // begin with a dash when it follows its flag, so "-5" is read as a number. A leading 0 means
  // octal: 010 gives 8.
  const Case cases[] = {
      {{"-dir", "a"}, "a", false, 0, {}},
      {{"--dir=b"}, "b", false, 0, {}},
      {{"-dir="}, "", false, 0, {}},
      {{"-quic"}, "default-dir", true, 0, {}},
      {{"--quic=false"}, "default-dir", false, 0, {}},
      {{"-quic=T"}, "default-dir", true, 0, {}},
      // A bare boolean never takes the next argument: parsing stops there.
      {{"-quic", "false", "-dir", "x"}, "default-dir", true, 0, {"false", "-dir", "x"}},
      {{"-port-shift", "-5"}, "default-dir", false, -5, {}},
      {{"-port-shift=0x10"}, "default-dir", false, 16, {}},
      {{"-port-shift=010"}, "default-dir", false, 8, {}},
      {{"-port-shift=1_000"}, "default-dir", false, 0, {}},  // error case below, unchanged
      {{"keygen", "-quic"}, "default-dir", false, 0, {"keygen", "-quic"}},
      {{"-dir", "a", "--", "-quic"}, "a", false, 0, {"-quic"}},
      {{"-", "-quic"}, "default-dir", false, 0, {"-", "-quic"}},
  };
  for (const Case& c : cases) {
    Values v;
    auto f = makeFlags(v);
    auto r = f.parse(c.args);
    // This row is picked out by its argument text, and its other columns are not compared.
    if (c.args[0] == "-port-shift=1_000") {
      EXPECT_EQ(r.outcome, app::FlagSet::Outcome::error);
      continue;
    }
    ASSERT_EQ(r.outcome, app::FlagSet::Outcome::ok) << c.args[0] << ": " << r.error;
    EXPECT_EQ(v.dir, c.dir) << c.args[0];
    EXPECT_EQ(v.quic, c.quic) << c.args[0];
    EXPECT_EQ(v.shift, c.shift) << c.args[0];
    EXPECT_EQ(r.rest, c.rest) << c.args[0];
  }
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    app::FlagSet::Outcome outcome;
    std::string error;
  };
  using O = app::FlagSet::Outcome;
  // Messages name the flag with one dash even when two were typed, as the --warp-url row shows.
  // Help is an outcome of its own with an empty error, and -help=1 counts as help too.
  const Case cases[] = {
      {{"-h"}, O::help, ""},
      {{"--help"}, O::help, ""},
      {{"-help=1"}, O::help, ""},
      {{"-nope"}, O::error, "flag provided but not defined: -nope"},
      {{"--warp-url"}, O::error, "flag provided but not defined: -warp-url"},
      {{"-dir"}, O::error, "flag needs an argument: -dir"},
      {{"-port-shift", "abc"}, O::error, "invalid value \"abc\" for flag -port-shift: parse error"},
      {{"-port-shift=99999999999999999999"},
       O::error,
       "invalid value \"99999999999999999999\" for flag -port-shift: value out of range"},
      {{"-quic=yes"}, O::error, "invalid boolean value \"yes\" for -quic: parse error"},
      {{"---x"}, O::error, "bad flag syntax: ---x"},
      {{"-=x"}, O::error, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Values v;
    auto f = makeFlags(v);
    auto r = f.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.error, c.error) << c.args[0];
  }
}

TEST(Flags, GoIntRules) {
  struct Case {
    std::string in;
    std::int64_t want;
    std::string err;
  };
  // Underscores need a base prefix and a digit after them: 0x_1 is 1, but 1_0, 0x1_ and 0x1__0
  // fail. 08 fails because the leading 0 selects octal, which has no digit 8. The lowest int64 has
  // a magnitude one above the highest, so the range check must take the sign into account.
  const Case cases[] = {
      {"0", 0, ""},
      {"+7", 7, ""},
      {"-0x1F", -31, ""},
      {"0b101", 5, ""},
      {"0o17", 15, ""},
      {"0x_1", 1, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"1_0", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"08", 0, "parse error"},
      {"", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"0x1__0", 0, "parse error"},
      {"0x1_", 0, "parse error"},
  };
  for (const Case& c : cases) {
    std::int64_t v = 0;
    EXPECT_EQ(app::parseGoInt(c.in, v), c.err) << c.in;
    // What v holds after a failed parse is left open.
    if (c.err.empty()) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

TEST(Flags, UsageListsFlagsInDefinitionOrderWithDefaults) {
  Values v;
  auto f = makeFlags(v);
  // Defaults of false and 0 are not printed, and a boolean shows no type word because it needs no
  // value.
  EXPECT_EQ(f.usage(),
            "Usage of tessaline:\n"
            "  -dir string\n    \tfolder (default \"default-dir\")\n"
            "  -quic\n    \tquic\n"
            "  -no-tray\n    \ttray\n"
            "  -port-shift int\n    \tshift\n"
            "  -bind string\n    \tbind (default \"127.0.0.1\")\n");
}

}  // namespace
