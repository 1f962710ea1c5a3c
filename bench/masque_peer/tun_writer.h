// Writes the tunnel's packets to the daemon's TUN device from a thread of
// its own. The daemon's kernel takes each packet in inside the write (its
// TCP receive and wake-up run in the writer's context): on a real path that
// is the daemon host's work, so it runs beside the service's loop rather
// than in it, and the stand-in is not held to one core by someone else's
// work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace peer {

class TunWriter {
 public:
  // fd stays the caller's; it must outlive the writer.
  explicit TunWriter(int fd);
  // Writes what is still queued before it returns.
  ~TunWriter();
  TunWriter(const TunWriter&) = delete;
  TunWriter& operator=(const TunWriter&) = delete;

  // Queues a copy of one packet; packets reach the device in the order they
  // were queued, at the next flush() at the latest.
  void push(std::span<const std::uint8_t> packet);
  // Hands what was queued to the thread, or writes it here when it is a
  // little and nothing is in flight. Waits while the thread is far behind.
  void flush();

 private:
  void run();
  // One write per packet; a refused packet is a lost packet, as on any link.
  void writeAll(const std::vector<std::uint8_t>& packets);

  const int fd_;
  std::vector<std::uint8_t> local_;  // since the last flush: length, then bytes
  std::mutex mu_;
  std::condition_variable wake_, room_;
  std::vector<std::uint8_t> shared_;  // handed over, not taken yet
  bool idle_ = false;                 // the thread waits for shared_
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace peer
