// The service's response field section (RFC 9204), read with nghttp3's
// standalone QPACK decoder. Apart from the connection so it can be fuzzed.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <span>

struct nghttp3_qpack_decoder;

namespace pexil::internal {

// Decodes one field section of the request stream with a decoder that
// allows no dynamic table. Returns its :status when it has a valid one;
// a section that refers to a dynamic table, is cut short or malformed fails.
base::Result<std::optional<int>> decodeResponseStatus(nghttp3_qpack_decoder* decoder,
                                                      std::int64_t streamId,
                                                      std::span<const std::uint8_t> block);

}  // namespace pexil::internal
