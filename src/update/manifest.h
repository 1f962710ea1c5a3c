// The signed update manifest: decoding, signature check and the version
// order. Pure functions (text and key in, value or error out) so they can be
// fuzzed; fetching is in update.h.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace update {

// Field names follow the manifest's JSON members.
struct manifest {
  std::string Version;  // "version"
  std::string URL;      // "url": absolute, or relative to the manifest's URL
  std::string SHA256;   // "sha256": 64 hex digits of the release file
  std::string Sig;      // "sig": base64 Ed25519 signature
};

// Only this much of a manifest document is ever read.
inline constexpr std::size_t kMaxManifestBytes = 65536;

// The first JSON value of the first kMaxManifestBytes of document; whatever
// follows it is ignored. Member names match exactly or else regardless of
// case; members apply in document order, so a later duplicate wins; other
// members are ignored; the four must be strings (null leaves a field as it
// was).
base::Result<manifest> decodeManifest(std::string_view document);

// "tessaline\n" + version + "\n" + sha256: what "sig" signs.
std::string signedBytes(std::string_view version, std::string_view sha256);

// publicKeyBase64 is the release key (standard base64 of 32 bytes). Errors:
// "bad built-in key", "the manifest signature does not match".
base::Status verifyManifest(const manifest& m, std::string_view publicKeyBase64);

// Whether version text candidate is above current, comparing dot-separated
// decimal parts; a missing or non-numeric part counts as 0.
bool newer(std::string_view candidate, std::string_view current);

}  // namespace update
