// Where a manifest's "url" points: resolved against the manifest's own URL
// (RFC 3986), so a bare file name means "next to the manifest".
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace update {

struct ResolvedUrl {
  std::string text;
  std::string scheme;  // lower case
};

base::Result<ResolvedUrl> resolveDownloadUrl(std::string_view manifestUrl,
                                             std::string_view reference);

}  // namespace update
