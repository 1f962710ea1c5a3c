/*
 * Draws a cut gem in one colour and returns it as the bytes of an ICO file. Each pixel is sampled
 * at 16 points: facetFactor gives the brightness at a point, shade applies it to each channel, and
 * drawGem averages the hits into premultiplied RGBA. iconFor encodes that image through encodePng
 * and puts a 22-byte ICO header in front of it.
 */
#include "icon/gem_icon.h"

#include "icon/png_writer.h"

#include <algorithm>
#include <cmath>

namespace icon {
namespace {

constexpr int kSize = 32;
// Sixteen samples a pixel; drawGem's division by 16.0 has to change along with this.
constexpr int kSamplesPerSide = 4;

// Brightness of the facet a sample falls on; 0 means outside the gem.
double facetFactor(double px, double py) {
  if (py < 6 || py > 29) return 0;
  if (py <= 13) {  // crown: widens from 10..22 to 3..29
    const double t = (py - 6) / 7;
    if (px < -7 * t + 10 || px > 7 * t + 22) return 0;
    const bool table = px >= -3 * t + 13 && px <= 3 * t + 19;
    // The table spans 13..19 at the top and widens to 10..22 at the girdle; the slanted sides
    // beside it are brighter than the base colour.
    return table ? 1.0 : 1.18;
  }
  // pavilion: narrows from 3..29 to the point at 16
  const double t = (py - 13) / 16;
  if (px < 13 * t + 3 || px > -13 * t + 29) return 0;
  return px < 16 ? 0.82 : 0.66;
}

double shade(std::uint8_t channel, double factor) {
  if (factor == 1.0) return channel;
  // Only the 1.18 facets can pass 255: 217 * 1.18 is 256.06 and is held at 255, while 209 gives
  // 246.
  return std::trunc(std::min(255.0, channel * factor));
}

PremultipliedImage drawGem(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  PremultipliedImage img{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int n = 0;
      double sum[3] = {0, 0, 0};
      for (int j = 0; j < kSamplesPerSide; ++j) {
        for (int i = 0; i < kSamplesPerSide; ++i) {
          const double f =
              facetFactor(x + (i + 0.5) / kSamplesPerSide, y + (j + 0.5) / kSamplesPerSide);
          if (f == 0) continue;
          ++n;
          sum[0] += shade(r, f);
          sum[1] += shade(g, f);
          sum[2] += shade(b, f);
        }
      }
      if (n == 0) continue;
      // The colour is averaged over the hits alone and then scaled by coverage, so no channel
      // exceeds alpha, which straightAlpha relies on. With 8 of 16 hits, coverage is 0.5 and alpha
      // 127.
      const double coverage = n / 16.0;
      std::uint8_t* p = &img.pix[(static_cast<std::size_t>(y) * kSize + x) * 4];
      for (int k = 0; k < 3; ++k) {
        const double mean = sum[k] / n;
        p[k] = static_cast<std::uint8_t>(mean * coverage);
      }
      p[3] = static_cast<std::uint8_t>(255 * coverage);
    }
  }
  return img;
}

void putLe16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void putLe32(std::string& out, std::uint32_t v) {
  putLe16(out, v & 0xffff);
  putLe16(out, v >> 16);
}

}  // namespace

std::string iconFor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t /*a*/) {
  const std::string png = encodePng(drawGem(r, g, b));
  std::string ico;
  // 22 is the 6-byte file header plus one 16-byte directory entry.
  ico.reserve(22 + png.size());
  putLe16(ico, 0);  // reserved
  putLe16(ico, 1);  // type: icon
  putLe16(ico, 1);  // one image
  ico += static_cast<char>(kSize);
  ico += static_cast<char>(kSize);
  ico += '\0';       // no palette
  ico += '\0';       // reserved
  putLe16(ico, 1);   // colour planes
  putLe16(ico, 32);  // bits per pixel
  putLe32(ico, static_cast<std::uint32_t>(png.size()));
  putLe32(ico, 22);  // the image follows the one directory entry
  ico += png;
  return ico;
}

std::string programIcon() {
  return iconFor(75, 209, 139, 255);
}

}  // namespace icon
