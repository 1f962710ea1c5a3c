// Hand-written: no packaged C++ template library escapes by HTML context, and
// the page needs only two values in two contexts.
#include "ui/page_template.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace ui {

namespace {

// The whitespace HTML itself recognises; std::isspace would also accept a vertical tab.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Compares exactly, so name must already be in lower case, as parse passes it.
bool isUrlAttribute(std::string_view name) {
  static constexpr std::string_view kNames[] = {"href",     "src",    "action",     "formaction",
                                                "cite",     "poster", "background", "srcset",
                                                "longdesc", "usemap"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Line number (from 1) of pos, for error messages.
std::size_t lineOf(std::string_view source, std::size_t pos) {
  return 1 + static_cast<std::size_t>(std::count(source.begin(), source.begin() + pos, '\n'));
}

}  // namespace

// Works byte by byte, so multi-byte UTF-8 text passes through unchanged. Both quote characters are
// escaped, which lets the result stand in an attribute quoted either way. A NUL becomes U+FFFD.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      case '"':
        out += "&#34;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string escapeUrlAttribute(std::string_view url) {
  // Only http, https and mailto links may be followed; anything else that
  // names a scheme (javascript:, data:, ...) is replaced by a harmless anchor.
  const std::size_t colon = url.find(':');
  // A colon ends a scheme only when no slash comes before it: "/a:b" is a path and passes, while
  // "javascript:x" yields the scheme "javascript" and is replaced.
  if (colon != std::string_view::npos && url.substr(0, colon).find('/') == std::string_view::npos) {
    const std::string scheme = base::asciiLower(url.substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#ZgotmplZ";
  }
  std::string normal;
  normal.reserve(url.size());
  for (char ch : url) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // The percent sign is kept so that escapes already present are not encoded twice: "a%20b c"
    // becomes "a%20b%20c".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("!#$&*+,/:;=?@[]-._~%").find(ch) != std::string_view::npos;
    if (keep) {
      normal += ch;
    } else {
      normal += fmt::format("%{:02x}", c);
    }
  }
  // Must come last, since "&" and "'" have their own meaning in HTML: the first was kept above and
  // still turns into "&amp;" here.
  return escapeHtml(normal);
}

// One pass copies the source into literal. Each placeholder moves that text into a new slot, and
// what remains at the end becomes the tail, so fill reproduces the source byte for byte around the
// values. Where the scan stands when it meets a placeholder decides its context.
base::Result<PageTemplate> PageTemplate::parse(std::string_view src) {
  PageTemplate t;
  std::string literal;
  std::size_t pos = 0;
  const auto fail = [&](std::size_t at, std::string_view what) {
    return base::Error(fmt::format("page template:{}: {}", lineOf(src, at), what));
  };

  // Reads "{{.Name}}" at pos into a slot for context; false with err set on a bad action.
  std::optional<base::Error> err;
  const auto takePlaceholder = [&](Context context) {
    const std::size_t close = src.find("}}", pos);
    if (close == std::string_view::npos) {
      err = fail(pos, "unclosed action");
      return false;
    }
    std::string_view action = src.substr(pos + 2, close - pos - 2);
    while (!action.empty() && isSpace(action.front())) action.remove_prefix(1);
    while (!action.empty() && isSpace(action.back())) action.remove_suffix(1);
    // "{{ .Name }}" gives "Name", since the spaces are trimmed first. "{{.}}", "{{Name}}" and
    // "{{.A.B}}" are refused.
    const bool named = action.size() > 1 && action[0] == '.' &&
                       std::all_of(action.begin() + 1, action.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                       });
    if (!named) {
      // fmt prints a doubled brace as one, so the message shows the action between "{{" and "}}".
      err = fail(pos, fmt::format("unsupported action {{{{{}}}}}", action));
      return false;
    }
    t.slots_.push_back(Slot{std::move(literal), std::string(action.substr(1)), context});
    // A moved-from string has an unspecified value, so it is cleared before the text after this
    // placeholder is gathered.
    literal.clear();
    pos = close + 2;
    return true;
  };

