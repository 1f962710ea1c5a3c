/*
 * Turns a TLS alert number into fixed text by a linear search of a constant table, and puts the
 * remote-error prefix in front for alerts the peer sent. It keeps no state, and a number without a
 * row still gives a usable text.
 */
#include "pexil/internal/tls/tls_alert.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace pexil::internal {

// The texts end up in error messages that are recognised by their wording, so changing one changes
// what callers can match. The array's size must follow its rows: too large a size would add
// entries with a null name.
std::string tlsAlertName(int alert) {
  // The alert registry (RFC 8446 section 6 and its predecessors).
  static constexpr std::array<std::pair<int, const char*>, 34> kNames{{
      {0, "close notify"},
      {10, "unexpected message"},
      {20, "bad record MAC"},
      {21, "decryption failed"},
      {22, "record overflow"},
      {30, "decompression failure"},
      {40, "handshake failure"},
      {42, "bad certificate"},
      {43, "unsupported certificate"},
      {44, "revoked certificate"},
      {45, "expired certificate"},
      {46, "unknown certificate"},
      {47, "illegal parameter"},
      {48, "unknown certificate authority"},
      {49, "access denied"},
      {50, "error decoding message"},
      {51, "error decrypting message"},
      {60, "export restriction"},
      {70, "protocol version not supported"},
      {71, "insufficient security level"},
      {80, "internal error"},
      {86, "inappropriate fallback"},
      {90, "user canceled"},
      {100, "no renegotiation"},
      {109, "missing extension"},
      {110, "unsupported extension"},
      {111, "certificate unobtainable"},
      {112, "unrecognized name"},
      {113, "bad certificate status response"},
      {114, "bad certificate hash value"},
      {115, "unknown PSK identity"},
      {116, "certificate required"},
      {120, "no application protocol"},
      {121, "encrypted client hello required"},
  }};
  // The first match wins, and the search does not depend on the rows being sorted. 49 gives
  // "access denied"; 41 has no row, so it falls through to "alert(41)".
  for (const auto& [code, name] : kNames) {
    if (code == alert) return name;
  }
  return fmt::format("alert({})", alert);
}

base::Error tlsRemoteAlertError(int alert) {
  return base::Error("remote error: tls: " + tlsAlertName(alert));
}

}  // namespace pexil::internal
