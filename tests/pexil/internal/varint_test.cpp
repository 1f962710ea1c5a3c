/*
 * Checks the variable-length integer writer and reader against fixed hex strings, so a matching
 * mistake in both cannot hide. One table of values and shortest encodings drives the round trip
 * and the truncation test; two further tests cover encodings longer than needed and writes that
 * must be refused.
 */
#include "pexil/internal/wire/varint.h"

#include "pexil/internal/test_bytes.h"

#include <gtest/gtest.h>

namespace pexil::internal {
namespace {

using testbytes::Bytes;
using testbytes::fromHex;
using testbytes::toHex;

// The top two bits of the first byte give the length: 00, 01, 10 and 11 mean 1, 2, 4 and 8 bytes.
// 15293 is 0x3bbd, which with 01 on top becomes 7bbd.
struct Shortest {
  std::uint64_t value;
  const char* hex;
};

// The boundaries of each length, and the examples of RFC 9000 appendix A.1.
const Shortest kShortest[] = {
    {0, "00"},
    {37, "25"},
    {63, "3f"},
    {64, "4040"},
    {15293, "7bbd"},
    {16383, "7fff"},
    {16384, "80004000"},
    {494878333, "9d7f3e7d"},
    {(1ull << 30) - 1, "bfffffff"},
    {1ull << 30, "c000000040000000"},
    {151288809941952652ull, "c2197c5eff14e88c"},
    {kMaxVarint, "ffffffffffffffff"},
};

TEST(Varint, EncodesShortestAndDecodesBack) {
  for (const auto& c : kShortest) {
    SCOPED_TRACE(c.value);
    // Eight bytes hold the longest form; only the first n are compared.
    Bytes out(8, 0xee);
    const std::size_t n = putVarint(out, c.value);
    EXPECT_EQ(n, varintSize(c.value));
    EXPECT_EQ(toHex(std::span(out).first(n)), c.hex);

    const Bytes wire = fromHex(c.hex);
    const auto got = readVarint(wire);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->size, wire.size());
  }
}

TEST(Varint, AcceptsLongerEncodingsThanNeeded) {
  const struct {
    const char* hex;
    std::uint64_t value;
  } cases[] = {{"4025", 37},
               {"80000025", 37},
               {"c000000000000025", 37},
               {"4000", 0},
               {"c000000000003fff", 16383}};
  for (const auto& c : cases) {
    const Bytes wire = fromHex(c.hex);
    const auto got = readVarint(wire);
    ASSERT_TRUE(got.has_value()) << c.hex;
    EXPECT_EQ(got->value, c.value) << c.hex;
    EXPECT_EQ(got->size, wire.size()) << c.hex;
  }
}

TEST(Varint, TruncatedInputAsksForMoreAndTrailingBytesAreLeft) {
  for (const auto& c : kShortest) {
    const Bytes wire = fromHex(c.hex);
    // A cut of 0 also covers empty input.
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
      EXPECT_FALSE(readVarint(std::span(wire).first(cut)).has_value()) << c.hex << " cut " << cut;
    }
    Bytes longer = wire;
    // The extra byte must not count towards the reported size.
    longer.push_back(0xff);
    const auto got = readVarint(longer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size, wire.size());
  }
}

TEST(Varint, RefusesWhatCannotBeWritten) {
  Bytes out(8, 0xee);
  // kMaxVarint is 2^62 - 1, so one more needs a bit that the length prefix occupies.
  EXPECT_EQ(varintSize(kMaxVarint + 1), 0u);
  EXPECT_EQ(putVarint(out, kMaxVarint + 1), 0u);
  EXPECT_EQ(putVarint(std::span(out).first(1), 64), 0u);  // needs 2 bytes
  EXPECT_EQ(putVarint(std::span(out).first(3), 16384), 0u);
  EXPECT_EQ(out, Bytes(8, 0xee)) << "a refused write must leave the output alone";
}

}  // namespace
}  // namespace pexil::internal
