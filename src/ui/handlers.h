// The status server's request handling: the local-only host check, the
// router with its five routes, and the handlers. Nothing here touches a
// socket; the server feeds requests in and writes the answers out.
#pragma once

#include "ui/http_message.h"
#include "ui/ui.h"

#include <cstddef>
#include <string_view>

namespace ui {

// The most of a token request's body that is read.
inline constexpr std::size_t kTokenBodyLimit = 16384;

// Whether the handler chosen for req reads the request body (and so the
// server should read up to kTokenBodyLimit bytes of it first).
bool readsBody(const Request& req);

// The answer to req; body holds what was read of the request body.
Response handle(UiState& state, const Request& req, std::string_view body);

// An answer like the usual plain-text error of HTTP servers: text and a
// line feed, marked as plain text that must not be sniffed.
Response plainError(unsigned status, std::string_view text);

}  // namespace ui
