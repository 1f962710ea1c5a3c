/*
 * Tests the capsule decoder and the capsule header writer on byte strings built by hand. The
 * helpers build capsules from varints and feed a stream to the decoder in chosen chunk sizes,
 * copying out what it delivers, so one expected list serves many ways of cutting the same stream.
 * Further tests call the decoder directly to check consumed counts, views into the input,
 * unfinished streams, size limits and skipping.
 */
#include "pexil/internal/wire/capsule.h"

#include "pexil/internal/test_bytes.h"
#include "pexil/internal/wire/varint.h"

#include <gtest/gtest.h>

#include <random>

namespace pexil::internal {
namespace {

using testbytes::Bytes;
using testbytes::concat;
using testbytes::fromHex;

Bytes varint(std::uint64_t v) {
  // A varint takes at most 8 bytes, so the buffer starts at that size and is cut to the length
  // that putVarint returns.
  Bytes out(8);
  out.resize(putVarint(out, v));
  return out;
}

Bytes capsule(std::uint64_t type, const Bytes& value) {
  return concat({varint(type), varint(value.size()), value});
}

// The step of 31 is odd, so any 256 bytes in a row are all different, and a lost, repeated or
// shifted byte breaks the comparison. For example, pattern(3, 5) gives 5, 36, 67.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

struct Decoded {
  std::uint64_t type;
  Bytes value;
  bool operator==(const Decoded&) const = default;
};

// Feeds stream in chunks of the given sizes (cycled), as a body reader would,
// copying out each capsule before the next call as the contract requires.
base::Result<std::vector<Decoded>> decodeInChunks(CapsuleDecoder& d, const Bytes& stream,
                                                  const std::vector<std::size_t>& sizes) {
  std::vector<Decoded> out;
  std::size_t at = 0;
  for (std::size_t k = 0; at < stream.size(); ++k) {
    // The sizes repeat from the start when the list runs out, and the last chunk is cut to what is
    // left of the stream.
    const std::size_t n = std::min(sizes[k % sizes.size()], stream.size() - at);
    std::span<const std::uint8_t> chunk(stream.data() + at, n);
    at += n;
    // One call delivers at most one capsule and may leave input unread, so the same chunk is
    // offered again from where the decoder stopped.
    while (!chunk.empty()) {
      auto step = d.next(chunk);
      if (!step) return step.error();
      // A step that neither takes input nor delivers a capsule would repeat with the same chunk,
      // so it counts as a failure.
      if (step->consumed == 0 && !step->capsule) ADD_FAILURE() << "no progress";
      if (step->capsule) {
        const auto& c = *step->capsule;
        out.push_back({c.type, Bytes(c.value.begin(), c.value.end())});
      }
      chunk = chunk.subspan(step->consumed);
    }
  }
  return out;
}

// A body with every kind of capsule around the edges that matter: a long
// skipped capsule, empty values, an 8-byte type varint, non-minimal lengths.
struct Body {
  Bytes stream;
  std::vector<Decoded> datagrams;  // what Keep::kDatagrams must deliver
  std::vector<Decoded> all;        // what Keep::kAll must deliver
};

Body mixedBody() {
  const Bytes small = pattern(60, 1), full = pattern(1280, 2),
              assign = fromHex("00 04 0a000001 20");
  const Bytes unknown = pattern(5000, 3);
  Body b;
  // DATAGRAM capsules appear with their type and length in short and in longer varint forms,
  // because the decoder must go by the value and not by the encoding. The skipped capsules sit
  // between them, so a wrong skip length would spoil the capsules that follow.
  b.stream = concat({
      capsule(0, small),
      capsule(0x2a, unknown),
      capsule(0, {}),
      capsule(kCapsuleAddressAssign, assign),
      capsule(0x3fffffffffffffff, pattern(3, 4)),
      fromHex("00 c0000000 00000500"),
      full,  // 1280 with an 8-byte length
      fromHex("4000 4003"),
      pattern(3, 5),  // DATAGRAM, 2-byte type and length
      capsule(0x17, {}),
  });
  // Empty datagrams are delivered like the others, while every other type is missing from this
  // list.
  b.datagrams = {{0, small}, {0, {}}, {0, full}, {0, pattern(3, 5)}};
  b.all = {{0, small},
           {0x2a, unknown},
           {0, {}},
           {kCapsuleAddressAssign, assign},
           {0x3fffffffffffffff, pattern(3, 4)},
           {0, full},
           {0, pattern(3, 5)},
           {0x17, {}}};
  return b;
}

TEST(CapsuleDecoder, SameResultForEveryChunking) {
  const Body body = mixedBody();
  // Chunks of one byte cut every varint and value. The first capsule is 2 header bytes and 60
  // value bytes, so a first chunk of 61 stops one byte short of its end.
  const std::vector<std::vector<std::size_t>> chunkings = {
      {body.stream.size()}, {4096}, {1}, {2}, {3, 7}, {5000, 1, 9}, {61, 62}, {1281}};
  for (auto keep : {CapsuleDecoder::Keep::kDatagrams, CapsuleDecoder::Keep::kAll}) {
    const auto& want = keep == CapsuleDecoder::Keep::kAll ? body.all : body.datagrams;
    for (const auto& sizes : chunkings) {
      SCOPED_TRACE(testing::Message() << "first chunk " << sizes[0]);
      CapsuleDecoder d(keep);
      auto got = decodeInChunks(d, body.stream, sizes);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, want);
      // The stream ends exactly on a capsule boundary, so the decoder must not still be waiting
      // for more.
      EXPECT_FALSE(d.midCapsule());
    }
  }
}

TEST(CapsuleDecoder, EverySplitPointInTwoChunks) {
  const Body body = mixedBody();
  for (std::size_t split = 1; split < body.stream.size(); ++split) {
    CapsuleDecoder d;
    // The second size is larger than what remains and is cut to fit, which gives exactly two
    // chunks.
    auto got = decodeInChunks(d, body.stream, {split, body.stream.size()});
    ASSERT_TRUE(got.ok()) << split;
    ASSERT_EQ(*got, body.datagrams) << "split at " << split;
  }
}

TEST(CapsuleDecoder, RandomChunkSizesWithFixedSeed) {
  const Body body = mixedBody();
  // The fixed seed makes the engine produce the same numbers in every run, so a failing round can
  // be repeated.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> size(1, 300);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> sizes(16);
    for (auto& s : sizes) s = size(rng);
    // Odd rounds keep all capsules and even rounds only datagrams; the expected list below uses
    // the same test.
    CapsuleDecoder d(round % 2 ? CapsuleDecoder::Keep::kAll : CapsuleDecoder::Keep::kDatagrams);
    auto got = decodeInChunks(d, body.stream, sizes);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(*got, round % 2 ? body.all : body.datagrams) << "round " << round;
  }
}

