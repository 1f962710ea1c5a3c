// The service's response field section: any encoder-stream bytes followed
// by any field section must decode or fail cleanly with a decoder that
// allows no dynamic table; a section nghttp3's own encoder makes from the
// input's fields must decode to the :status it carries.
#include "pexil/internal/h3/qpack_response.h"

#include <nghttp3/nghttp3.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

// Names the broken rule's line before aborting, so a crash says which.
void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_qpack_response: check at line %d failed\n", line);
  std::abort();
}

struct Decoder {
  nghttp3_qpack_decoder* d = nullptr;
  Decoder() { check(nghttp3_qpack_decoder_new(&d, 0, 0, nghttp3_mem_default()) == 0); }
  ~Decoder() { nghttp3_qpack_decoder_del(d); }
};

// Raw bytes: the first byte says how many of the rest go to the encoder
// stream, the remainder is the field section.
void decodeRaw(std::span<const std::uint8_t> in) {
  if (in.empty()) return;
  const std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
  const auto instructions = in.subspan(1, n);
  const auto section = in.subspan(1 + n);
  Decoder dec;
  if (!instructions.empty()) {
    // With no table allowed, only instructions that change nothing pass.
    if (nghttp3_qpack_decoder_read_encoder(dec.d, instructions.data(), instructions.size()) < 0) {
      return;
    }
  }
  (void)pexil::internal::decodeResponseStatus(dec.d, 0, section);
}

// The input split at NUL bytes into a :status value and name/value pairs,
// encoded by nghttp3 without a dynamic table and decoded back.
void roundTrip(std::span<const std::uint8_t> in) {
  std::vector<std::string> parts(1);
  for (std::uint8_t b : in) {
    if (b == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(b));
    }
  }
  std::vector<std::pair<std::string, std::string>> fields{{":status", parts[0]}};
  for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
    std::string name = parts[i];
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // nghttp3's decoder refuses names over 256 (compressed) bytes, a limit
    // no service comes near.
    if (name.empty() || name == ":status" || name.size() > 128) continue;
    fields.emplace_back(name, parts[i + 1]);
  }
  std::vector<nghttp3_nv> nva;
  for (auto& [name, value] : fields) {
    nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                             reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
                             value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_qpack_encoder* enc = nullptr;
  check(nghttp3_qpack_encoder_new(&enc, 0, nghttp3_mem_default()) == 0);
  nghttp3_buf prefix, section, instructions;
  nghttp3_buf_init(&prefix);
  nghttp3_buf_init(&section);
  nghttp3_buf_init(&instructions);
  const int rv = nghttp3_qpack_encoder_encode(enc, &prefix, &section, &instructions, 0, nva.data(),
                                              nva.size());
  if (rv == 0) {
    check(nghttp3_buf_len(&instructions) == 0);  // no table, so no instructions
    std::vector<std::uint8_t> block(prefix.pos, prefix.last);
    block.insert(block.end(), section.pos, section.last);
    Decoder dec;
    auto status = pexil::internal::decodeResponseStatus(dec.d, 0, block);
    check(status.ok());
    int want = 0;
    const std::string& text = parts[0];
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), want);
    const bool valid = parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
    check(status->has_value() == valid);
    if (valid) check(**status == want);
    // Cut short it may still end on a field boundary, so only its safety
    // is checked.
    if (block.size() > 1) {
      Decoder cut;
      (void)pexil::internal::decodeResponseStatus(
          cut.d, 0, std::span<const std::uint8_t>(block).first(block.size() / 2));
    }
  }
  nghttp3_buf_free(&prefix, nghttp3_mem_default());
  nghttp3_buf_free(&section, nghttp3_mem_default());
  nghttp3_buf_free(&instructions, nghttp3_mem_default());
  nghttp3_qpack_encoder_del(enc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  decodeRaw(in);
  roundTrip(in);
  return 0;
}
