/*
 * Picks the largest picture out of an ICO file held in memory, and finds where UTF-16 text can be
 * cut without splitting a surrogate pair. The image returned is a view into the caller's bytes, so
 * those must outlive it.
 */
#include "platform/windows/tray_data.h"

#include <cstdint>

namespace platform::win {
namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;

// Without the step through uint8_t, a byte of 0x80 or more would sign-extend where char is signed.
// Callers check the bounds.
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

int side(std::string_view b, std::size_t at) {
  const int v = static_cast<std::uint8_t>(b[at]);
  return v == 0 ? 256 : v;  // a 0 in the directory means 256
}

}  // namespace

base::Result<IcoImage> largestIcoImage(std::string_view ico) {
  if (ico.size() < kHeaderSize || le16(ico, 0) != 0 || le16(ico, 2) != 1) {
    return base::Error("icon: not an ICO file");
  }
  const std::size_t count = le16(ico, 4);
  if (count == 0) return base::Error("icon: no image");
  if (ico.size() < kHeaderSize + count * kEntrySize)
    return base::Error("icon: directory truncated");

  IcoImage best;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeaderSize + i * kEntrySize;
    // 64 bits keep offset + size from wrapping: 0xFFFFFFFF + 2 would be 1 in 32 bits and pass the
    // check.
    const std::uint64_t size = le32(ico, entry + 8);
    const std::uint64_t offset = le32(ico, entry + 12);
    if (size == 0 || offset + size > ico.size()) return base::Error("icon: image outside the file");
    const int w = side(ico, entry);
    const int h = side(ico, entry + 1);
    // On equal areas the earlier entry stays.
    if (w * h > best.width * best.height) {
      best = IcoImage{ico.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)),
                      w, h};
    }
  }
  return best;
}

std::size_t clipUtf16(std::u16string_view text, std::size_t maxUnits) {
  if (text.size() <= maxUnits) return text.size();
  // With maxUnits 3, two letters and a pair give 2.
  std::size_t n = maxUnits;
  // A high surrogate as the last kept unit would lose its partner.
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return n;
}

}  // namespace platform::win
