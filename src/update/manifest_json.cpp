// Decoding of the update manifest.
#include "update/manifest.h"

#include "base/json_reader.h"

namespace update {

// In this namespace, where the reader looks it up; static keeps it to this file.
static bool fields(base::json::Reader::Scope& s, manifest& m) {
  return s.field("version", m.Version) && s.field("url", m.URL) && s.field("sha256", m.SHA256) &&
         s.field("sig", m.Sig);
}

base::Result<manifest> decodeManifest(std::string_view document) {
  // Member names match as the service's other clients match them, and deep
  // unknown members are ignored rather than refused.
  return base::json::decode<manifest>(
      document, {.firstValueOnly = true, .maxBytes = kMaxManifestBytes, .maxDepth = 10000},
      {.foldNames = true, .topName = "the manifest"});
}

}  // namespace update
