/*
 * Checks that arguments quoted for a Windows command line come back unchanged when the line is
 * split again. splitArgs does the splitting without using the code under test, so it gives a
 * second opinion on both fixed and random arguments. The commandLine tests compare whole lines,
 * where the program path has quoting of its own, and try inputs that must give an error.
 */
#include "platform/windows/command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using platform::win::commandLine;
using platform::win::quoteArg;

// An independent reading of the Microsoft C runtime's rules for the
// arguments after the program name: blanks and tabs separate outside quotes;
// 2n backslashes before a quote give n backslashes and the quote toggles
// quoting; 2n+1 give n backslashes and a literal quote; other backslashes
// are literal.
std::vector<std::string> splitArgs(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks at the end add no argument; an empty one needs a pair of quotes, which enters the
    // loop below and pushes an empty string.
    if (i == line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        // Three backslashes and a quote give one backslash and a literal quote, consumed here.
        // After an even run the quote stays for the next pass, which toggles quoting.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // A quote adds no character and does not end the argument, so a" b"c is the one argument a
        // bc.
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
}

TEST(QuoteArg, QuotesOnlyWhatTheRuntimeWouldSplitOrUnescape) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A run of n backslashes before a quote in the input becomes 2n + 1, so 2 become 5. Before the
  // closing quote it becomes 2n, so that quote still closes. Elsewhere it is unchanged, as in the
  // server path.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"-dir", "-dir"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {R"(dir\)", R"(dir\)"},  // no blank: nothing to close, left as it is
      {R"(my dir\)", R"("my dir\\")"},
      {R"(my dir\\)", R"("my dir\\\\")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(")", R"(\")"},
      {R"(a b"c\)", R"("a b\"c\\")"},
      {R"(\\server\share x)", R"("\\server\share x")"},
      {"Пауза и старт", "\"Пауза и старт\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteArg(c.in), c.want) << "input: " << c.in;
    EXPECT_EQ(splitArgs(quoteArg(c.in)), std::vector<std::string>{c.in}) << "input: " << c.in;
  }
}

TEST(QuoteArg, ArbitraryArgumentsSurviveTheRoundTrip) {
  // Strings drawn from the characters that matter to the rules.
  const std::string alphabet = "ab \t\"\\\\\\\"x";
  std::mt19937 rng(7);
  // Both bounds are inclusive, hence size() - 1. Three of the ten characters are backslashes and
  // two are quotes, which makes runs before a quote frequent.
  std::uniform_int_distribution<std::size_t> len(0, 12), pick(0, alphabet.size() - 1);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> args(1 + round % 4);
    for (std::string& a : args) {
      const std::size_t n = len(rng);
      for (std::size_t i = 0; i < n; ++i) a += alphabet[pick(rng)];
    }
    std::string line;
    // An empty argument is written as a pair of quotes, so line is empty only before the first
    // argument and no separator is lost.
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + quoteArg(a);
    ASSERT_EQ(splitArgs(line), args) << "line: " << line;
  }
}

TEST(CommandLine, QuotesTheProgramAndJoinsTheArguments) {
  auto line = commandLine(R"(C:\Program Files\Tessaline\tessaline.exe)",
                          {"-dir", R"(C:\Users\Анна\data dir\)", "", "--warp-url", "x&y=\"1\""});
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(
      *line,
      R"("C:\Program Files\Tessaline\tessaline.exe" -dir "C:\Users\Анна\data dir\\" "" --warp-url x&y=\"1\")");

  // The program is quoted even without blanks, and no arguments means no trailing blank.
  auto bare = commandLine(R"(C:\Windows\system32\rundll32.exe)", {});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, R"("C:\Windows\system32\rundll32.exe")");
}

TEST(CommandLine, RefusesWhatCannotBeWritten) {
  // The explicit length keeps the bytes from the NUL on.
  const std::string withNul("a\0b", 3);
  struct Case {
    std::string exe;
    std::vector<std::string> args;
  };
  // A quote in the program path is refused, while in an argument it is escaped. A NUL is refused
  // in either, since it would end the line early.
  const Case cases[] = {
      {"", {}},
      {R"(C:\a"b.exe)", {}},
      {std::string("C:\\a.exe\0-evil", 14), {}},
      {R"(C:\a.exe)", {"ok", withNul}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(commandLine(c.exe, c.args).ok()) << "exe: " << c.exe;
  }
}

}  // namespace
