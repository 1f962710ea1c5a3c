#include "icon/gem_icon.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Decoded {
  int width = 0;
  int height = 0;
  int colorType = -1;
  int bitDepth = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, as stored

  std::array<int, 4> at(int x, int y) const {
    const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// Reads the PNG with libpng's simplified API, asking for the stored format
// so no conversion hides what the file holds.
Decoded decodePng(const std::string& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return out;
  }
  image.format = PNG_FORMAT_RGBA;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    ADD_FAILURE() << "PNG does not decode: " << image.message;
  }
  // Colour type and depth straight from IHDR (offset 8 + 8 + 8).
  out.bitDepth = static_cast<unsigned char>(bytes[24]);
  out.colorType = static_cast<unsigned char>(bytes[25]);
  return out;
}

std::uint32_t le(const std::string& s, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(GemIcon, IcoHeaderWrapsOnePngImage) {
  const std::string ico = icon::iconFor(75, 209, 139, 255);
  ASSERT_GT(ico.size(), 22u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  EXPECT_EQ(le(ico, 4, 2), 1u);
  EXPECT_EQ(le(ico, 6, 1), 32u);
  EXPECT_EQ(le(ico, 7, 1), 32u);
  EXPECT_EQ(le(ico, 8, 1), 0u);
  EXPECT_EQ(le(ico, 9, 1), 0u);
  EXPECT_EQ(le(ico, 10, 2), 1u);
  EXPECT_EQ(le(ico, 12, 2), 32u);
  EXPECT_EQ(le(ico, 14, 4), ico.size() - 22);
  EXPECT_EQ(le(ico, 18, 4), 22u);
  EXPECT_EQ(ico.compare(22, 8, "\x89PNG\r\n\x1a\n"), 0);
}

struct ColourCase {
  std::uint8_t r, g, b;
};

class GemIconColours : public testing::TestWithParam<ColourCase> {};

TEST_P(GemIconColours, TransparentMarginsAndRgba8) {
  const ColourCase c = GetParam();
  const std::string ico = icon::iconFor(c.r, c.g, c.b, 255);
  const Decoded img = decodePng(ico.substr(22));
  ASSERT_EQ(img.width, 32);
  ASSERT_EQ(img.height, 32);
  EXPECT_EQ(img.bitDepth, 8);
  EXPECT_EQ(img.colorType, PNG_COLOR_TYPE_RGBA);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool margin = y <= 5 || y >= 29 || x <= 2 || x >= 29;
      if (margin) {
        EXPECT_EQ(img.at(x, y)[3], 0) << "pixel " << x << "," << y;
      }
    }
  }
  // The middle of the table is fully covered and keeps the colour.
  EXPECT_EQ(img.at(16, 8), (std::array<int, 4>{c.r, c.g, c.b, 255}));
}

INSTANTIATE_TEST_SUITE_P(States, GemIconColours,
                         testing::Values(ColourCase{75, 209, 139}, ColourCase{232, 166, 74},
                                         ColourCase{255, 122, 107}, ColourCase{141, 141, 141},
                                         ColourCase{0, 0, 0}, ColourCase{255, 255, 255}));

// Values worked out by hand from the drawing rules for the "ok" green.
TEST(GemIcon, FacetsAndEdgesOfTheOkIcon) {
  const Decoded img = decodePng(icon::iconFor(75, 209, 139, 255).substr(22));
  ASSERT_EQ(img.width, 32);
  struct Case {
    int x, y;
    std::array<int, 4> rgba;
    const char* what;
  };
  const Case cases[] = {
      {16, 8, {75, 209, 139, 255}, "table, factor 1"},
      {6, 12, {88, 246, 164, 255}, "crown side, factor 1.18"},
      {10, 16, {61, 171, 113, 255}, "left pavilion, factor 0.82"},
      {20, 16, {49, 137, 91, 255}, "right pavilion, factor 0.66"},
      // 6 of 16 samples near the point: premultiplied (22, 64, 42, 95); the
      // straight colour is rounded the 16-bit way (64 gives 172, not 171).
      {15, 28, {59, 172, 113, 95}, "edge pixel, partly covered"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(img.at(c.x, c.y), c.rgba) << c.what;
  }
  // Saturation: a bright channel on a crown side facet is capped at 255.
  const Decoded white = decodePng(icon::iconFor(255, 255, 255, 255).substr(22));
  EXPECT_EQ(white.at(6, 12), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST(GemIcon, AlphaByteOfTheColourIsIgnoredAndOutputIsStable) {
  EXPECT_EQ(icon::iconFor(232, 166, 74, 255), icon::iconFor(232, 166, 74, 0));
  EXPECT_EQ(icon::iconFor(232, 166, 74, 255), icon::iconFor(232, 166, 74, 255));
  EXPECT_NE(icon::iconFor(232, 166, 74, 255), icon::iconFor(75, 209, 139, 255));
}

}  // namespace