  while (pos < src.size()) {
    if (src.compare(pos, 2, "{{") == 0) {
      if (!takePlaceholder(Context::text)) return *err;
      continue;
    }
    if (src[pos] != '<') {
      literal += src[pos++];
      continue;
    }
    // Comments and declarations: copied through; no placeholder may hide in them.
    if (src.compare(pos, 4, "<!--") == 0) {
      const std::size_t end = src.find("-->", pos + 4);
      if (end == std::string_view::npos) return fail(pos, "unclosed comment");
      if (src.substr(pos, end - pos).find("{{") != std::string_view::npos) {
        return fail(pos, "action inside a comment");
      }
      literal.append(src.substr(pos, end + 3 - pos));
      pos = end + 3;
      continue;
    }
    // End tags go through the same scan as start tags. The flag moves the name past the slash and
    // later keeps "</script>" from starting another script body.
    const bool endTag = pos + 1 < src.size() && src[pos + 1] == '/';
    const std::size_t nameStart = pos + (endTag ? 2 : 1);
    // Accepting "!" lets "<!DOCTYPE html>" be read as a tag, while the "<" in "a < b" stays text.
    if (nameStart >= src.size() ||
        !(std::isalpha(static_cast<unsigned char>(src[nameStart])) || src[nameStart] == '!')) {
      literal += src[pos++];  // a lone "<" in text
      continue;
    }
    const std::size_t tagStart = pos;
    std::size_t p = nameStart;
    while (p < src.size() && !isSpace(src[p]) && src[p] != '>' && src[p] != '/') ++p;
    const std::string tagName = base::asciiLower(src.substr(nameStart, p - nameStart));
    literal.append(src.substr(pos, p - pos));
    pos = p;

    // Attributes up to the closing ">".
    bool closed = false;
    while (pos < src.size()) {
      const char c = src[pos];
      if (c == '>') {
        literal += c;
        ++pos;
        closed = true;
        break;
      }
      if (src.compare(pos, 2, "{{") == 0)
        return fail(pos, "action inside a tag outside a quoted value");
      if (isSpace(c) || c == '/') {
        literal += c;
        ++pos;
        continue;
      }
      const std::size_t attrStart = pos;
      while (pos < src.size() && !isSpace(src[pos]) && src[pos] != '=' && src[pos] != '>' &&
             src[pos] != '/') {
        ++pos;
      }
      const std::string attr = base::asciiLower(src.substr(attrStart, pos - attrStart));
      literal.append(src.substr(attrStart, pos - attrStart));
      // Looks ahead without moving pos, so "href = x" is seen as having a value. When no "="
      // follows, the spaces are still ahead of pos and the loop copies them.
      std::size_t q = pos;
      while (q < src.size() && isSpace(src[q])) ++q;
      if (q >= src.size() || src[q] != '=') continue;  // an attribute without a value
      literal.append(src.substr(pos, q + 1 - pos));
      pos = q + 1;
      while (pos < src.size() && isSpace(src[pos])) literal += src[pos++];
      // Leaves closed false, so the input ending here is reported as an unclosed tag.
      if (pos >= src.size()) break;
      const char quote = src[pos];
      if (quote != '"' && quote != '\'') {
        // A slash does not end an unquoted value, unlike an attribute name: "href=/a/b" is a
        // single value.
        while (pos < src.size() && !isSpace(src[pos]) && src[pos] != '>') {
          if (src.compare(pos, 2, "{{") == 0) return fail(pos, "action in an unquoted value");
          literal += src[pos++];
        }
        continue;
      }
      literal += quote;
      ++pos;
      const std::size_t valueStart = pos;
      // Only the quote that opened the value ends it; a ">" or the other quote is ordinary text
      // here.
      while (pos < src.size() && src[pos] != quote) {
        if (src.compare(pos, 2, "{{") == 0) {
          // Browsers undo HTML escapes before they run a handler such as onclick, so escaping
          // could not keep a value from acting as code.
          if (attr.rfind("on", 0) == 0 || attr == "style") {
            return fail(pos, "action in a script or style attribute");
          }
          Context context = Context::attribute;
          if (isUrlAttribute(attr)) {
            // fill checks the scheme of the value alone, so text ahead of it could join with it
            // into a different scheme, as in "java{{.X}}". Text after the placeholder is accepted,
            // but a second placeholder in the same URL is not.
            if (pos != valueStart) return fail(pos, "action inside a URL, not at its start");
            context = Context::url;
          }
          if (!takePlaceholder(context)) return *err;
          continue;
        }
        literal += src[pos++];
      }
      // Reports where the value began, because the scan has run to the end of the source by now.
      if (pos >= src.size()) return fail(valueStart, "unclosed attribute value");
      literal += src[pos++];
    }
    if (!closed) return fail(tagStart, "unclosed tag");

    // Script and style bodies are copied through to their end tag.
    if (!endTag && (tagName == "script" || tagName == "style")) {
      const std::string endMark = "</" + tagName;
      std::size_t end = pos;
      while (end < src.size() && !base::startsWithIgnoreCase(src.substr(end), endMark)) ++end;
      if (end >= src.size()) return fail(pos, "unclosed " + tagName);
      if (src.substr(pos, end - pos).find("{{") != std::string_view::npos) {
        return fail(pos, "action inside " + tagName);
      }
      literal.append(src.substr(pos, end - pos));
      // Stops at the end tag rather than past it, so the main loop reads it as an ordinary tag.
      pos = end;
    }
  }
  t.tail_ = std::move(literal);
  return t;
}

std::string PageTemplate::fill(const std::map<std::string, std::string>& values) const {
  std::string out;
  for (const Slot& slot : slots_) {
    out += slot.before;
    const auto it = values.find(slot.name);
    const std::string_view value = it == values.end() ? std::string_view() : it->second;
    // Text and plain attributes share one escaper, as it covers the needs of both; only URLs need
    // the scheme check first.
    out += slot.context == Context::url ? escapeUrlAttribute(value) : escapeHtml(value);
  }
  // Without placeholders the tail is the whole document.
  out += tail_;
  return out;
}

base::Result<PageTemplate> parseStatusPage() {
  return PageTemplate::parse(statusPageSource());
}

}  // namespace ui