TEST(CapsuleDecoder, WholeValueInInputIsDeliveredWithoutCopy) {
  const Bytes stream = capsule(0, pattern(100, 9));
  CapsuleDecoder d;
  auto step = d.next(stream);
  ASSERT_TRUE(step.ok());
  ASSERT_TRUE(step->capsule.has_value());
  // An equal address proves that the value is a view into the caller's input, so the input must
  // outlive any use of it.
  EXPECT_EQ(step->capsule->value.data(), stream.data() + 3);  // type 1 byte, length 2
  EXPECT_EQ(step->consumed, stream.size());
}

TEST(CapsuleDecoder, OneCapsuleAtATimeLeavesTheRestUnread) {
  const Bytes stream = concat({capsule(0, pattern(10, 1)), capsule(0, pattern(20, 2))});
  CapsuleDecoder d;
  auto first = d.next(stream);
  ASSERT_TRUE(first.ok() && first->capsule);
  // The first capsule takes 12 bytes: one for the type, one for the length and 10 for the value.
  // The second call starts right behind it.
  EXPECT_EQ(first->consumed, 12u);
  EXPECT_EQ(first->capsule->value.size(), 10u);
  auto second = d.next(std::span(stream).subspan(first->consumed));
  ASSERT_TRUE(second.ok() && second->capsule);
  EXPECT_EQ(second->capsule->value.size(), 20u);
}

TEST(CapsuleDecoder, MidCapsuleTellsACutStream) {
  const Bytes stream = capsule(0, pattern(300, 1));  // 1-byte type, 2-byte length
  // The whole capsule is 1 + 2 + 300 = 303 bytes. Only cuts at 0 and 303 fall on a boundary; a cut
  // at 3 has a complete header but no value yet and still counts as inside.
  const struct {
    std::size_t cut;
    bool mid;
  } cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {302, true}, {303, false}};
  for (const auto& c : cases) {
    CapsuleDecoder d;
    ASSERT_TRUE(d.next(std::span(stream).first(c.cut)).ok());
    EXPECT_EQ(d.midCapsule(), c.mid) << "cut " << c.cut;
  }
  CapsuleDecoder skipping;
  // The header announces 16 bytes and only two follow. A skipped capsule counts as unfinished too,
  // even though it would never be delivered.
  ASSERT_TRUE(skipping.next(fromHex("2a 10 0102")).ok());  // inside a skipped value
  EXPECT_TRUE(skipping.midCapsule());
}

