// A small HTML template with contextual escaping: "{{.Name}}" placeholders
// are allowed in element text and inside quoted attribute values, and each
// is escaped for the place where it stands (a URL attribute also has its
// scheme checked). Placeholders anywhere else make the template invalid.
#pragma once

#include "base/result.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class PageTemplate {
 public:
  // Checks the whole template; the error names what is wrong and where.
  static base::Result<PageTemplate> parse(std::string_view source);

  // The document with each placeholder replaced by its escaped value; a
  // name without a value is filled with empty text.
  std::string fill(const std::map<std::string, std::string>& values) const;

 private:
  enum class Context { text, attribute, url };
  struct Slot {
    std::string before;  // literal text ahead of the placeholder
    std::string name;
    Context context;
  };
  std::vector<Slot> slots_;
  std::string tail_;
};

// Escapes for HTML text and quoted attribute values.
std::string escapeHtml(std::string_view text);
// A URL for a link attribute: an unsafe scheme becomes "#ZgotmplZ", bytes
// outside the URL alphabet are percent-encoded, then HTML-escaped.
std::string escapeUrlAttribute(std::string_view url);

// The status page's source, and its template; a source that does not parse
// is a broken build, which start-up refuses before anything else.
std::string_view statusPageSource();
base::Result<PageTemplate> parseStatusPage();

}  // namespace ui
