// A pool of equal-sized packet buffers, shared by every connection cycle so
// packets never cost an allocation. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pexil::internal {

class NetBuffer {
 public:
  NetBuffer(const NetBuffer&) = delete;
  NetBuffer& operator=(const NetBuffer&) = delete;

  // A buffer whose size and capacity are both capacity(); its contents are
  // whatever it last held.
  std::vector<std::uint8_t> Get();

  // Keeps the buffer for reuse when its capacity is capacity(); any other
  // buffer is dropped.
  void Put(std::vector<std::uint8_t> buffer);

  std::size_t capacity() const { return capacity_; }

 private:
  friend std::unique_ptr<NetBuffer> NewNetBuffer(long long capacity);
  explicit NetBuffer(std::size_t capacity) : capacity_(capacity) {}

  const std::size_t capacity_;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> free_;
};

// The only way to make a pool. A capacity of 0 or less is a programming error: it logs "capacity
// must be greater than 0" and stops the process.
std::unique_ptr<NetBuffer> NewNetBuffer(long long capacity);

}  // namespace pexil::internal
