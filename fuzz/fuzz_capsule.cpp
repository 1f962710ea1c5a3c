// Capsule stream decoding: the same bytes must decode the same way however
// they are split into chunks, and nothing delivered may exceed the limit.
#include "pexil/internal/wire/capsule.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using pexil::internal::CapsuleDecoder;

namespace {

// types[i] and values[i] belong to the same delivered capsule, so the two vectors grow together
// and keep the order of the stream.
struct Outcome {
  std::vector<std::uint64_t> types;
  std::vector<std::vector<std::uint8_t>> values;
  bool failed = false;
  bool mid = false;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Decodes stream in chunks whose sizes cycle through sizes (1..256 each).
Outcome decode(CapsuleDecoder::Keep keep, std::span<const std::uint8_t> stream,
               std::span<const std::uint8_t> sizes) {
  CapsuleDecoder d(keep);
  Outcome out;
  std::size_t at = 0;
  for (std::size_t k = 0; at < stream.size() && !out.failed; ++k) {
    // The added 1 keeps a size byte of 0 from giving an empty chunk, which would leave at where it
    // is: 0 means 1 byte, 255 means 256. Without sizes the whole stream goes in as one chunk.
    const std::size_t want =
        sizes.empty() ? stream.size() : std::size_t{sizes[k % sizes.size()]} + 1;
    auto chunk = stream.subspan(at, std::min(want, stream.size() - at));
    at += chunk.size();
    // A chunk can hold the end of one capsule and several more, so the rest of it goes back in
    // until it is used up.
    while (!chunk.empty()) {
      auto step = d.next(chunk);
      if (!step) {
        out.failed = true;
        check(!d.next(chunk).ok());  // errors are final
        break;
      }
      check(step->consumed <= chunk.size());
      // A step that neither took bytes nor delivered a capsule would repeat forever in this loop.
      check(step->consumed > 0 || step->capsule.has_value());
      if (step->capsule) {
        const auto& c = *step->capsule;
        check(c.value.size() <= pexil::internal::kMaxCapsuleValue);
        check(c.type == pexil::internal::kCapsuleDatagram || keep == CapsuleDecoder::Keep::kAll);
        out.types.push_back(c.type);
        // Copied, so the outcome still holds its bytes once the decoder is gone.
        out.values.emplace_back(c.value.begin(), c.value.end());
      }
      chunk = chunk.subspan(step->consumed);
    }
  }
  out.mid = d.midCapsule();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto keep = data[0] & 1 ? CapsuleDecoder::Keep::kAll : CapsuleDecoder::Keep::kDatagrams;
  // The second byte gives 0 to 7 chunk sizes, cut to what the input holds: 11 asks for 3, but with
  // size 4 just 2 are left and the stream is empty.
  const std::size_t sizesLen = std::min<std::size_t>(data[1] % 8, size - 2);
  std::span<const std::uint8_t> sizes(data + 2, sizesLen);
  std::span<const std::uint8_t> stream(data + 2 + sizesLen, size - 2 - sizesLen);

  const Outcome whole = decode(keep, stream, {});
  const Outcome chunked = decode(keep, stream, sizes);
  check(whole.types == chunked.types);
  check(whole.values == chunked.values);
  check(whole.failed == chunked.failed);
  // After an error the decoder's place within a capsule is not compared. What was delivered before
  // the error still has to match.
  if (!whole.failed) check(whole.mid == chunked.mid);

  // What was delivered re-encodes to a stream that decodes to the same.
  std::vector<std::uint8_t> again;
  // Skipped types and an unfinished last capsule are not in whole, so the rebuilt stream ends
  // exactly after a capsule. That is why the round trip may neither fail nor stop midway.
  for (std::size_t i = 0; i < whole.types.size(); ++i) {
    auto h = pexil::internal::capsuleHeader(whole.types[i], whole.values[i].size());
    check(h.ok());
    again.insert(again.end(), h->bytes().begin(), h->bytes().end());
    again.insert(again.end(), whole.values[i].begin(), whole.values[i].end());
  }
  const Outcome round = decode(keep, again, sizes);
  check(!round.failed && !round.mid);
  check(round.types == whole.types && round.values == whole.values);
  return 0;
}
