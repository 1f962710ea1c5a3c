// PNG encoding of a premultiplied RGBA image, stored the way image viewers
// and the Windows shell expect: 8-bit RGBA with straight alpha.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace icon {

struct PremultipliedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pix;  // R, G, B, A per pixel, rows from the top
};

// Colour is divided back by alpha exactly as Go's image/png does, so icons
// match those of the service's other tools bit for bit.
std::vector<std::uint8_t> straightAlpha(const PremultipliedImage& image);

// The PNG file bytes; empty only when libpng fails to allocate.
std::string encodePng(const PremultipliedImage& image);

}  // namespace icon
