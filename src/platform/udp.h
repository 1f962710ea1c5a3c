// UDP with fewer system calls where the kernel allows it: datagrams to one
// peer sent in one call and cut apart by the kernel (UDP GSO), datagrams
// of one sender received several at a time (UDP GRO). Elsewhere the same
// calls send and receive one datagram each.
#pragma once

#include "base/result.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// A socket as the system names it: a descriptor, or a Windows SOCKET.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// Asks the kernel to hand over datagrams of one sender coalesced; false
// where it cannot (receiving then yields one datagram per call).
bool enableCoalescedReceive(NativeSocket socket);

struct ReceivedDatagrams {
  std::size_t bytes = 0;    // 0: nothing was waiting
  std::size_t segment = 0;  // each datagram's size; the last may be shorter
};

// One receive that never waits. The sender's address goes to from, which
// has room for fromLength bytes; fromLength then holds the address's length.
base::Result<ReceivedDatagrams> receiveDatagrams(NativeSocket socket,
                                                 std::span<std::uint8_t> buffer, void* from,
                                                 std::size_t& fromLength);

// Calls visit for each datagram of a receive.
template <typename Visit>
void forEachDatagram(std::span<std::uint8_t> buffer, const ReceivedDatagrams& got, Visit&& visit) {
  const std::size_t segment = got.segment > 0 ? got.segment : got.bytes;
  for (std::size_t at = 0; at < got.bytes; at += segment) {
    visit(buffer.subspan(at, std::min(segment, got.bytes - at)));
  }
}

// Datagrams to one peer gathered during one turn of a loop and sent
// together: all of one size, but for a shorter last one.
class DatagramBatch {
 public:
  // The kernel takes at most 64 segments of under 64 KiB in one send.
  static constexpr std::size_t kMaxPackets = 64;
  static constexpr std::size_t kMaxBytes = 60000;

  bool empty() const { return packets_ == 0; }
  // Whether a datagram of this size may join without a flush first.
  bool accepts(std::size_t length) const;
  // Appends a datagram; the caller flushes first unless it accepts it.
  void add(std::span<const std::uint8_t> datagram);
  // Sends what is gathered to `to` (its length toLength) and empties the
  // batch. A full socket buffer or a passing network error loses datagrams,
  // as the network would; a socket that refuses a combined send gets one
  // datagram per call from then on.
  void flush(NativeSocket socket, const void* to, std::size_t toLength);
  // Drops what is gathered (the socket is gone).
  void clear();

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t segment_ = 0;  // the size of every datagram but a shorter last
  std::size_t packets_ = 0;
  bool closed_ = false;  // the last is shorter: nothing may follow
  bool combinedFailed_ = false;
};

}  // namespace platform
