/*
 * Encodes capsule headers and runs the state machine that decodes a capsule stream. next() gathers
 * a header, then drops the value, hands out a span of the input, or collects the value over
 * several calls. All progress is kept in members, so a chunk may end in any state and the next
 * call resumes there, while a size error is stored and ends decoding.
 */
#include "pexil/internal/wire/capsule.h"

#include "pexil/internal/wire/varint.h"

#include <fmt/format.h>

#include <algorithm>

namespace pexil::internal {

base::Result<CapsuleHeader> capsuleHeader(std::uint64_t type, std::uint64_t valueLength) {
  CapsuleHeader h;
  const std::size_t t = putVarint(h.bytes_, type);
  // A size of 0 from putVarint counts as failure; the length is not tried once the type has
  // failed.
  const std::size_t l = t == 0 ? 0 : putVarint(std::span(h.bytes_).subspan(t), valueLength);
  if (t == 0 || l == 0) {
    return base::Error(fmt::format("connect-ip: capsule of type {} and length {} cannot be encoded",
                                   type, valueLength));
  }
  h.size_ = t + l;
  return h;
}

// Bytes of the header known so far to be needed: the first byte, then the
// whole type and the first byte of the length, then the whole length.
std::size_t CapsuleDecoder::headerNeed() const {
  // For type 0 and length 1200 the need grows 1, 2, 3: one type byte, then a two-byte length. It
  // never exceeds the 16 bytes of header_, which hold two 8-byte varints.
  if (headerSize_ == 0) return 1;
  const std::size_t typeSize = varintSizeFromFirstByte(header_[0]);
  if (headerSize_ <= typeSize) return typeSize + 1;
  return typeSize + varintSizeFromFirstByte(header_[typeSize]);
}

base::Result<CapsuleDecoder::Step> CapsuleDecoder::next(std::span<const std::uint8_t> input) {
  if (failed_) return *failed_;
  Step step;
  auto rest = [&] { return input.subspan(step.consumed); };

  while (step.consumed < input.size()) {
    switch (state_) {
      case State::kHeader: {
        // Gather the two varints in a small array so a split inside either of
        // them needs no special case.
        const std::size_t need = headerNeed();
        const std::size_t take = std::min(need - headerSize_, rest().size());
        std::copy_n(rest().begin(), take, header_.begin() + headerSize_);
        headerSize_ += take;
        step.consumed += take;
        // The bytes just taken may reveal a longer varint, so the need is computed again before
        // anything is parsed.
        if (headerSize_ < headerNeed()) continue;
        const auto type = readVarint(std::span(header_).first(headerSize_));
        const auto length = readVarint(std::span(header_).first(headerSize_).subspan(type->size));
        // Reset at once, because midCapsule() reads a nonzero count as an unfinished header.
        headerSize_ = 0;
        type_ = type->value;
        remaining_ = length->value;
        if (!keeps(type_)) {
          // An empty skipped capsule is already over; entering kSkip would make midCapsule() true
          // at a clean end of the stream.
          state_ = remaining_ == 0 ? State::kHeader : State::kSkip;
          continue;
        }
        // Checked before the reserve below, so the declared length can't size the allocation
        // beyond the limit.
        if (remaining_ > kMaxCapsuleValue) {
          failed_ = base::Error(fmt::format("connect-ip: capsule of type {} too large ({} bytes)",
                                            type_, remaining_));
          return *failed_;
        }
        // An empty value passes here even with no input left, so kValue starts with at least one
        // byte to gather.
        if (rest().size() >= remaining_) {
          // The whole value is at hand: deliver it where it lies.
          step.capsule = Capsule{type_, rest().first(remaining_)};
          step.consumed += remaining_;
          return step;
        }
        value_.clear();
        value_.reserve(remaining_);
        state_ = State::kValue;
        break;
      }
      case State::kSkip: {
        // The minimum is taken in 64 bits because a skipped length has no upper limit here; the
        // result fits the chunk.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest().size()));
        remaining_ -= take;
        step.consumed += take;
        if (remaining_ == 0) state_ = State::kHeader;
        break;
      }
      case State::kValue: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest().size()));
        value_.insert(value_.end(), rest().begin(), rest().begin() + take);
        remaining_ -= take;
        step.consumed += take;
        if (remaining_ == 0) {
          state_ = State::kHeader;
          step.capsule = Capsule{type_, value_};
          return step;
        }
        break;
      }
    }
  }
  return step;
}

}  // namespace pexil::internal
