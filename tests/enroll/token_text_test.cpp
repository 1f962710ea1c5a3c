/*
 * Checks two extractors that take a sign-in token out of text: findToken, which looks for a
 * three-part token behind token=, and linkToken, which takes what follows the first token= in a
 * link. Both run through tables that pair an input with the expected result, where nullopt means
 * that nothing may be found. One more case gives findToken over two megabytes of near misses.
 */
#include "enroll/token_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The second and third runs contain both - and _, so a matcher that takes letters and digits alone
// would cut this token short.
constexpr char kJwt[] = "eyJhbGciOi.eyJpc3Mi_-9.c2ln-_x";

struct FindCase {
  const char* name;
  std::string text;
  std::optional<std::string> want;
};

TEST(FindToken, Table) {
  const std::string jwt = kJwt;
  // In the row with two parts only, the newline ends the second run before another dot, so the
  // search has to go on to the next token= instead of giving up.
  const FindCase cases[] = {
      {"in a page", "<a href=\"com.cloudflare.warp://x/auth?token=" + jwt + "\">", jwt},
      {"whole text", "token=" + jwt, jwt},
      {"ends at the first other character", "token=" + jwt + "&next=1", jwt},
      {"a dot after the third run ends it", "token=" + jwt + ".more", jwt},
      {"first of two", "token=" + jwt + " token=eyJb.c.d", jwt},
      {"skips a non-token after token=", "token=abc token=" + jwt, jwt},
      {"skips an empty run", "token=eyJa..c token=" + jwt, jwt},
      {"skips two parts only", "token=eyJa.b\ntoken=" + jwt, jwt},
      {"needs a character after eyJ", "token=eyJ.b.c", std::nullopt},
      {"needs a third run", "token=eyJa.b.", std::nullopt},
      {"eyJ is case-sensitive", "token=EYJa.b.c", std::nullopt},
      {"token= is case-sensitive", "Token=" + jwt, std::nullopt},
      {"no token= at all", jwt, std::nullopt},
      {"padding is not part of a run", "token=eyJa=.b.c", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const FindCase& c : cases) {
    auto got = enroll::findToken(c.text);
    if (!c.want) {
      // gtest evaluates the streamed message only when the check fails, so got is dereferenced
      // only when it holds a value.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

// A megabyte of text that nearly matches everywhere, with the token at the
// very end: a backtracking matcher would run out of stack or time here.
TEST(FindToken, TokenAtTheEndOfAMegabyte) {
  std::string text;
  while (text.size() < (1u << 20)) text += "token=eyJaaaa.bbbb token=";
  text += std::string(1 << 20, 'a');
  text += "token=";
  text += kJwt;
  auto got = enroll::findToken(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kJwt);
}

// Here want may hold an empty string: token= with nothing behind it is an empty token, while a
// link without token= gives nullopt.
struct LinkCase {
  const char* name;
  std::string link;
  std::optional<std::string> want;
};

TEST(LinkToken, Table) {
  const LinkCase cases[] = {
      {"plain", "com.cloudflare.warp://acme/auth?token=abc.def.ghi", "abc.def.ghi"},
      {"followed by &", "com.cloudflare.warp://a/auth?token=abc&next=1", "abc"},
      {"followed by #", "x?token=abc#frag", "abc"},
      {"followed by /", "x?token=abc/more", "abc"},
      {"followed by a quote", "x?token=abc\"rest", "abc"},
      {"followed by a space", "x?token=abc rest", "abc"},
      {"first occurrence wins", "x?token=one&token=two", "one"},
      {"percent-encoding kept", "x?token=ab%2Ecd", "ab%2Ecd"},
      {"empty token", "x?token=&x=1", ""},
      {"token at the very end", "x?token=", ""},
      {"no token=", "com.cloudflare.warp://acme/auth?code=abc", std::nullopt},
  };
  for (const LinkCase& c : cases) {
    auto got = enroll::linkToken(c.link);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

}  // namespace
