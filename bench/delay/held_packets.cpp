#include "held_packets.h"

#include <algorithm>
#include <cstring>

#include <unistd.h>

namespace delay {

HeldPackets::HeldPackets(std::size_t bytes, std::size_t packets)
    : bytes_(new std::uint8_t[bytes]()), capacity_(bytes), slots_(packets) {}

// The bytes of a packet are never split: when the end of the ring has too
// little room the packet starts again at 0. The write position stays strictly
// behind the read position once wrapped, so equal positions mean empty.
std::span<std::uint8_t> HeldPackets::reserve(std::size_t maxLength) {
  if (count_ == slots_.size() || maxLength == 0 || maxLength > capacity_) return {};
  if (count_ == 0) {
    reservedAt_ = 0;
  } else if (writeAt_ > readAt_) {
    if (capacity_ - writeAt_ >= maxLength) {
      reservedAt_ = writeAt_;
    } else if (readAt_ > maxLength) {
      reservedAt_ = 0;
    } else {
      return {};
    }
  } else if (readAt_ - writeAt_ > maxLength) {
    reservedAt_ = writeAt_;
  } else {
    return {};
  }
  return {bytes_.get() + reservedAt_, maxLength};
}

void HeldPackets::commit(std::size_t length, Clock::time_point due) {
  if (length == 0) return;  // nothing to hold; an empty slot would read as an empty ring
  if (count_ == 0) readAt_ = reservedAt_;
  slots_[(head_ + count_) % slots_.size()] = {reservedAt_, length, due};
  writeAt_ = reservedAt_ + length;
  ++count_;
  peak_ = std::max(peak_, count_);
}

bool HeldPackets::push(std::span<const std::uint8_t> packet, Clock::time_point due) {
  const auto room = reserve(packet.size());
  if (room.empty()) return countDrop(), false;
  std::memcpy(room.data(), packet.data(), packet.size());
  commit(packet.size(), due);
  return true;
}

void HeldPackets::pop() {
  head_ = (head_ + 1) % slots_.size();
  if (--count_ == 0) {
    readAt_ = writeAt_ = 0;
  } else {
    readAt_ = slots_[head_].offset;
  }
}

bool HeldPackets::holdFrom(int fd, std::size_t maxLength, Clock::duration hold) {
  auto room = reserve(maxLength);
  const bool full = room.empty();
  if (full) {
    if (discardSize_ < maxLength) {
      discard_.reset(new std::uint8_t[maxLength]);
      discardSize_ = maxLength;
    }
    room = {discard_.get(), maxLength};
  }
  const ssize_t n = read(fd, room.data(), room.size());
  if (n <= 0) return false;
  if (full) {
    countDrop();
  } else {
    commit(static_cast<std::size_t>(n), Clock::now() + hold);
  }
  return true;
}

}  // namespace delay
