/*
 * Receives and sends UDP datagrams without blocking, using the kernel's coalescing and
 * segmentation options where the headers define them. A receive yields one run of bytes plus a
 * segment size, which forEachDatagram uses to cut the run apart. A flush tries one combined send,
 * falls back to one call per datagram, and empties the batch either way.
 */
#include "platform/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#ifdef __linux__
#include <netinet/udp.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>

namespace platform {

bool enableCoalescedReceive(NativeSocket socket) {
#ifdef UDP_GRO
  const int one = 1;
  return ::setsockopt(socket, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
#else
  (void)socket;
  return false;
#endif
}

base::Result<ReceivedDatagrams> receiveDatagrams(NativeSocket socket,
                                                 std::span<std::uint8_t> buffer, void* from,
                                                 std::size_t& fromLength) {
  iovec iov{buffer.data(), buffer.size()};
#ifdef UDP_GRO
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
#endif
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = static_cast<socklen_t>(fromLength);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
#ifdef UDP_GRO
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
#endif
  const ssize_t n = ::recvmsg(socket, &msg, MSG_DONTWAIT);
  if (n < 0) {
    // Nothing waiting or an interrupted call gives an empty result, not an error, and fromLength
    // stays as it was.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReceivedDatagrams{};
    return base::Error(std::strerror(errno));
  }
  fromLength = msg.msg_namelen;
  // Segment starts as the whole length, so without a size from the kernel the bytes count as one
  // datagram.
  ReceivedDatagrams got{static_cast<std::size_t>(n), static_cast<std::size_t>(n)};
#ifdef UDP_GRO
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      // Copied out because the control data is raw bytes. With 3000 bytes and a size of 1200, the
      // datagrams are 1200, 1200 and 600.
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      if (size > 0) got.segment = static_cast<std::size_t>(size);
    }
  }
#endif
  return got;
}

void DatagramBatch::flush(NativeSocket socket, const void* to, std::size_t toLength) {
  if (packets_ == 0) return;
  const auto* address = static_cast<const sockaddr*>(to);
  const auto addressLength = static_cast<socklen_t>(toLength);
  bool sent = false;
#ifdef UDP_SEGMENT
  if (packets_ > 1 && !combinedFailed_) {
    iovec iov{bytes_.data(), bytes_.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(address);
    msg.msg_namelen = addressLength;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(segment_);
    std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    // Only a kernel or device without segmentation offload refuses with
    // these; anything else is datagrams lost like on any network.
    sent = ::sendmsg(socket, &msg, MSG_DONTWAIT) >= 0 ||
           (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP);
    // Sent is still false here, so the loop below resends this same batch piece by piece.
    if (!sent) combinedFailed_ = true;
  }
#endif
  // Also the path for a single datagram. With 2500 bytes and segment_ 1200, it sends 1200, 1200
  // and 100; a failed send is not retried.
  for (std::size_t at = 0; !sent && at < bytes_.size(); at += segment_) {
    ::sendto(socket, bytes_.data() + at, std::min(segment_, bytes_.size() - at), MSG_DONTWAIT,
             address, addressLength);
  }
  clear();
}

}  // namespace platform
