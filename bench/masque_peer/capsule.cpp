/*
 * Writes and parses capsules, each a varint type, a varint length and the value. capsuleNeeds says
 * how many bytes to gather; capsuleAt checks no bounds, so it may run only once exactly that many
 * are there.
 */
#include "capsule.h"

namespace peer {
namespace {

std::size_t varintSize(std::uint8_t first) {
  // The top two bits are the exponent: 0x41 starts with 01, so 2 bytes.
  return std::size_t{1} << (first >> 6);
}

std::uint64_t readVarint(const std::uint8_t* p) {
  const std::size_t size = varintSize(p[0]);
  std::uint64_t v = p[0] & 0x3f;
  for (std::size_t i = 1; i < size; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void appendVarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  int size = 8;
  std::uint64_t tag = 0xc0;
  if (value < (1u << 6)) {
    size = 1, tag = 0x00;
  } else if (value < (1u << 14)) {
    size = 2, tag = 0x40;
  } else if (value < (1u << 30)) {
    size = 4, tag = 0x80;
  }
  // Big-endian with the size tag in the first byte: 300 (0x012c) goes out as 0x41 0x2c.
  for (int i = size - 1; i >= 0; --i) {
    std::uint8_t byte = static_cast<std::uint8_t>(value >> (8 * i));
    if (i == size - 1) byte = static_cast<std::uint8_t>(byte | tag);
    out.push_back(byte);
  }
}

void appendDatagram(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> value) {
  appendVarint(out, kDatagramCapsule);
  appendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

std::size_t capsuleNeeds(std::span<const std::uint8_t> data, std::size_t maxValue) {
  if (data.empty()) return 1;
  const std::size_t typeSize = varintSize(data[0]);
  // One byte past the type is enough to learn how long the length field is.
  if (data.size() < typeSize + 1) return typeSize + 1;
  const std::size_t lengthSize = varintSize(data[typeSize]);
  const std::size_t header = typeSize + lengthSize;
  if (data.size() < header) return header;
  const std::uint64_t length = readVarint(data.data() + typeSize);
  // Compared in 64 bits before the cast, so an oversized claim is refused before its bytes are
  // awaited.
  if (length > maxValue) return kTooLong;
  return header + static_cast<std::size_t>(length);
}

Capsule capsuleAt(std::span<const std::uint8_t> data) {
  const std::size_t typeSize = varintSize(data[0]);
  const std::size_t header = typeSize + varintSize(data[typeSize]);
  return Capsule{readVarint(data.data()), data.subspan(header)};
}

}  // namespace peer
