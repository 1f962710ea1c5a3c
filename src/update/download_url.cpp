#include "update/download_url.h"

#include "base/encoding.h"
#include "base/quote.h"
#include "base/text.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace update {
namespace {

namespace urls = boost::urls;

// Release file names may hold spaces or non-ASCII letters, which other URL
// readers take in a path and send percent-encoded; RFC 3986 parsing refuses
// them raw, so they are encoded first. Control characters stay refused.
base::Result<std::string> escapeLoose(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return base::Error(
          fmt::format("parse {}: invalid control character in URL", base::quote(text)));
    }
    const bool raw = c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' ||
                     c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
    if (raw) {
      base::appendPercentEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

base::Result<ResolvedUrl> resolveDownloadUrl(std::string_view manifestUrl,
                                             std::string_view reference) {
  auto base = urls::parse_uri(urls::string_view(manifestUrl.data(), manifestUrl.size()));
  // Boost.URL's own reasons ("mismatch") tell a user nothing.
  if (!base) return base::Error(fmt::format("parse {}: not a valid URL", base::quote(manifestUrl)));
  auto escaped = escapeLoose(reference);
  if (!escaped) return escaped.error();
  auto ref = urls::parse_uri_reference(*escaped);
  if (!ref) return base::Error(fmt::format("parse {}: not a valid URL", base::quote(reference)));
  urls::url dest;
  if (auto rv = urls::resolve(*base, *ref, dest); !rv) {
    return base::Error(fmt::format("resolve {}: {}", base::quote(reference), rv.error().message()));
  }
  return ResolvedUrl{std::string(dest.buffer()), base::asciiLower(dest.scheme())};
}

}  // namespace update
