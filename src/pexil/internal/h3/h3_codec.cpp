/*
 * Encodes and decodes the HTTP/3 pieces the client needs: varints, frame headers, SETTINGS, the
 * request's header list and the datagram prefix. The encoders are plain functions that append to
 * or return byte vectors. The frame reader is the one stateful part: it accepts input cut at
 * arbitrary points, gives back at most one frame per call and says how many bytes it used, so the
 * caller advances its input and calls again.
 */
#include "pexil/internal/h3/h3_codec.h"

#include "pexil/internal/wire/varint.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace pexil::internal {

// A varint takes 1, 2, 4 or 8 bytes, so the array fits the longest: 63 becomes one byte, 64
// becomes 0x40 0x40.
void appendVarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  const std::size_t n = putVarint(bytes, value);
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

void appendFrameHeader(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length) {
  appendVarint(out, type);
  appendVarint(out, length);
}

std::vector<std::uint8_t> encodeSettingsFrame(const H3Settings& settings) {
  // The payload is built first because its length stands in the frame header before it.
  std::vector<std::uint8_t> payload;
  for (const auto& [id, value] : settings) {
    appendVarint(payload, id);
    appendVarint(payload, value);
  }
  std::vector<std::uint8_t> out;
  appendFrameHeader(out, kH3FrameSettings, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An empty payload is valid and gives no settings. Unknown identifiers are kept, and a payload
// that ends inside a pair is an error.
base::Result<H3Settings> parseSettings(std::span<const std::uint8_t> payload) {
  H3Settings settings;
  std::size_t at = 0;
  while (at < payload.size()) {
    const auto id = readVarint(payload.subspan(at));
    if (!id) return base::Error("h3: malformed SETTINGS frame");
    at += id->size;
    const auto value = readVarint(payload.subspan(at));
    if (!value) return base::Error("h3: malformed SETTINGS frame");
    at += value->size;
    // HTTP/3 reserves these identifiers because they had a meaning in HTTP/2; 0x01 lies between
    // them and is allowed.
    if (id->value == 0x00 || (id->value >= 0x02 && id->value <= 0x05)) {
      return base::Error(fmt::format("h3: HTTP/2 setting {:#x} in SETTINGS", id->value));
    }
    if (settingValue(settings, id->value)) {
      return base::Error(fmt::format("h3: setting {:#x} given twice", id->value));
    }
    settings.emplace_back(id->value, value->value);
  }
  return settings;
}

// A table capacity of 0 has to match the QPACK decoder, which the client creates without a dynamic
// table.
H3Settings clientSettings() {
  return {
      {kH3SettingQpackMaxTableCapacity, 0},
      {kH3SettingH3Datagram, 1},
      {kH3SettingDatagramDraft, 1},
  };
}

// The stream type comes once at the very start, and SETTINGS must be the first frame after it.
std::vector<std::uint8_t> controlStreamPreface() {
  std::vector<std::uint8_t> out;
  appendVarint(out, kH3StreamControl);
  const auto settings = encodeSettingsFrame(clientSettings());
  out.insert(out.end(), settings.begin(), settings.end());
  return out;
}

std::optional<std::uint64_t> settingValue(const H3Settings& settings, std::uint64_t id) {
  for (const auto& [key, value] : settings) {
    if (key == id) return value;
  }
  return std::nullopt;
}

bool isHttp2OnlyFrameType(std::uint64_t type) {
  // PRIORITY, PING, WINDOW_UPDATE, CONTINUATION.
  return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09;
}

// DATA is handed out piece by piece as it arrives, while HEADERS, SETTINGS and GOAWAY come out
// whole. A returned payload is a view into input or kept_, so it must be used before the next
// call. After an error the reader stays failed and repeats it.
base::Result<H3FrameReader::Step> H3FrameReader::next(std::span<const std::uint8_t> input) {
  if (failed_) return *failed_;
  Step step;
  while (step.consumed < input.size()) {
    const auto rest = input.subspan(step.consumed);
    switch (state_) {
      case State::kHeader: {
        header_[headerSize_++] = rest[0];
        ++step.consumed;
        // The first byte of each varint tells its size. For 0x01 0x40 0x64 the type takes one
        // byte, 0x40 announces a two-byte length, and the third byte completes type 1 with length
        // 100.
        const std::size_t typeSize = varintSizeFromFirstByte(header_[0]);
        if (headerSize_ <= typeSize) break;
        const std::size_t lengthSize = varintSizeFromFirstByte(header_[typeSize]);
        if (headerSize_ < typeSize + lengthSize) break;
        const auto header = std::span<const std::uint8_t>(header_, headerSize_);
        type_ = readVarint(header)->value;
        remaining_ = readVarint(header.subspan(typeSize))->value;
        headerSize_ = 0;
        if (isHttp2OnlyFrameType(type_)) {
          failed_ = base::Error(fmt::format("h3: frame type {:#x} is not allowed", type_));
          return *failed_;
        }
        if (type_ == kH3FrameData) {
          state_ = remaining_ == 0 ? State::kHeader : State::kData;
        } else if (type_ == kH3FrameHeaders || type_ == kH3FrameSettings ||
                   type_ == kH3FrameGoaway) {
          // Checked before any payload is stored, so a large announced length can't make kept_
          // grow beyond the limit.
          if (remaining_ > kH3MaxKeptFrame) {
            failed_ = base::Error(
                fmt::format("h3: frame of type {:#x} too large ({} bytes)", type_, remaining_));
            return *failed_;
          }
          kept_.clear();
          // Returned at once, since kKeep would run only when more input follows.
          if (remaining_ == 0) {
            step.frame = Frame{type_, {}};
            return step;
          }
          state_ = State::kKeep;
        } else {
          state_ = remaining_ == 0 ? State::kHeader : State::kSkip;
        }
        break;
      }
      case State::kData: {
        // The minimum is taken in 64 bits and can't exceed rest.size(), so the cast loses nothing.
        // A 100-byte DATA frame with 30 bytes at hand gives 30 now and the other 70 later.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
        remaining_ -= take;
        step.consumed += take;
        if (remaining_ == 0) state_ = State::kHeader;
        step.frame = Frame{kH3FrameData, rest.first(take)};
        return step;
      }
      case State::kKeep: {
        // The whole payload is at hand, so it is passed on without copying.
        if (kept_.empty() && rest.size() >= remaining_) {
          const auto whole = rest.first(static_cast<std::size_t>(remaining_));
          step.consumed += whole.size();
          remaining_ = 0;
          state_ = State::kHeader;
          step.frame = Frame{type_, whole};
          return step;
        }
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
        // A payload split over calls is collected here: of 10 bytes, 4 may come now and 6 with the
        // next input, and the frame is returned after the last.
        kept_.insert(kept_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
        remaining_ -= take;
        step.consumed += take;
        if (remaining_ == 0) {
          state_ = State::kHeader;
          step.frame = Frame{type_, kept_};
          return step;
        }
        break;
      }
      case State::kSkip: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
        remaining_ -= take;
        step.consumed += take;
        if (remaining_ == 0) state_ = State::kHeader;
        break;
      }
    }
  }
  return step;
}

// Names starting with a colon are pseudo-headers and must precede the ordinary ones. The :protocol
// entry makes this an extended CONNECT, which is why :scheme and :path are present.
std::vector<std::pair<std::string, std::string>> connectIpRequestHeaders(
    std::string_view authority) {
  return {
      {":method", "CONNECT"}, {":protocol", "cf-connect-ip"},
      {":scheme", "https"},   {":authority", std::string(authority)},
      {":path", "/"},         {"capsule-protocol", "?1"},
  };
}

// Request stream IDs are multiples of four, so streams 0, 4 and 8 are written as 0, 1 and 2. The
// ID must be that of an opened stream, as the cast would turn -1 into a huge number.
std::size_t datagramStreamPrefix(std::span<std::uint8_t, 8> out, std::int64_t requestStreamId) {
  return putVarint(out, static_cast<std::uint64_t>(requestStreamId) / 4);
}

}  // namespace pexil::internal
