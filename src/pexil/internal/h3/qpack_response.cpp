/*
 * Feeds one header block to nghttp3 field by field, keeping only the number in :status. Failures
 * inside the loop are stored in result and break out, so the stream context is freed in one place.
 */
#include "pexil/internal/h3/qpack_response.h"

#include <fmt/format.h>
#include <nghttp3/nghttp3.h>

#include <charconv>
#include <string_view>

namespace pexil::internal {

base::Result<std::optional<int>> decodeResponseStatus(nghttp3_qpack_decoder* decoder,
                                                      std::int64_t streamId,
                                                      std::span<const std::uint8_t> block) {
  nghttp3_qpack_stream_context* context = nullptr;
  if (nghttp3_qpack_stream_context_new(&context, streamId, nghttp3_mem_default()) != 0) {
    return base::Error("qpack: out of memory");
  }
  std::optional<int> status;
  base::Status result;
  for (bool final = false; !final;) {
    nghttp3_qpack_nv nv{};
    std::uint8_t flags = 0;
    // The closing 1 marks block as the end of the section; a call yields at most one field, hence
    // the loop.
    const nghttp3_ssize n = nghttp3_qpack_decoder_read_request(decoder, context, &nv, &flags,
                                                               block.data(), block.size(), 1);
    if (n < 0) {
      result = base::Error(fmt::format("qpack: {}", nghttp3_strerror(static_cast<int>(n))));
      break;
    }
    block = block.subspan(static_cast<std::size_t>(n));
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      const nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
      const nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
      if (std::string_view(reinterpret_cast<const char*>(name.base), name.len) == ":status") {
        int code = 0;
        const char* text = reinterpret_cast<const char*>(value.base);
        const auto parsed = std::from_chars(text, text + value.len, code);
        // The whole value must parse: "200" gives 200, but "20x" stops at the x and leaves status
        // unchanged.
        if (parsed.ec == std::errc() && parsed.ptr == text + value.len) status = code;
      }
      // Each emitted field holds a reference to both buffers, released only after parsing because
      // name and value point into them.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) final = true;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      // We allow no dynamic table, so nothing may wait for one.
      result = base::Error("qpack: header block refers to a dynamic table");
      break;
    }
    // With no bytes taken and no field emitted, another call would see the same input.
    if (n == 0 && !final && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
      result = base::Error("qpack: truncated header block");
      break;
    }
  }
  nghttp3_qpack_stream_context_del(context);
  // An error discards even a :status already read.
  if (!result) return result.error();
  return status;
}

}  // namespace pexil::internal
