/*
 * Turns integers into QUIC variable-length form and back; each direction works out the length
 * first and gives up on a short buffer before touching value bytes.
 */
#include "pexil/internal/wire/varint.h"

namespace pexil::internal {

std::size_t putVarint(std::span<std::uint8_t> out, std::uint64_t value) {
  const std::size_t n = varintSize(value);
  if (n == 0 || out.size() < n) return 0;
  for (std::size_t i = 0; i < n; ++i) {
    out[n - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  // The length code: 0b00, 0b01, 0b10, 0b11 for 1, 2, 4, 8 bytes.
  const std::uint8_t code = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
  // The shortest form leaves these two bits clear, so OR is enough: 300 is 01 2c in two bytes and
  // becomes 41 2c.
  out[0] = static_cast<std::uint8_t>(out[0] | (code << 6));
  return n;
}

std::optional<Varint> readVarint(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  const std::size_t n = varintSizeFromFirstByte(in[0]);
  if (in.size() < n) return std::nullopt;
  std::uint64_t value = in[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) value = (value << 8) | in[i];
  return Varint{value, n};
}

}  // namespace pexil::internal
