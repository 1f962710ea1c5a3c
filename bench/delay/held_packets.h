// Emulated distance for the benchmark: IP packets held for a fixed time each,
// in arrival order, as a long link would hold them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace delay {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as timerfd and Python see it

// Every packet waits as long, so the one in front is always the next due and a
// FIFO is enough. The bytes live in one ring and each packet's place and
// release time in another; both are fixed in size, so a burst beyond them is
// dropped and counted, as a router's queue would.
class HeldPackets {
 public:
  HeldPackets(std::size_t bytes, std::size_t packets);

  // Room at the tail for one packet of up to maxLength bytes, so a read can go
  // straight in; empty when the queue is full.
  std::span<std::uint8_t> reserve(std::size_t maxLength);
  // The packet now in the reserved room is length bytes long.
  void commit(std::size_t length, Clock::time_point due);
  // One copy into the queue; false, and a counted drop, when it is full.
  bool push(std::span<const std::uint8_t> packet, Clock::time_point due);
  // Reads one packet of up to maxLength bytes from the descriptor fd (a TUN
  // device) straight into the queue, due `hold` from now; with the queue full
  // it is read all the same and dropped (counted). False once fd has none.
  bool holdFrom(int fd, std::size_t maxLength, Clock::duration hold);

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  Clock::time_point frontDue() const { return slots_[head_].due; }
  std::span<const std::uint8_t> front() const {
    return {bytes_.get() + slots_[head_].offset, slots_[head_].length};
  }
  void pop();

  void countDrop() { ++dropped_; }
  std::uint64_t dropped() const { return dropped_; }
  std::size_t peak() const { return peak_; }

 private:
  struct Slot {
    std::size_t offset;
    std::size_t length;
    Clock::time_point due;
  };

  // Zeroed up front, so no measurement pays the page faults of a first pass.
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_;
  std::size_t readAt_ = 0;   // where the front packet's bytes start
  std::size_t writeAt_ = 0;  // where the next packet's bytes go
  std::vector<Slot> slots_;
  std::size_t head_ = 0, count_ = 0;
  std::size_t reservedAt_ = 0;
  std::uint64_t dropped_ = 0;
  std::size_t peak_ = 0;
  std::unique_ptr<std::uint8_t[]> discard_;  // what a full queue reads, made on first need
  std::size_t discardSize_ = 0;
};

}  // namespace delay
