#include "tun_writer.h"

#include <unistd.h>

#include <cstring>

namespace peer {
namespace {

// Handed over but not written yet; beyond this flush() waits, so a daemon
// that falls behind slows the service down instead of growing memory.
constexpr std::size_t kMaxShared = 4 << 20;
// A batch this small (a few acknowledgements) costs less to write at once
// than to wake the thread for.
constexpr std::size_t kWriteHere = 8 << 10;
// The caller's side is handed over when it grows this large, flush or not.
constexpr std::size_t kMaxLocal = 256 << 10;

}  // namespace

TunWriter::TunWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

TunWriter::~TunWriter() {
  flush();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void TunWriter::push(std::span<const std::uint8_t> packet) {
  const auto length = static_cast<std::uint32_t>(packet.size());
  const std::size_t at = local_.size();
  local_.resize(at + sizeof length + packet.size());
  std::memcpy(local_.data() + at, &length, sizeof length);
  std::memcpy(local_.data() + at + sizeof length, packet.data(), packet.size());
  if (local_.size() >= kMaxLocal) flush();
}

void TunWriter::flush() {
  if (local_.empty()) return;
  bool wasIdle = false;
  {
    std::unique_lock lock(mu_);
    if (idle_ && shared_.empty() && local_.size() < kWriteHere) {
      // The thread has written everything before these: they cannot
      // overtake anything, and it stays asleep while we write.
      lock.unlock();
      writeAll(local_);
      local_.clear();
      return;
    }
    room_.wait(lock, [&] { return shared_.size() < kMaxShared; });
    if (shared_.empty()) {
      shared_.swap(local_);
    } else {
      shared_.insert(shared_.end(), local_.begin(), local_.end());
    }
    wasIdle = idle_;
  }
  local_.clear();
  if (wasIdle) wake_.notify_one();
}

void TunWriter::run() {
  std::vector<std::uint8_t> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      idle_ = true;
      wake_.wait(lock, [&] { return stop_ || !shared_.empty(); });
      idle_ = false;
      if (shared_.empty()) return;  // stopped, with everything written
      batch.clear();
      batch.swap(shared_);
    }
    room_.notify_one();
    writeAll(batch);
  }
}

void TunWriter::writeAll(const std::vector<std::uint8_t>& packets) {
  std::uint32_t length = 0;
  for (std::size_t at = 0; at + sizeof length <= packets.size(); at += length) {
    std::memcpy(&length, packets.data() + at, sizeof length);
    at += sizeof length;
    [[maybe_unused]] const ssize_t n = write(fd_, packets.data() + at, length);
  }
}

}  // namespace peer
