/*
 * Parses JSON into a flat list of nodes and reads typed values from it. Boost.JSON's parser calls
 * Builder for each event, and Builder appends nodes in document order, a container before its
 * contents. Reader then takes a node by index, converts it, and records an error when the kind
 * does not fit.
 */
#include "base/json_reader.h"

#include "base/quote.h"

#include <boost/json/basic_parser_impl.hpp>

#include <utility>

namespace base::json {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds a Document from Boost.JSON's parse events.
class Builder {
 public:
  // The parser needs these limits from its handler. At their maximum they never trigger, so
  // ParseOptions::maxBytes bounds the sizes instead.
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  Document doc;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) { return open(Kind::object); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code&) { return open(Kind::array); }
  bool on_array_end(std::size_t, error_code&) { return close(); }

  // Keys, strings and numbers may arrive in pieces. The final call brings only the last piece, so
  // it appends too.
  bool on_key_part(string_view s, std::size_t, error_code&) { return append(key_, s); }
  bool on_key(string_view s, std::size_t, error_code&) { return append(key_, s); }
  bool on_string_part(string_view s, std::size_t, error_code&) { return append(text_, s); }
  bool on_string(string_view s, std::size_t, error_code&) {
    append(text_, s);
    add(Kind::string);
    return true;
  }

  bool on_number_part(string_view s, error_code&) { return append(text_, s); }
  // Only this event sets integer. Larger unsigned values, and numbers with a fraction or exponent
  // such as 1.0, keep just their text and cannot be read as integers.
  bool on_int64(std::int64_t v, string_view s, error_code&) {
    append(text_, s);
    add(Kind::number).integer = v;
    return true;
  }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return number(s); }
  bool on_double(double, string_view s, error_code&) { return number(s); }
  bool on_bool(bool v, error_code&) {
    text_ = v ? "true" : "false";
    add(Kind::boolean);
    return true;
  }
  bool on_null(error_code&) {
    add(Kind::null);
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  static bool append(std::string& to, string_view s) {
    to.append(s.data(), s.size());
    return true;
  }

  // A new value, named by the key just read if it is a member.
  Node& add(Kind kind) {
    Node& n = doc.nodes.emplace_back();
    n.kind = kind;
    // Emptying both buffers keeps a key or text from leaking into the next node. A container takes
    // its key on opening, so array elements get an empty name.
    n.name = std::exchange(key_, {});
    n.text = std::exchange(text_, {});
    // One past the node itself; close() moves it further for a container.
    n.end = doc.nodes.size();
    return n;
  }
  bool number(string_view s) {
    append(text_, s);
    add(Kind::number);
    return true;
  }
  bool open(Kind kind) {
    add(kind);
    // An index, not a pointer, because adding nodes can move the whole vector.
    open_.push_back(doc.nodes.size() - 1);
    return true;
  }
  bool close() {
    // The end is one past the last descendant, so a reader can skip the subtree. For {"a":[1,2]}
    // the nodes are object, array, 1, 2, and both containers end at 4.
    doc.nodes[open_.back()].end = doc.nodes.size();
    open_.pop_back();
    return true;
  }

  std::vector<std::size_t> open_;  // the containers being read, innermost last
  std::string key_;
  std::string text_;
};

// Member names as the case-insensitive match compares them.
std::string foldName(std::string_view name) {
  // Folds to upper case. Besides a to z, only the two non-ASCII characters that case-fold to the
  // letters s and k are handled; other bytes are compared as they are.
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // long s
      out += 'S';
      i += 1;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // Kelvin sign
      out += 'K';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// At most about 40 bytes of a value for an error message, cut between
// characters so the message stays valid UTF-8.
std::string shortened(std::string text) {
  constexpr std::size_t kMax = 40;
  if (text.size() <= kMax) return text;
  // Steps back while the first dropped byte is a UTF-8 continuation byte. If a two-byte character
  // occupies bytes 39 and 40, the cut moves from 40 to 39 and drops it whole.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  return "value";
}

Result<Document> parse(std::string_view text, const ParseOptions& options) {
  // Parsing sees only the first maxBytes bytes, so an object or array that crosses the limit fails
  // as incomplete.
  if (text.size() > options.maxBytes) text = text.substr(0, options.maxBytes);
  boost::json::parse_options boostOptions;
  boostOptions.max_depth = options.maxDepth;
  boostOptions.allow_invalid_utf8 = options.allowInvalidUtf8;
  boost::json::basic_parser<Builder> parser(boostOptions);
  error_code ec;
  // Not more to come: the parser ends at the first value and what follows it.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // Trailing white space counts as used, but other text does not: "{} x" uses 3 of 4 bytes and
  // becomes extra_data.
  if (!ec && !options.firstValueOnly && used < text.size()) {
    ec = boost::json::error::extra_data;
  }
  if (ec) return Error(ec.message());
  return std::move(parser.handler().doc);
}

bool Reader::read(std::size_t at, const std::string& path, std::string& out) {
  const Node& n = doc_.nodes[at];
  // In all three overloads null succeeds and leaves out untouched, so a default set by the caller
  // survives.
  if (n.kind == Kind::null) return true;
  if (n.kind != Kind::string) return mismatch(n, path, "string");
  out = n.text;
  return true;
}

bool Reader::read(std::size_t at, const std::string& path, std::int64_t& out) {
  const Node& n = doc_.nodes[at];
  if (n.kind == Kind::null) return true;
  // Tests the parsed integer rather than the kind, so this also turns away numbers that do not fit
  // in 64 signed bits.
  if (!n.integer) return mismatch(n, path, "integer");
  out = *n.integer;
  return true;
}

bool Reader::read(std::size_t at, const std::string& path, bool& out) {
  const Node& n = doc_.nodes[at];
  if (n.kind == Kind::null) return true;
  if (n.kind != Kind::boolean) return mismatch(n, path, "boolean");
  // The text is exactly what on_bool stored.
  out = n.text == "true";
  return true;
}

// Returns false so that a read can record the error and fail in one statement. Strings, numbers
// and booleans show their value, as in "cannot decode number 1.5"; containers show only their
// kind. An empty path stands for the top value and uses topName.
bool Reader::mismatch(const Node& got, const std::string& path, std::string_view want) {
  std::string shown;
  if (got.kind == Kind::string) {
    shown = " " + shortened(quote(got.text));
  } else if (got.kind == Kind::number || got.kind == Kind::boolean) {
    shown = " " + shortened(got.text);
  }
  error = Error(fmt::format("cannot decode {}{} into {} ({} wanted)", kindName(got.kind), shown,
                            path.empty() ? std::string(options_.topName) : quote(path), want));
  return false;
}

bool Reader::nameMatches(std::string_view name, std::string_view key) const {
  // The exact comparison comes first, so folding costs nothing when the names are already equal.
  return name == key || (options_.foldNames && foldName(name) == foldName(key));
}

}  // namespace base::json
