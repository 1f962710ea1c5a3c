// HTTP/3 framing (RFC 9114) as the CONNECT-IP client needs it: stream-type
// prefixes, frame headers, SETTINGS, and an incremental reader of a frame
// stream. Pure and allocation-bounded, so it can be fuzzed.
//
// Hand-written rather than nghttp3's connection: nghttp3 0.8.0 cannot send
// the H3_DATAGRAM and 0x276 settings the service requires.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexil::internal {

// Unidirectional stream types.
inline constexpr std::uint64_t kH3StreamControl = 0x00;
inline constexpr std::uint64_t kH3StreamPush = 0x01;
inline constexpr std::uint64_t kH3StreamQpackEncoder = 0x02;
inline constexpr std::uint64_t kH3StreamQpackDecoder = 0x03;

// Frame types.
inline constexpr std::uint64_t kH3FrameData = 0x00;
inline constexpr std::uint64_t kH3FrameHeaders = 0x01;
inline constexpr std::uint64_t kH3FrameSettings = 0x04;
inline constexpr std::uint64_t kH3FrameGoaway = 0x07;

// Settings.
inline constexpr std::uint64_t kH3SettingQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kH3SettingEnableConnectProtocol = 0x08;
inline constexpr std::uint64_t kH3SettingH3Datagram = 0x33;
// The earlier draft's datagram setting, which the service also asks for.
inline constexpr std::uint64_t kH3SettingDatagramDraft = 0x276;

// Application error codes.
inline constexpr std::uint64_t kH3NoError = 0x100;
inline constexpr std::uint64_t kH3GeneralProtocolError = 0x101;
inline constexpr std::uint64_t kH3FrameUnexpected = 0x105;
inline constexpr std::uint64_t kH3MissingSettings = 0x10a;

// The largest frame payload, other than DATA, that is held in memory; a
// larger HEADERS or SETTINGS frame fails the stream.
inline constexpr std::size_t kH3MaxKeptFrame = 64 * 1024;

using H3Settings = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Appends the shortest varint encoding of value (value <= kMaxVarint).
void appendVarint(std::vector<std::uint8_t>& out, std::uint64_t value);

// A frame header: type and payload length.
void appendFrameHeader(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length);

// A whole SETTINGS frame with the entries in the given order.
std::vector<std::uint8_t> encodeSettingsFrame(const H3Settings& settings);

// The SETTINGS frame's payload. Fails on a cut-off entry, an identifier
// given twice and the identifiers reserved from HTTP/2 (0x00, 0x02-0x05),
// which RFC 9114 makes a connection error.
base::Result<H3Settings> parseSettings(std::span<const std::uint8_t> payload);

// What our control stream starts with: its type, then our SETTINGS
// (QPACK without a dynamic table, HTTP datagrams on, 0x276 = 1).
H3Settings clientSettings();
std::vector<std::uint8_t> controlStreamPreface();

// The value of setting id, if the peer sent it.
std::optional<std::uint64_t> settingValue(const H3Settings& settings, std::uint64_t id);

// Frame types from HTTP/2 that RFC 9114 forbids on any HTTP/3 stream.
bool isHttp2OnlyFrameType(std::uint64_t type);

// Reads a frame stream that arrives in pieces of any size. DATA payloads
// stream through as chunks without being held; HEADERS, SETTINGS and
// GOAWAY payloads are delivered whole (up to kH3MaxKeptFrame); frames of
// every other type (reserved, unknown, or not used by this client) are
// skipped as they go by.
class H3FrameReader {
 public:
  struct Frame {
    std::uint64_t type;
    // A DATA chunk, or a whole kept payload. Points into the input when it
    // lay there, else into the reader; valid until the next call.
    std::span<const std::uint8_t> payload;
  };
  struct Step {
    std::size_t consumed = 0;
    std::optional<Frame> frame;
  };

  // Reads until one frame (or DATA chunk) is ready or the input is used
  // up; the caller calls again with the rest. Errors are final.
  base::Result<Step> next(std::span<const std::uint8_t> input);

  // True when the stream stopped inside a frame.
  bool midFrame() const { return state_ != State::kHeader || headerSize_ > 0; }

 private:
  enum class State { kHeader, kData, kKeep, kSkip };

  State state_ = State::kHeader;
  std::uint8_t header_[16] = {};
  std::size_t headerSize_ = 0;
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;
  std::vector<std::uint8_t> kept_;
  std::optional<base::Error> failed_;
};

// The extended CONNECT of CONNECT-IP, every field in the order sent:
// :method, :protocol, :scheme, :authority, :path, capsule-protocol.
std::vector<std::pair<std::string, std::string>> connectIpRequestHeaders(
    std::string_view authority);

// The start of an HTTP datagram for the request stream: its quarter stream
// ID as a varint (RFC 9297). The context ID and the packet follow. Returns
// the bytes written into out (at most 8).
std::size_t datagramStreamPrefix(std::span<std::uint8_t, 8> out, std::int64_t requestStreamId);

}  // namespace pexil::internal
