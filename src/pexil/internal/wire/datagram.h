// Where an outbound packet lies in its buffer, and the context-ID prefix of
// CONNECT-IP datagrams over HTTP/3 (RFC 9484: context ID 0, a one-byte
// varint, then the packet). The pumps leave the first byte of every buffer
// free so the prefix is written in place and the packet is never copied.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace pexil::internal {

// The packet at [offset, offset + length) of buffer, or the error
// "connect-ip: invalid packet bounds" when that does not fit.
base::Result<std::span<std::uint8_t>> packetInBuffer(std::span<std::uint8_t> buffer,
                                                     std::size_t offset, std::size_t length);

// The HTTP/3 datagram payload for the packet at [offset, offset + length):
// writes context ID 0 into the byte before the packet and returns the span
// from that byte to the packet's end. Needs offset >= 1 (else fails, and the
// caller must copy the packet behind a prefix of its own).
base::Result<std::span<const std::uint8_t>> datagramWithContextId(std::span<std::uint8_t> buffer,
                                                                  std::size_t offset,
                                                                  std::size_t length);

struct ContextDatagram {
  std::uint64_t contextId;
  std::span<const std::uint8_t> payload;  // the IP packet when contextId is 0
};

// Splits a received HTTP/3 datagram payload; std::nullopt when it is too
// short to hold its context ID. The caller skips context IDs other than 0.
std::optional<ContextDatagram> splitContextId(std::span<const std::uint8_t> datagram);

}  // namespace pexil::internal
