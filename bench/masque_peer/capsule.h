// Capsules (RFC 9297) on a byte stream: QUIC varints for type and length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace peer {

inline constexpr std::uint64_t kDatagramCapsule = 0;

void appendVarint(std::vector<std::uint8_t>& out, std::uint64_t value);

// Appends one DATAGRAM capsule carrying value as it stands.
void appendDatagram(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> value);

// Bytes of the capsule at the front of data that must be present before the
// next step: the type, the length, then the whole capsule. kTooLong when it
// declares a value longer than maxValue.
inline constexpr std::size_t kTooLong = SIZE_MAX;
std::size_t capsuleNeeds(std::span<const std::uint8_t> data, std::size_t maxValue);

struct Capsule {
  std::uint64_t type;
  std::span<const std::uint8_t> value;
};

// The capsule that fills data exactly (capsuleNeeds(data) == data.size()).
Capsule capsuleAt(std::span<const std::uint8_t> data);

// Decodes capsules from DATA chunks of any size. Whole capsules inside one
// chunk are handed out in place; only one that straddles chunks is copied.
class CapsuleReader {
 public:
  explicit CapsuleReader(std::size_t maxValue) : maxValue_(maxValue) {}

  // Calls onCapsule(Capsule) for each complete capsule; false when the stream
  // is malformed (a capsule longer than the limit).
  template <class F>
  bool feed(std::span<const std::uint8_t> data, F&& onCapsule) {
    while (!partial_.empty()) {
      const std::size_t need = capsuleNeeds(partial_, maxValue_);
      if (need == kTooLong) return false;
      if (partial_.size() == need) {
        onCapsule(capsuleAt(partial_));
        partial_.clear();
        break;
      }
      if (data.empty()) return true;
      const std::size_t take = std::min(need - partial_.size(), data.size());
      partial_.insert(partial_.end(), data.begin(), data.begin() + take);
      data = data.subspan(take);
    }
    for (;;) {
      const std::size_t need = capsuleNeeds(data, maxValue_);
      if (need == kTooLong) return false;
      if (need > data.size()) break;
      onCapsule(capsuleAt(data.first(need)));
      data = data.subspan(need);
    }
    partial_.assign(data.begin(), data.end());
    return true;
  }

 private:
  std::size_t maxValue_;
  std::vector<std::uint8_t> partial_;
};

}  // namespace peer
