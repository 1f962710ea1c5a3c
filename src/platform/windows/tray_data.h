// Pure helpers of the Windows tray: finding the image inside ICO file bytes
// and fitting a tooltip into the notification area's fixed buffer. Plain C++
// with no Win32 call, so they are also built and tested on other systems.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <string_view>

namespace platform::win {

struct IcoImage {
  std::string_view data;  // PNG or DIB bytes, as CreateIconFromResourceEx takes them
  int width = 0;
  int height = 0;
};

// The largest image of an ICO file. Refuses bytes that are not an icon file or
// whose directory points outside them.
base::Result<IcoImage> largestIcoImage(std::string_view ico);

// The notification area keeps 127 UTF-16 units of a tooltip (plus the NUL).
inline constexpr std::size_t kTooltipUnits = 127;

// How many leading units of text to keep so that at most maxUnits remain and
// a surrogate pair is never split.
std::size_t clipUtf16(std::u16string_view text, std::size_t maxUnits);

}  // namespace platform::win
