/*
 * Checks the picking of an image from an icon file and the cutting of UTF-16 text to a limit.
 * makeIco builds icon files in memory from plain entries, so the tests can state exactly which
 * bytes should come back. Apart from the empty one, the broken files are one good file with a few
 * bytes altered or its end cut off.
 */
#include "platform/windows/tray_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::win::clipUtf16;
using platform::win::largestIcoImage;

struct Entry {
  std::uint8_t width;
  std::uint8_t height;
  std::string data;
};

// Low byte first, so 22 becomes 16 00 in hex.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string makeIco(const std::vector<Entry>& entries) {
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  // Image data starts after the 6-byte header and 16 bytes for each entry: at 22 for one image, at
  // 54 for three.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
  for (const Entry& e : entries) {
    // A byte cannot hold 256, so the format writes that size as 0.
    out += static_cast<char>(e.width);
    out += static_cast<char>(e.height);
    out += '\0';
    out += '\0';
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put32(out, offset);
    // For small, huge and medium the offsets are 54, 59 and 63; the data below must follow in the
    // same order.
    offset += static_cast<std::uint32_t>(e.data.size());
  }
  for (const Entry& e : entries) out += e.data;
  return out;
}

TEST(LargestIcoImage, FindsTheImageBytes) {
  const std::string png = "\x89PNG\r\n\x1a\n-image-bytes-";
  const std::string ico = makeIco({{32, 32, png}});
  // The icon files this program writes are the image plus a 22-byte header.
  ASSERT_EQ(ico.size(), png.size() + 22);
  auto image = largestIcoImage(ico);
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(image->data, png);
  EXPECT_EQ(image->width, 32);
  EXPECT_EQ(image->height, 32);
}

TEST(LargestIcoImage, PrefersTheLargestImage) {
  // The largest stands in the middle, so taking the first or last entry would fail, as would
  // reading its 0 as the smallest size.
  const std::string ico = makeIco({{16, 16, "small"}, {0, 0, "huge"}, {32, 32, "medium"}});
  auto image = largestIcoImage(ico);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->data, "huge");
  EXPECT_EQ(image->width, 256);  // 0 in the directory
  EXPECT_EQ(image->height, 256);
}

TEST(LargestIcoImage, RefusesBrokenFiles) {
  const std::string good = makeIco({{32, 32, "data"}});
  // Overwrites bytes in place, so the file keeps its length of 26.
  auto patched = [&](std::size_t at, std::string bytes) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first entry starts at 6, with its data size at 14 and its offset at 18. The two huge
  // values would wrap if added in 32 bits: 0xffffffff + 4 gives 3, which looks in range. Two
  // entries need 38 bytes of header and directory, more than the 26 there are.
  const Case cases[] = {
      {"empty", ""},
      {"header only, short", good.substr(0, 5)},
      {"cursor type", patched(2, std::string("\x02\x00", 2))},
      {"reserved set", patched(0, std::string("\x01\x00", 2))},
      {"no images", patched(4, std::string("\x00\x00", 2))},
      {"directory cut short", good.substr(0, 20)},
      {"image cut short", good.substr(0, good.size() - 1)},
      {"empty image", patched(14, std::string("\x00\x00\x00\x00", 4))},
      {"offset past the end", patched(18, std::string("\xff\xff\xff\xff", 4))},
      {"size past the end", patched(14, std::string("\xff\xff\xff\xff", 4))},
      {"more entries than bytes", patched(4, std::string("\x02\x00", 2))},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(largestIcoImage(c.bytes).ok()) << c.name;
  }
}

TEST(ClipUtf16, KeepsAtMostTheLimitWithoutSplittingAPair) {
  const std::u16string ascii(130, u'a');
  const std::u16string gem = u"\U0001F48E";  // a surrogate pair
  struct Case {
    const char* name;
    std::u16string text;
    std::size_t max;
    std::size_t want;
  };
  // The result counts UTF-16 units, and the gem takes two. After 126 letters the limit of 127
  // falls between its halves, so 126 are kept; after 125 it ends at the limit and stays whole.
  // Only a pair cut in half shortens the result.
  const Case cases[] = {
      {"short", u"Tessaline", 127, 9},
      {"exactly the limit", ascii.substr(0, 127), 127, 127},
      {"longer", ascii, 127, 127},
      {"pair across the limit", ascii.substr(0, 126) + gem, 127, 126},
      {"pair ends at the limit", ascii.substr(0, 125) + gem + u"b", 127, 127},
      {"low surrogate last is whole", ascii.substr(0, 125) + gem + gem, 127, 127},
      {"cyrillic is one unit each", std::u16string(200, u'Н'), 127, 127},
      {"zero", u"abc", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clipUtf16(c.text, c.max), c.want) << c.name;
  }
}

}  // namespace