TEST(CapsuleDecoder, OversizedValuesAreAStreamErrorWithoutAllocating) {
  // 80010000 is a four-byte varint for 65536, one more than the largest length that the header
  // test below decodes. Type 1 is skipped when only datagrams are kept, so its size matters only
  // with kAll.
  const struct {
    const char* name;
    CapsuleDecoder::Keep keep;
    Bytes header;
  } cases[] = {
      {"DATAGRAM of 2^62-1", CapsuleDecoder::Keep::kDatagrams, fromHex("00 ffffffffffffffff")},
      {"DATAGRAM of 65536", CapsuleDecoder::Keep::kDatagrams, fromHex("00 80010000")},
      {"kept control capsule of 65536", CapsuleDecoder::Keep::kAll, fromHex("01 80010000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapsuleDecoder d(c.keep);
    // Only 64 value bytes follow the header, so the error has to come from the announced length
    // and not from the amount received.
    auto step = d.next(concat({c.header, pattern(64, 1)}));
    ASSERT_FALSE(step.ok());
    EXPECT_NE(step.error().message().find("too large"), std::string::npos);
    // Final: the stream cannot be resynchronised, so later input fails too.
    EXPECT_FALSE(d.next(capsule(0, pattern(4, 1))).ok());
  }
}

TEST(CapsuleDecoder, LargestAcceptedDatagramArrivesWhole) {
  const Bytes big = pattern(kMaxCapsuleValue, 7);
  CapsuleDecoder d;
  // The value is much longer than a chunk, so it has to be gathered over many calls before it is
  // delivered.
  auto got = decodeInChunks(d, capsule(0, big), {4096});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].value, big);
}

TEST(CapsuleDecoder, SkipsAnUnknownCapsuleOfAnyDeclaredLength) {
  // 2^62-1 bytes announced: we stream past what arrives and stay in it.
  CapsuleDecoder d;
  // The eight ff bytes hold the largest varint, 2^62-1. The size limit does not apply to a skipped
  // type, because none of its value is kept.
  auto header = d.next(fromHex("2a ffffffffffffffff"));
  ASSERT_TRUE(header.ok());
  const Bytes chunk(4096, 0);  // a DATAGRAM-looking byte pattern must stay value
  // This feeds 256 * 4096 bytes, 1 MiB, and each call must take its whole chunk without delivering
  // anything.
  for (int i = 0; i < 256; ++i) {
    auto step = d.next(chunk);
    ASSERT_TRUE(step.ok());
    ASSERT_EQ(step->consumed, chunk.size());
    ASSERT_FALSE(step->capsule.has_value());
  }
  EXPECT_TRUE(d.midCapsule());

  // A bounded unknown capsule is skipped and the next packet still arrives.
  CapsuleDecoder d2;
  // 70000 is more than a kept capsule may hold, yet skipping it must neither fail nor disturb the
  // one-byte datagram behind it.
  auto got =
      decodeInChunks(d2, concat({capsule(0x2a, pattern(70000, 1)), capsule(0, {0x45})}), {4096});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<Decoded>{{0, {0x45}}}));
}

TEST(CapsuleHeader, EncodesDatagramHeadersThatTheDecoderReads) {
  const struct {
    std::size_t length;
    // The lengths sit on both sides of the varint steps: 63 still fits one byte, 64 needs two
    // (4040), and 65535 needs four (8000ffff).
    const char* hex;
  } cases[] = {{0, "0000"}, {63, "003f"}, {64, "004040"}, {1280, "004500"}, {65535, "00 8000ffff"}};
  for (const auto& c : cases) {
    auto h = capsuleHeader(kCapsuleDatagram, c.length);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(Bytes(h->bytes().begin(), h->bytes().end()), fromHex(c.hex)) << c.length;

    // Sent as two pieces, header then packet, as the gather write does.
    const Bytes packet = pattern(c.length, 3);
    CapsuleDecoder d;
    std::vector<Decoded> got;
    // For length 0 the second piece is empty and its loop never runs, so the capsule must already
    // be delivered from the header alone.
    for (auto piece :
         {std::span<const std::uint8_t>(h->bytes()), std::span<const std::uint8_t>(packet)}) {
      while (!piece.empty()) {
        auto step = d.next(piece);
        ASSERT_TRUE(step.ok());
        if (step->capsule)
          got.push_back({step->capsule->type,
                         Bytes(step->capsule->value.begin(), step->capsule->value.end())});
        piece = piece.subspan(step->consumed);
      }
    }
    ASSERT_EQ(got, (std::vector<Decoded>{{0, packet}})) << c.length;
  }
  // A varint holds at most 62 bits, so a type or length one above that maximum cannot be written
  // and must give an error.
  EXPECT_FALSE(capsuleHeader(kMaxVarint + 1, 0).ok());
  EXPECT_FALSE(capsuleHeader(0, kMaxVarint + 1).ok());
}

}  // namespace
}  // namespace pexil::internal
