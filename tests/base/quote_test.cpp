/*
 * Compares base::quote and base::formatDuration with tables of input and expected text. The loops
 * use EXPECT_EQ, so a wrong row does not stop the later ones, and they print the expected text to
 * name the row.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Quote, MatchesGoRules) {
  struct Case {
    std::string in, want;
  };
  // The row with \x00 passes its length, because a string made from the bare literal would end at
  // the NUL and repeat the empty case.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},                 // invalid UTF-8 bytes
      {"вход", "\"вход\""},                          // printable UTF-8 kept
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte-order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
      {"\xf0\x9f\x92\x8e", "\"\xf0\x9f\x92\x8e\""},  // gem stone stays
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate
      {"10.0.0.1:443", R"("10.0.0.1:443")"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.want;
}

TEST(FormatDuration, MatchesGoShortForm) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // Once a larger unit appears the smaller ones stay even at zero, so 1h gives 1h0m0s; 3723s is
  // 3600 + 120 + 3, hence 1h2m3.004s with the 4ms.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {300ms, "300ms"},
      {1500us, "1.5ms"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {6h, "6h0m0s"},
      {3723s + 4ms, "1h2m3.004s"},
      {-2s, "-2s"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::formatDuration(c.in), c.want) << c.want;
}

}  // namespace
