// The HTTP/3 framing of our own (h3/h3_codec.h), the CONNECT request's
// fields, the HTTP datagram layout, the QUIC close texts and the retry rule
// of HTTP/3 mode: pure functions, checked byte for byte.
#include "pexil/internal/h3/h3_codec.h"

#include "pexil/internal/h3/quic_connection.h"
#include "pexil/internal/maintain/connect_tunnel.h"
#include "pexil/internal/wire/datagram.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

namespace pexil::internal {
namespace {

using testbytes::Bytes;
using testbytes::concat;
using testbytes::fromHex;
using testbytes::toHex;

// Everything the reader delivers for input fed in pieces of at most `piece`
// bytes: kept frames whole as "type:hex", DATA joined into one "data:hex"
// per run; or the reader's error.
std::vector<std::string> readAll(const Bytes& input, std::size_t piece, std::string* error) {
  // One reader serves the whole input, since it has to remember partly read frames from one piece
  // to the next.
  H3FrameReader reader;
  std::vector<std::string> out;
  std::size_t at = 0;
  // This outlives a piece, because the reader passes DATA on as it arrives. Joining the parts
  // makes the result the same for every piece size.
  bool lastWasData = false;
  while (at < input.size()) {
    const std::size_t n = std::min(piece, input.size() - at);
    // The inner loop offers the rest of a piece again after each step, as one step can stop at the
    // end of a frame with input left over.
    std::span<const std::uint8_t> chunk(input.data() + at, n);
    while (!chunk.empty()) {
      auto step = reader.next(chunk);
      if (!step) {
        *error = step.error().message();
        // Frames delivered before the error are still returned, so a caller can check that nothing
        // came out ahead of it.
        return out;
      }
      EXPECT_GT(step->consumed, 0u);
      chunk = chunk.subspan(step->consumed);
      // Skipped frames and incomplete input deliver nothing and leave lastWasData as it was, so
      // DATA on both sides of a skipped frame is still joined.
      if (!step->frame) continue;
      const auto& f = *step->frame;
      if (f.type == kH3FrameData && lastWasData) {
        out.back() += toHex(f.payload);
      } else {
        out.push_back(fmt::format("{:x}:{}", f.type, toHex(f.payload)));
      }
      lastWasData = f.type == kH3FrameData;
    }
    at += n;
  }
  // Input that stops inside a frame is no reader error; this text is made here so the tests can
  // treat it like one.
  if (reader.midFrame()) *error = "mid-frame";
  return out;
}

TEST(H3Codec, ControlStreamPrefaceIsExactlyOurSettings) {
  // Stream type 0, SETTINGS (4) of 7 bytes: QPACK_MAX_TABLE_CAPACITY 0,
  // H3_DATAGRAM 1, 0x276 (a two-byte varint) 1.
  EXPECT_EQ(controlStreamPreface(), fromHex("000407 0100 3301 427601"));
}

TEST(H3Codec, SettingsRoundTrip) {
  // The values sit on varint limits: 16383 is the largest for two bytes and 16384 needs four,
  // 1073741823 is the largest for four and 0x40000000 needs eight, and 2^62-1 is the largest of
  // all. The first case is an empty SETTINGS frame.
  const H3Settings cases[] = {
      {},
      {{0x01, 0}, {0x33, 1}, {0x276, 1}},
      {{0x06, 16383}, {0x07, 16384}, {0x08, 1}},
      // Reserved (grease) identifiers are ordinary entries; large values.
      {{0x21, 0}, {0x1f * 7 + 0x21, (std::uint64_t{1} << 62) - 1}, {0x4000'0000, 1073741823}},
  };
  for (const auto& settings : cases) {
    const Bytes frame = encodeSettingsFrame(settings);
    std::string error;
    // This pass proves that the encoder wrote exactly one complete frame. A second reader below
    // then hands out the raw payload, which readAll only returns as hex text.
    const auto frames = readAll(frame, frame.size(), &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(frames.size(), 1u);
    H3FrameReader reader;
    auto step = reader.next(frame);
    ASSERT_TRUE(step.ok());
    ASSERT_TRUE(step->frame.has_value());
    EXPECT_EQ(step->frame->type, kH3FrameSettings);
    auto parsed = parseSettings(step->frame->payload);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(*parsed, settings);
  }
}

TEST(H3Codec, SettingsThatAreRefused) {
  struct Case {
    const char* name;
    const char* payload;
    const char* error;
  };
  // In 33 40 the byte 40 announces a two-byte value whose second byte is absent. The repeated
  // identifier is refused although another setting stands between the two and the values differ.
  const Case cases[] = {
      {"identifier without a value", "3301 33", "h3: malformed SETTINGS frame"},
      {"value cut inside its varint", "33 40", "h3: malformed SETTINGS frame"},
      {"identifier cut inside its varint", "4276", "h3: malformed SETTINGS frame"},
      {"identifier given twice", "3301 0100 3300", "h3: setting 0x33 given twice"},
      {"HTTP/2's ENABLE_PUSH", "0201", "h3: HTTP/2 setting 0x2 in SETTINGS"},
      {"HTTP/2's MAX_CONCURRENT_STREAMS", "0301", "h3: HTTP/2 setting 0x3 in SETTINGS"},
      {"HTTP/2's INITIAL_WINDOW_SIZE", "0401", "h3: HTTP/2 setting 0x4 in SETTINGS"},
      {"HTTP/2's MAX_FRAME_SIZE", "0501", "h3: HTTP/2 setting 0x5 in SETTINGS"},
      {"reserved identifier 0", "0000", "h3: HTTP/2 setting 0x0 in SETTINGS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseSettings(fromHex(c.payload));
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  // A setting that is not in the list gives nullopt, which a caller can tell apart from a setting
  // sent with the value 0.
  EXPECT_EQ(settingValue({{0x33, 1}, {0x276, 5}}, 0x276), std::optional<std::uint64_t>(5));
  EXPECT_EQ(settingValue({{0x33, 1}}, 0x08), std::nullopt);
}

TEST(H3Codec, FrameStreamInAnySplit) {
  // Unknown and reserved frame types are skipped whatever their length,
  // DATA streams through, kept frames come whole.
  const Bytes stream = concat({
      fromHex("21 03 aabbcc"),                 // reserved type 0x21
      fromHex("01 04 00008f90"),               // HEADERS
      fromHex("00 03 616263"),                 // DATA "abc"
      fromHex("00 00"),                        // empty DATA
      fromHex("4f40 4102"), Bytes(258, 0x55),  // type 0xf40, 258 bytes
      fromHex("0d 01 07"),                     // MAX_PUSH_ID: not ours, skipped
      fromHex("00 02 6465"),                   // DATA "de"
      fromHex("07 01 00"),                     // GOAWAY
      fromHex("01 00"),                        // empty HEADERS
  });
  // The DATA frames abc and de form one entry, as only an empty DATA frame and two skipped frames
  // lie between them. GOAWAY ends that run, and the empty HEADERS frame is still delivered, with
  // nothing after the colon.
  const std::vector<std::string> want{"1:00008f90", "0:6162636465", "7:00", "1:"};
  // Pieces of one byte cut inside every multi-byte varint and payload, while the last size gives
  // the whole stream at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            std::size_t{260}, stream.size()}) {
    SCOPED_TRACE(piece);
    std::string error;
    EXPECT_EQ(readAll(stream, piece, &error), want);
    EXPECT_EQ(error, "");
  }
}

TEST(H3Codec, TruncatedAndForbiddenFrames) {
  struct Case {
    const char* name;
    const char* input;
    const char* error;  // "mid-frame" when the input just stops inside a frame
  };
  // In the last case 80010001 is a four-byte varint for 65537. No payload follows, so the frame
  // has to be refused on its header alone.
  const Case cases[] = {
      {"cut inside the type varint", "40", "mid-frame"},
      {"cut between type and length", "01", "mid-frame"},
      {"cut inside the length varint", "01 40", "mid-frame"},
      {"HEADERS payload cut short", "01 05 0000", "mid-frame"},
      {"skipped frame cut short", "21 05 00", "mid-frame"},
      {"HTTP/2 PRIORITY", "02 00", "h3: frame type 0x2 is not allowed"},
      {"HTTP/2 PING", "06 00", "h3: frame type 0x6 is not allowed"},
      {"HTTP/2 WINDOW_UPDATE", "08 00", "h3: frame type 0x8 is not allowed"},
      {"HTTP/2 CONTINUATION", "09 00", "h3: frame type 0x9 is not allowed"},
      {"HEADERS larger than we hold", "01 80010001",
       "h3: frame of type 0x1 too large (65537 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // Feeding single bytes makes the reader keep its state at every possible cut, and no frame may
    // come out before the failure.
    const auto frames = readAll(fromHex(c.input), 1, &error);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(error, c.error);
  }
  // An error is final.
  H3FrameReader reader;
  // 0000 would be a valid empty DATA frame for a new reader, but this one must repeat its first
  // error because the frame boundaries are lost.
  ASSERT_FALSE(reader.next(fromHex("0200")).ok());
  auto again = reader.next(fromHex("0000"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "h3: frame type 0x2 is not allowed");
}

TEST(H3Codec, ConnectRequestFields) {
  // The comparison includes the order. HTTP/3 requires the pseudo-header fields, those with a
  // colon, to come before the ordinary ones.
  const std::vector<std::pair<std::string, std::string>> want{
      {":method", "CONNECT"}, {":protocol", "cf-connect-ip"},
      {":scheme", "https"},   {":authority", "masque.example.com"},
      {":path", "/"},         {"capsule-protocol", "?1"},
  };
  EXPECT_EQ(connectIpRequestHeaders("masque.example.com"), want);
}

TEST(H3Codec, DatagramPayloadLayout) {
  // Quarter stream ID, context ID 0, the packet: the first from our own
  // bytes, the second written into the buffer's free byte.
  struct Case {
    std::int64_t stream;
    const char* prefix;
  };
  // The prefix is the stream ID divided by 4, as a varint: 252 gives 63 and fits one byte (3f),
  // 256 gives 64 and needs two (4040), and 400 gives 100 (4064).
  const Case cases[] = {{0, "00"}, {4, "01"}, {252, "3f"}, {256, "4040"}, {400, "4064"}};
  const Bytes packet = fromHex("4500001c");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    // Eight bytes are enough for the longest varint; only the first n of them are used.
    std::array<std::uint8_t, 8> out{};
    const std::size_t n = datagramStreamPrefix(out, c.stream);
    // The ee byte stands ahead of the packet and must turn into the context ID 00.
    Bytes buffer = concat({fromHex("ee"), packet});
    auto rest = datagramWithContextId(buffer, 1, packet.size());
    ASSERT_TRUE(rest.ok());
    // The two parts are joined here only for the comparison: first the stream prefix from out,
    // then the context ID and packet from buffer.
    Bytes payload(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    payload.insert(payload.end(), rest->begin(), rest->end());
    EXPECT_EQ(payload, concat({fromHex(c.prefix), fromHex("00 4500001c")}));
    EXPECT_EQ(rest->data(), buffer.data());  // in place, not a copy
  }
}

TEST(H3Codec, PeerCloseTexts) {
  struct Case {
    bool application;
    std::uint64_t code;
    const char* reason;
    const char* text;
  };
  // 0x131 is 0x100 + 49, the TLS alert for access denied, and 0x12a is 0x100 + 42, the one for a
  // bad certificate; there the reason x is left out of the text. The application flag is decided
  // first, so 0x100 with it set is no alert. An unlisted transport code is printed in hex.
  const Case cases[] = {
      {false, 0x0a, "", "PROTOCOL_VIOLATION (remote)"},
      {false, 0x0a, "go away", "PROTOCOL_VIOLATION (remote): go away"},
      {false, 0x00, "", "NO_ERROR (remote)"},
      {false, 0x10, "", "NO_VIABLE_PATH (remote)"},
      {false, 0x11, "", "unknown error code: 0x11 (remote)"},
      // TLS alerts travel as CRYPTO_ERROR 0x100 + alert.
      {false, 0x131, "", "remote error: tls: access denied"},
      {false, 0x12a, "x", "remote error: tls: bad certificate"},
      {true, 0x100, "", "Application error 0x100 (remote)"},
      {true, 0x0, "connect-ip dial failed",
       "Application error 0x0 (remote): connect-ip dial failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quicPeerCloseError(c.application, c.code, c.reason).message(), c.text);
  }
}

TEST(H3Codec, RetryRule) {
  struct Case {
    const char* text;  // nullptr: no error
    bool retry;
  };
  // A retry needs both parts in the text, the failure to read the response and PROTOCOL_VIOLATION.
  // The cases with only one of them, or with a failure to send, must not be retried.
  const Case cases[] = {
      {nullptr, false},
      {"connect-ip: failed to read response: PROTOCOL_VIOLATION (remote)", true},
      {"failed to read response ... PROTOCOL_VIOLATION", true},
      {"connect-ip: failed to read response: NO_ERROR (remote)", false},
      {"PROTOCOL_VIOLATION (remote)", false},
      {"connect-ip: failed to send request: PROTOCOL_VIOLATION (remote)", false},
      {"connect-ip: server responded with 403", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    if (!c.text) {
      // A null pointer means that there was no error, so there is nothing to retry; it is handled
      // apart because base::Error is built from a text.
      EXPECT_FALSE(isRetryableHTTP3ConnectFailure(nullptr));
      continue;
    }
    const base::Error e(c.text);
    EXPECT_EQ(isRetryableHTTP3ConnectFailure(&e), c.retry);
  }
}

}  // namespace
}  // namespace pexil::internal
