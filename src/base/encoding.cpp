/*
 * Converts bytes to and from base64, in both alphabets, and to hexadecimal. The public base64
 * functions are thin choices of alphabet and padding over one shared encoder and one shared
 * decoder, and the decoder reports bad input as an error instead of returning partial output.
 */
#include "base/encoding.h"

#include <fmt/format.h>
#include <array>

namespace base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char so that a byte of 0x80 or more is not sign-extended into the higher
  // bits of the group.
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k]));
  };
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes are left over. A single byte 0x4D fills two characters, "TQ", and padding
  // makes it "TQ=="; two bytes fill three characters and take one "=".
  const std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = at(i) << 16;
  if (rest == 2) v |= at(i + 1) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) {
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

std::array<int, 256> table(const char* alphabet) {
  std::array<int, 256> t{};
  // -1 marks characters outside the alphabet, which includes "=", so padding in a wrong place
  // fails in the decoding loop.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

Result<std::string> decode(std::string_view in, const char* alphabet, bool padded) {
  static const std::array<int, 256> kStdTable = table(kStd);
  static const std::array<int, 256> kUrlTable = table(kUrl);
  // Compares the pointer, not the text, so callers must pass kStd or kUrl itself.
  const auto& t = alphabet == kStd ? kStdTable : kUrlTable;

  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (padded && (c == '\r' || c == '\n')) continue;
    clean += c;
  }
  // The position counts characters after line ends were dropped, so it can be lower than the
  // position in the caller's text.
  auto illegal = [](std::size_t at) {
    return Error(fmt::format("illegal base64 data at input byte {}", at));
  };
  std::size_t dataLen = clean.size();
  if (padded) {
    if (clean.size() % 4 != 0) return illegal(clean.size() - clean.size() % 4);
    std::size_t pads = 0;
    while (pads < 2 && dataLen > 0 && clean[dataLen - 1] == '=') {
      --dataLen;
      ++pads;
    }
    if (pads > 0 && dataLen % 4 < 2) return illegal(dataLen);
  } else if (dataLen % 4 == 1) {
    // One character beyond a group of four carries 6 bits, too few for a byte.
    return illegal(dataLen - 1);
  }
  std::string out;
  out.reserve(dataLen * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLen; ++i) {
    const int v = t[static_cast<unsigned char>(clean[i])];
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // A byte is taken as soon as 8 bits are there: counts run 6, 12, 10, 8, leaving 0, 4, 2, 0.
    // Bits left at the end are ignored, whatever their value.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  return encode(bytes, kStd, true);
}
Result<std::string> base64Decode(std::string_view text) {
  return decode(text, kStd, true);
}
std::string base64UrlEncodeRaw(std::string_view bytes) {
  return encode(bytes, kUrl, false);
}
Result<std::string> base64UrlDecodeRaw(std::string_view text) {
  return decode(text, kUrl, false);
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexLower[c >> 4];
    out += kHexLower[c & 15];
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendPercentEscape(std::string& out, unsigned char byte) {
  out += '%';
  out += kHexUpper[byte >> 4];
  out += kHexUpper[byte & 15];
}

}  // namespace base
