/*
 * Checks the decoding of URL-encoded form text into ordered name and value pairs, and the lookup
 * of a name's first value.
 */
#include "ui/form.h"

#include <gtest/gtest.h>

namespace {

TEST(Form, Decoding) {
  // Empty pieces between ampersands vanish, repeated names stay in order, and only the first
  // equals sign splits. One bad escape or a semicolon fails the whole form.
  const struct {
    const char* text;
    bool ok;
    ui::FormValues want;
  } cases[] = {
      {"t=abc", true, {{"t", "abc"}}},
      {"t=a+b%2Bc%2f", true, {{"t", "a b+c/"}}},
      {"t=1&&t=2&", true, {{"t", "1"}, {"t", "2"}}},
      {"t", true, {{"t", ""}}},
      {"=x&a==b", true, {{"", "x"}, {"a", "=b"}}},
      {"", true, {}},
      {"t=%zz", false, {}},
      {"t=%4", false, {}},
      {"t=%", false, {}},
      {"t=ok&bad=%g0", false, {}},
      {"%zz=1&t=ok", false, {}},
      {"a=1;b=2", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ui::parseForm(c.text);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Form, FirstValue) {
  const ui::FormValues v{{"a", "1"}, {"t", "first"}, {"t", "second"}};
  ASSERT_NE(ui::firstFormValue(v, "t"), nullptr);
  EXPECT_EQ(*ui::firstFormValue(v, "t"), "first");
  // Names are matched by exact case.
  EXPECT_EQ(ui::firstFormValue(v, "T"), nullptr);
}

}  // namespace
