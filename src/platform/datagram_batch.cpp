/*
 * Packs datagrams back to back in one buffer. The first sets the segment size and a shorter one
 * closes the batch; add() checks nothing, so accepts() must be asked first.
 */
#include "platform/udp.h"

namespace platform {

bool DatagramBatch::accepts(std::size_t length) const {
  return packets_ == 0 || (!closed_ && length <= segment_ && packets_ < kMaxPackets &&
                           bytes_.size() + length <= kMaxBytes);
}

void DatagramBatch::add(std::span<const std::uint8_t> datagram) {
  if (packets_ == 0) segment_ = datagram.size();
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
  ++packets_;
  if (datagram.size() < segment_) closed_ = true;
}

// segment_ may keep its old value because the next add() sets it again.
void DatagramBatch::clear() {
  bytes_.clear();
  packets_ = 0;
  closed_ = false;
}

}  // namespace platform
