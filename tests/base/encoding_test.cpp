/*
 * Checks the text encoders: both Base64 alphabets, hex and JSON string quoting. Encoders are
 * compared with fixed output, and decoders are checked mostly for which input they accept or
 * refuse.
 */
#include "base/encoding.h"
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, StandardRoundTripsAndPads) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto back = base::base64Decode(base::base64Encode(s));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base::base64Encode("fo"), "Zm8=");
  // The bits of FB FF split into 62, 63 and 60, so this input yields both characters in which the
  // two alphabets differ.
  EXPECT_EQ(base::base64Encode(std::string("\xfb\xff", 2)), "+/8=");
}

TEST(Base64, StandardDecodeRules) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"Zm9v", true},     {"Zm8=", true},      {"Zm8", false},    // padding required
      {"Zm9v\r\n", true}, {"Zm\n9v", true},    {"Zm9v ", false},  // only CR/LF skipped
      {"Zm-_", false},    {"Zg==Zg==", false}, {"=", false},     {"Z===", false},
  };
  for (const Case& c : cases) EXPECT_EQ(base::base64Decode(c.in).ok(), c.ok) << c.in;
}

TEST(Base64, RawUrlRejectsPadding) {
  EXPECT_EQ(base::base64UrlEncodeRaw(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_TRUE(base::base64UrlDecodeRaw("-_8").ok());
  EXPECT_FALSE(base::base64UrlDecodeRaw("-_8=").ok());
  EXPECT_FALSE(base::base64UrlDecodeRaw("+/8").ok());
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(base::base64UrlDecodeRaw("A").ok());
}

TEST(Hex, LowerCase) {
  // The explicit length is needed because the data starts with a zero byte.
  EXPECT_EQ(base::hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
}

TEST(JsonString, EscapesLikeTheProgramsFiles) {
  EXPECT_EQ(base::jsonString("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(base::jsonString("<a>&"), R"("\u003ca\u003e\u0026")");
  EXPECT_EQ(base::jsonString("-----BEGIN\nX\n"), R"("-----BEGIN\nX\n")");
  EXPECT_EQ(base::jsonString(std::string("\x01\t\r", 3)), R"("\u0001\t\r")");
  EXPECT_EQ(base::jsonString("\a\b\f\v\x7f"), "\"\\u0007\\b\\f\\u000b\x7f\"");
  EXPECT_EQ(base::jsonString("\xe2\x80\xa8\xe2\x80\xa9"), R"("\u2028\u2029")");
  EXPECT_EQ(base::jsonString("\xff"), R"("\ufffd")");
  EXPECT_EQ(base::jsonString("вход"), "\"вход\"");
}

}  // namespace
