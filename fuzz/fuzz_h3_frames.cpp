// HTTP/3 frame stream reading: the same bytes must give the same frames
// however they are split, DATA only ever in pieces of its frames, kept
// payloads within the limit; every SETTINGS payload that parses encodes
// back to one that parses the same.
#include "pexil/internal/h3/h3_codec.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using pexil::internal::H3FrameReader;

namespace {

struct Outcome {
  std::vector<std::uint64_t> types;                 // one entry per frame or DATA run
  std::vector<std::vector<std::uint8_t>> payloads;  // DATA runs joined
  bool failed = false;
  bool mid = false;
};

void check(bool ok) {
  if (!ok) std::abort();
}

Outcome read(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> sizes) {
  H3FrameReader reader;
  Outcome out;
  bool lastData = false;
  std::size_t at = 0;
  for (std::size_t k = 0; at < stream.size() && !out.failed; ++k) {
    const std::size_t want =
        sizes.empty() ? stream.size() : std::size_t{sizes[k % sizes.size()]} + 1;
    auto chunk = stream.subspan(at, std::min(want, stream.size() - at));
    at += chunk.size();
    while (!chunk.empty()) {
      auto step = reader.next(chunk);
      if (!step) {
        out.failed = true;
        check(!reader.next(chunk).ok());  // errors are final
        break;
      }
      check(step->consumed <= chunk.size());
      check(step->consumed > 0 || step->frame.has_value());
      chunk = chunk.subspan(step->consumed);
      if (!step->frame) continue;
      const auto& f = *step->frame;
      const bool data = f.type == pexil::internal::kH3FrameData;
      if (!data) check(f.payload.size() <= pexil::internal::kH3MaxKeptFrame);
      // A DATA chunk never empty, kept frames may be.
      if (data) check(!f.payload.empty());
      if (data && lastData) {
        out.payloads.back().insert(out.payloads.back().end(), f.payload.begin(), f.payload.end());
      } else {
        out.types.push_back(f.type);
        out.payloads.emplace_back(f.payload.begin(), f.payload.end());
      }
      lastData = data;
    }
  }
  out.mid = reader.midFrame();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t sizesLen = std::min<std::size_t>(data[0] % 8, size - 1);
  std::span<const std::uint8_t> sizes(data + 1, sizesLen);
  std::span<const std::uint8_t> stream(data + 1 + sizesLen, size - 1 - sizesLen);

  const Outcome whole = read(stream, {});
  const Outcome chunked = read(stream, sizes);
  // Runs of DATA may split differently around empty DATA frames; compare
  // what the kept frames say and that no run differs in bytes.
  check(whole.failed == chunked.failed);
  if (!whole.failed) {
    check(whole.types == chunked.types);
    check(whole.payloads == chunked.payloads);
    check(whole.mid == chunked.mid);
  }

  for (std::size_t i = 0; i < whole.types.size(); ++i) {
    if (whole.types[i] != pexil::internal::kH3FrameSettings) continue;
    auto settings = pexil::internal::parseSettings(whole.payloads[i]);
    if (!settings) continue;
    const auto frame = pexil::internal::encodeSettingsFrame(*settings);
    H3FrameReader again;
    auto step = again.next(frame);
    check(step.ok() && step->frame && step->consumed == frame.size());
    auto reparsed = pexil::internal::parseSettings(step->frame->payload);
    check(reparsed.ok() && *reparsed == *settings);
  }
  return 0;
}
