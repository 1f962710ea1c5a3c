/*
 * Recycles packet buffers through a mutex-guarded free list: Get hands out the one returned last,
 * or allocates when the list is empty, and Put takes it back.
 */
#include "pexil/internal/maintain/net_buffer.h"

#include "base/log.h"

#include <cstdlib>

namespace pexil::internal {

std::vector<std::uint8_t> NetBuffer::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      b.resize(capacity_);  // within its capacity: no allocation
      return b;
    }
  }
  std::vector<std::uint8_t> b;
  b.reserve(capacity_);  // exactly capacity_, so Put will take it back
  b.resize(capacity_);
  return b;
}

void NetBuffer::Put(std::vector<std::uint8_t> buffer) {
  // Keeping a smaller buffer would make the resize in Get allocate, which reuse is meant to avoid.
  if (buffer.capacity() != capacity_) return;
  std::lock_guard lock(mu_);
  free_.push_back(std::move(buffer));
}

std::unique_ptr<NetBuffer> NewNetBuffer(long long capacity) {
  if (capacity <= 0) {
    base::logLine("capacity must be greater than 0");
    std::abort();
  }
  return std::unique_ptr<NetBuffer>(new NetBuffer(static_cast<std::size_t>(capacity)));
}

}  // namespace pexil::internal
