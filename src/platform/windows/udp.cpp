// Windows has its own send and receive offloads (UDP_SEND_MSG_SIZE,
// UDP_RECV_MAX_COALESCED_SIZE) but not on every version and adapter; one
// datagram per call works everywhere.
#include "platform/udp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <system_error>

namespace platform {

bool enableCoalescedReceive(NativeSocket) {
  return false;
}

base::Result<ReceivedDatagrams> receiveDatagrams(NativeSocket socket,
                                                 std::span<std::uint8_t> buffer, void* from,
                                                 std::size_t& fromLength) {
  int length = static_cast<int>(fromLength);
  const int n = ::recvfrom(static_cast<SOCKET>(socket), reinterpret_cast<char*>(buffer.data()),
                           static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)), 0,
                           static_cast<sockaddr*>(from), &length);
  if (n == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR) return ReceivedDatagrams{};
    return base::Error(std::system_category().message(error));
  }
  fromLength = static_cast<std::size_t>(length);
  return ReceivedDatagrams{static_cast<std::size_t>(n), static_cast<std::size_t>(n)};
}

void DatagramBatch::flush(NativeSocket socket, const void* to, std::size_t toLength) {
  for (std::size_t at = 0; at < bytes_.size(); at += segment_) {
    const std::size_t length = std::min(segment_, bytes_.size() - at);
    // A full buffer loses the datagram, as the network would.
    ::sendto(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(bytes_.data() + at),
             static_cast<int>(length), 0, static_cast<const sockaddr*>(to),
             static_cast<int>(toLength));
  }
  clear();
}

}  // namespace platform
