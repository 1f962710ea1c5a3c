/*
 * Fixes the limits of the text and encoding helpers in base: trimming knows Unicode white space,
 * whereas case folding stops at ASCII.
 */
#include "base/text.h"
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  abc\n", "abc"},
      {"\t\r\nabc \v\f", "abc"},
      {"\u00a0abc\u3000", "abc"},
      {"\u2003a b\u2029", "a b"},
      {"abc\u200b", "abc\u200b"},  // zero-width space is not white space
      {"   ", ""},
      {"\xff abc", "\xff abc"},  // invalid UTF-8 is kept
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::trimSpace(in), want) << in;
}

TEST(Text, AsciiCaseOnly) {
  EXPECT_EQ(base::asciiLower("Content-TYPE: \xC3\x84"), "content-type: \xC3\x84");
  EXPECT_TRUE(base::equalsIgnoreCase("Location", "lOCATION"));
  EXPECT_FALSE(base::equalsIgnoreCase("Location", "Location:"));
  EXPECT_FALSE(base::equalsIgnoreCase("\xC3\x84", "\xC3\xA4"));  // not ASCII: as it is
  EXPECT_TRUE(base::startsWithIgnoreCase("HTTP/1.1 200", "http/"));
  // The text is shorter than the prefix, so a match of the characters that are there must not be
  // enough.
  EXPECT_FALSE(base::startsWithIgnoreCase("HTT", "http/"));
}

TEST(Encoding, HexDigitsAndPercentEscapes) {
  EXPECT_EQ(base::hexDigitValue('0'), 0);
  EXPECT_EQ(base::hexDigitValue('f'), 15);
  EXPECT_EQ(base::hexDigitValue('F'), 15);
  // -1 lies outside the digit values 0 to 15, so a caller can tell a bad character from '0'.
  EXPECT_EQ(base::hexDigitValue('g'), -1);
  std::string out;
  // The escapes pile up in one string, which also shows that the helper appends; 0x00 must still
  // give two digits.
  for (unsigned char c : {0x00, 0x2f, 0xff}) base::appendPercentEscape(out, c);
  EXPECT_EQ(out, "%00%2F%FF");
}

}  // namespace
