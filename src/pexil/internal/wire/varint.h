// QUIC variable-length integers (RFC 9000 section 16): the two top bits of
// the first byte give the length (1, 2, 4 or 8 bytes), the rest is the value
// in network byte order. Capsules and HTTP datagrams are framed with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace pexil::internal {

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// Bytes of the shortest encoding of value; 0 when value exceeds kMaxVarint.
constexpr std::size_t varintSize(std::uint64_t value) {
  if (value <= 63) return 1;
  if (value <= 16383) return 2;
  if (value <= 1073741823) return 4;
  if (value <= kMaxVarint) return 8;
  return 0;
}

// Total length of an encoding, read from its first byte.
constexpr std::size_t varintSizeFromFirstByte(std::uint8_t first) {
  return std::size_t{1} << (first >> 6);
}

// Writes the shortest encoding of value at the start of out and returns the
// bytes written; 0 (nothing written) when value exceeds kMaxVarint or out is
// too small.
std::size_t putVarint(std::span<std::uint8_t> out, std::uint64_t value);

struct Varint {
  std::uint64_t value;
  std::size_t size;  // bytes the encoding took
};

// Decodes the integer at the start of in. Any encoding is accepted, also a
// longer one than needed. std::nullopt means in ends before the encoding
// does: more bytes are needed, nothing is wrong yet.
std::optional<Varint> readVarint(std::span<const std::uint8_t> in);

}  // namespace pexil::internal
