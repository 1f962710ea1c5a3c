// HTTP capsules (RFC 9297): type (varint), length (varint), value. The
// CONNECT-IP request and response bodies over HTTP/2 are capsule streams in
// which each IP packet is one DATAGRAM capsule (type 0) whose value is the
// bare packet; the HTTP/3 request stream carries the control capsules.
//
// A DATAGRAM capsule is sent as two pieces: the few header bytes of
// capsuleHeader() and the packet span, which stays in its NetBuffer. The
// HTTP/2 connection gathers both behind the DATA frame header into the TLS
// record's plaintext (h2/h2_ip_conn.cpp, frameQueued): that one copy, and
// encryption, is all a packet costs on its way out. The packet's buffer goes
// back to the pool when the write-packet call returns, so that call must not
// return before both pieces have been gathered.
#pragma once

#include "base/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pexil::internal {

inline constexpr std::uint64_t kCapsuleDatagram = 0x00;
inline constexpr std::uint64_t kCapsuleAddressAssign = 0x01;
inline constexpr std::uint64_t kCapsuleAddressRequest = 0x02;
inline constexpr std::uint64_t kCapsuleRouteAdvertisement = 0x03;

// The largest capsule value held in memory: the largest IP packet we accept.
// A longer DATAGRAM (or kept control) capsule is a stream error, so a peer's
// length field never decides how much we allocate.
inline constexpr std::size_t kMaxCapsuleValue = 65535;

// The type and length of a capsule, encoded; at most two 8-byte varints.
class CapsuleHeader {
 public:
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }
  std::size_t size() const { return size_; }

 private:
  friend base::Result<CapsuleHeader> capsuleHeader(std::uint64_t, std::uint64_t);
  std::array<std::uint8_t, 16> bytes_{};
  std::size_t size_ = 0;
};

// The header that precedes a value of valueLength bytes; fails only when the
// type or the length cannot be written as a varint.
base::Result<CapsuleHeader> capsuleHeader(std::uint64_t type, std::uint64_t valueLength);

struct Capsule {
  std::uint64_t type;
  std::span<const std::uint8_t> value;
};

// Decodes a capsule stream that arrives in chunks of any size (a split may
// fall anywhere, even inside a varint). DATAGRAM capsules are always
// delivered; other types are delivered only with Keep::kAll, else skipped as
// they stream by, whatever their declared length, without holding their
// value.
class CapsuleDecoder {
 public:
  enum class Keep { kDatagrams, kAll };

  explicit CapsuleDecoder(Keep keep = Keep::kDatagrams) : keep_(keep) {}

  struct Step {
    std::size_t consumed = 0;        // bytes of the input used
    std::optional<Capsule> capsule;  // a complete capsule, if one ended
  };

  // Reads from input until one delivered capsule is complete or the input
  // is used up. The caller calls again with the unconsumed rest. A capsule's
  // value points into input when it lay there whole, else into the decoder;
  // either way it stays valid until the next call (and while input does).
  // An error (a delivered capsule longer than kMaxCapsuleValue) is final:
  // every later call returns it again.
  base::Result<Step> next(std::span<const std::uint8_t> input);

  // True when the stream stopped inside a capsule: an end of the body here
  // cuts a capsule short.
  bool midCapsule() const { return state_ != State::kHeader || headerSize_ > 0; }

 private:
  enum class State { kHeader, kSkip, kValue };

  std::size_t headerNeed() const;
  bool keeps(std::uint64_t type) const { return type == kCapsuleDatagram || keep_ == Keep::kAll; }

  Keep keep_;
  State state_ = State::kHeader;
  std::array<std::uint8_t, 16> header_{};
  std::size_t headerSize_ = 0;
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;  // value bytes still to skip or gather
  std::vector<std::uint8_t> value_;
  std::optional<base::Error> failed_;
};

}  // namespace pexil::internal
