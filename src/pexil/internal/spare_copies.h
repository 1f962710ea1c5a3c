// Storage of packet copies that are done with, kept for the next copies: a
// packet path that copies every packet would otherwise take a heap block per
// packet. Used from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace pexil::internal {

class SpareCopies {
 public:
  // Keeps at most keep pieces of storage.
  explicit SpareCopies(std::size_t keep) : keep_(keep) {}

  // An empty vector, with the capacity of kept storage when there is some.
  std::vector<std::uint8_t> take() {
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> storage = std::move(spare_.back());
    spare_.pop_back();
    storage.clear();
    return storage;
  }

  // Keeps storage for a later take(), unless enough is kept already.
  void give(std::vector<std::uint8_t> storage) {
    if (spare_.size() < keep_) spare_.push_back(std::move(storage));
  }

 private:
  std::size_t keep_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

}  // namespace pexil::internal
