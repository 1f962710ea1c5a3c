/*
 * Turns a premultiplied RGBA image into PNG bytes held in memory. encodePng first divides colour
 * by alpha in straightAlpha, then writePng feeds the rows to libpng, whose output reaches the
 * result string through appendBytes. A libpng error jumps back into writePng, which frees its
 * structures and reports failure, and encodePng then returns an empty string.
 */
#include "icon/png_writer.h"

#include <png.h>

#include <csetjmp>

namespace icon {

std::vector<std::uint8_t> straightAlpha(const PremultipliedImage& image) {
  std::vector<std::uint8_t> out(image.pix.size());
  for (std::size_t i = 0; i + 4 <= image.pix.size(); i += 4) {
    const std::uint8_t* s = &image.pix[i];
    std::uint8_t* d = &out[i];
    if (s[3] == 0) continue;  // fully transparent pixels carry no colour
    if (s[3] == 0xff) {
      for (int k = 0; k < 4; ++k) d[k] = s[k];
      continue;
    }
    // Widen to 16 bits (x 0x101), divide by alpha at 16-bit scale, keep the top byte.
    constexpr std::uint32_t kScale = 0x101 * 0xffff;
    const std::uint32_t a = std::uint32_t{s[3]} * 0x101;
    // Needs colour <= alpha, or the quotient passes 16 bits and the byte wraps. Colour 64 at alpha
    // 127 gives 33025, and its top byte is 129. The largest product, 255 * kScale, still fits in
    // 32 bits.
    for (int k = 0; k < 3; ++k) d[k] = static_cast<std::uint8_t>((s[k] * kScale / a) >> 8);
    d[3] = s[3];
  }
  return out;
}

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// With a null flush function libpng would use its stdio default and take the string pointer for a
// FILE.
void noFlush(png_structp) {}

// Only plain data lives across setjmp here, so a longjmp from libpng skips
// no destructor.
bool writePng(const std::uint8_t* pixels, int width, int height, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // libpng reports errors by longjmp to this point, so it must be set before the calls below.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendBytes, noFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string encodePng(const PremultipliedImage& image) {
  const std::vector<std::uint8_t> straight = straightAlpha(image);
  std::string out;
  // A failed write may leave part of a PNG in out, so that is dropped.
  if (!writePng(straight.data(), image.width, image.height, &out)) return {};
  return out;
}

}  // namespace icon
