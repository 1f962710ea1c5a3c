/*
 * Bounds-checks an outbound packet's place in its buffer, and adds or removes the context ID of a
 * datagram. Sending goes through datagramWithContextId, which relies on packetInBuffer before it
 * touches the buffer; receiving goes through splitContextId. The returned spans point into the
 * caller's memory, which must outlive them.
 */
#include "pexil/internal/wire/datagram.h"

#include "pexil/internal/wire/varint.h"

namespace pexil::internal {

base::Result<std::span<std::uint8_t>> packetInBuffer(std::span<std::uint8_t> buffer,
                                                     std::size_t offset, std::size_t length) {
  // Written so that offset + length cannot wrap around.
  if (offset > buffer.size() || length > buffer.size() - offset) {
    return base::Error("connect-ip: invalid packet bounds");
  }
  return buffer.subspan(offset, length);
}

base::Result<std::span<const std::uint8_t>> datagramWithContextId(std::span<std::uint8_t> buffer,
                                                                  std::size_t offset,
                                                                  std::size_t length) {
  auto packet = packetInBuffer(buffer, offset, length);
  if (!packet) return packet.error();
  // Tested before the write, since offset - 1 would wrap around at 0.
  if (offset == 0) return base::Error("connect-ip: no room for the context ID before the packet");
  buffer[offset - 1] = 0x00;  // context ID 0 as a one-byte varint
  return std::span<const std::uint8_t>(buffer.subspan(offset - 1, length + 1));
}

// A datagram holding only its context ID gives an empty payload, not std::nullopt.
std::optional<ContextDatagram> splitContextId(std::span<const std::uint8_t> datagram) {
  auto id = readVarint(datagram);
  if (!id) return std::nullopt;
  return ContextDatagram{id->value, datagram.subspan(id->size)};
}

}  // namespace pexil::internal
