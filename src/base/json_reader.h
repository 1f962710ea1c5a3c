// Reading JSON documents into records: the one way the program decodes JSON.
//
// parse() turns text into a Document (a syntax error comes back with
// Boost.JSON's message); read() walks it into a record through a function
//   bool fields(base::json::Reader::Scope& s, Record& r)
// declared in the record's namespace (found by argument-dependent lookup),
// which names each member with s.field("name", r.member). The rules are those
// of the service's other clients: null leaves a field as it was, unknown
// members are ignored, duplicates apply in document order (so a later one
// wins), and the first value of the wrong type fails the whole read with an
// error naming its path. Pure functions, text in and record or error out.
#pragma once

#include "base/result.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::json {

enum class Kind { null, boolean, number, string, array, object };

// "null", "boolean", "number", "string", "array", "object".
std::string_view kindName(Kind kind);

// One value of a Document.
struct Node {
  Kind kind = Kind::null;
  std::string name;                     // the member name, for a member of an object
  std::string text;                     // a string's text; a number's or boolean's literal
  std::optional<std::int64_t> integer;  // a number without fraction or exponent, within int64
  std::size_t end = 0;                  // index one past this value and its contents
};

// Boost.JSON's own value tree keeps one of duplicate member names; here every
// member stays, in document order. The values are flat, each container
// followed by its contents, so building or freeing deep nesting takes no stack.
struct Document {
  std::vector<Node> nodes;  // nodes[0] is the top-level value
};

struct ParseOptions {
  bool firstValueOnly = false;  // stop after the first value: what follows is never parsed
  std::size_t maxBytes = std::numeric_limits<std::size_t>::max();  // read no further
  bool allowInvalidUtf8 = false;
  std::size_t maxDepth = 32;  // Boost.JSON's default
};

Result<Document> parse(std::string_view text, const ParseOptions& options = {});

struct ReadOptions {
  // Member names match exactly, or with foldNames also regardless of ASCII
  // letter case, long s (U+017F) counting as S and the Kelvin sign (U+212A)
  // as K. A record whose names differ only in case must not fold.
  bool foldNames = false;
  std::string_view topName = "the answer";  // what errors call the top-level value
};

class Reader {
 public:
  class Scope;

  Reader(const Document& doc, const ReadOptions& options) : doc_(doc), options_(options) {}

  // Each reads nodes[at] into out and returns true, or sets error and returns
  // false. A null leaves out as it was. path names the value for errors.
  bool read(std::size_t at, const std::string& path, std::string& out);
  // A number with a fraction or an exponent, or beyond int64, is no integer.
  bool read(std::size_t at, const std::string& path, std::int64_t& out);
  bool read(std::size_t at, const std::string& path, bool& out);
  template <typename T>
  bool read(std::size_t at, const std::string& path, std::vector<T>& out);
  template <typename T>
  bool read(std::size_t at, const std::string& path, T& record);

  std::optional<Error> error;

 private:
  bool mismatch(const Node& got, const std::string& path, std::string_view want);
  bool nameMatches(std::string_view name, std::string_view key) const;

  const Document& doc_;
  ReadOptions options_;
};

// The members of one object, for a record's fields().
class Reader::Scope {
 public:
  Scope(Reader& reader, std::size_t object, const std::string& path)
      : reader_(reader), object_(object), path_(path) {}

  // Reads every member named key into out, in document order.
  template <typename T>
  bool field(std::string_view key, T& out) {
    const std::vector<Node>& nodes = reader_.doc_.nodes;
    for (std::size_t at = object_ + 1; at < nodes[object_].end; at = nodes[at].end) {
      const std::string& name = nodes[at].name;
      if (!reader_.nameMatches(name, key)) continue;
      if (!reader_.read(at, path_.empty() ? name : path_ + "." + name, out)) return false;
    }
    return true;
  }

 private:
  Reader& reader_;
  std::size_t object_;
  const std::string& path_;
};

template <typename T>
bool Reader::read(std::size_t at, const std::string& path, std::vector<T>& out) {
  const Node& n = doc_.nodes[at];
  if (n.kind == Kind::null) return true;
  if (n.kind != Kind::array) return mismatch(n, path, "array");
  std::vector<T> items;
  for (std::size_t item = at + 1; item < n.end; item = doc_.nodes[item].end) {
    const std::string itemPath = fmt::format("{}[{}]", path, items.size());
    if (!read(item, itemPath, items.emplace_back())) return false;
  }
  out = std::move(items);
  return true;
}

template <typename T>
bool Reader::read(std::size_t at, const std::string& path, T& record) {
  const Node& n = doc_.nodes[at];
  if (n.kind == Kind::null) return true;
  if (n.kind != Kind::object) return mismatch(n, path, "object");
  Scope scope(*this, at, path);
  return fields(scope, record);
}

// Reads the top-level value of doc into out.
template <typename T>
Status read(const Document& doc, T& out, const ReadOptions& options = {}) {
  Reader reader(doc, options);
  if (!reader.read(0, "", out)) return *reader.error;
  return {};
}

// parse() then read() into a value-initialised record.
template <typename T>
Result<T> decode(std::string_view text, const ParseOptions& parsing = {},
                 const ReadOptions& reading = {}) {
  Result<Document> doc = parse(text, parsing);
  if (!doc) return doc.error();
  T out{};
  if (Status st = read(*doc, out, reading); !st) return st.error();
  return out;
}

}  // namespace base::json
