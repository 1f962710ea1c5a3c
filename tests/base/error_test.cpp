/*
 * Checks that errors keep their message, cause and kind when wrapped, and that Result and Status
 * tell success from failure. Wrapping puts a prefix before the inner message, and a kind set on an
 * inner error is still found from the outermost one.
 */
#include "base/error.h"
#include "base/result.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

// Errors are given a kind by address, so kinds have static storage and outlive the errors that
// point to them.
constexpr base::ErrorKind kClosed{"closed"};
constexpr base::ErrorKind kOther{"other"};

TEST(Error, WrapKeepsCauseAndKind) {
  const base::Error inner("use of closed connection", &kClosed);
  const base::Error mid = base::Error::wrap("connect-ip: ", inner);
  const base::Error outer = base::Error::wrap("connection closed while reading: ", mid);

  EXPECT_EQ(outer.message(),
            "connection closed while reading: connect-ip: use of closed connection");
  EXPECT_TRUE(outer.is(kClosed));
  EXPECT_FALSE(outer.is(kOther));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), mid.message());
  EXPECT_EQ(fmt::format("tunnel: {}", outer), "tunnel: " + outer.message());
}

TEST(Error, WrapWithKindMarksTheOuterError) {
  // The kind belongs to the new outer error; the wrapped one stays without it.
  const base::Error e = base::Error::wrap("x: ", base::Error("y"), kOther);
  EXPECT_TRUE(e.is(kOther));
  EXPECT_FALSE(e.cause()->is(kOther));
}

TEST(Error, SystemErrorMapsNotFound) {
  EXPECT_TRUE(base::systemError("open x", ENOENT).is(base::kNotFound));
  EXPECT_FALSE(base::systemError("open x", EACCES).is(base::kNotFound));
}

TEST(Result, HoldsValueOrError) {
  base::Result<int> good = 7;
  base::Result<int> bad = base::Error("no");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no");
  base::Status fine;
  EXPECT_TRUE(fine.ok());
}

}  // namespace
