// The tunnel's only check of the server: its certificate must carry the
// pinned endpoint key. Names, validity dates and issuers play no part, so
// the service can rotate certificates freely as long as the key stays.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <span>

struct gnutls_pubkey_st;

namespace pexil::internal {

inline constexpr base::ErrorKind kInvalidCertificate{"invalid certificate"};
inline constexpr base::ErrorKind kUnsupportedAlgorithm{"unsupported algorithm"};

inline constexpr const char* kPinMismatchDetail =
    "remote endpoint has a different public key than what we trust in config.json";

// certificates: the DER certificates the server presented, its own first.
// Refuses an empty list, an unparsable first certificate (the parse error),
// a key that is not ECDSA (kUnsupportedAlgorithm) and a key other than
// pinned (kInvalidCertificate, with kPinMismatchDetail in its text).
base::Status checkPinnedKey(std::span<const std::span<const std::uint8_t>> certificates,
                            gnutls_pubkey_st* pinned);

}  // namespace pexil::internal
