// Decoding with Boost.JSON's event parser rather than a value tree: members
// are seen in document order, so a later duplicate (in any letter case)
// wins, and nothing of the unknown members is kept.
#include "update/manifest.h"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include <optional>

namespace update {
namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

// Folds a member name for the case-insensitive match: ASCII letters to
// upper case, and the two non-ASCII letters that fold to ASCII ones (long s
// U+017F, Kelvin sign U+212A), as the service's other clients match names.
std::string foldName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      out += 'S';
      i += 1;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'K';
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct Field {
  const char* name;
  std::string manifest::*member;
};

constexpr Field kFields[] = {
    {"version", &manifest::Version},
    {"url", &manifest::URL},
    {"sha256", &manifest::SHA256},
    {"sig", &manifest::Sig},
};

const Field* fieldFor(std::string_view key) {
  for (const Field& f : kFields) {
    if (key == f.name) return &f;
  }
  const std::string folded = foldName(key);
  for (const Field& f : kFields) {
    if (folded == foldName(f.name)) return &f;
  }
  return nullptr;
}

class ManifestHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  manifest result;
  std::optional<std::string> typeError;  // reported once the whole value is read

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    if (depth_ == 0) {
      topIsObject_ = true;
    } else {
      valueOfKind("object");
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code&) {
    valueOfKind("array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      field_ = fieldFor(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (depth_ == 1 && field_ != nullptr) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (depth_ == 0) {
      valueOfKind("string");
    } else if (depth_ == 1 && field_ != nullptr) {
      text_.append(s.data(), s.size());
      result.*(field_->member) = std::move(text_);
      text_.clear();
      field_ = nullptr;
    }
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return valueOfKind("number"); }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return valueOfKind("number"); }
  bool on_double(double, string_view, error_code&) { return valueOfKind("number"); }
  bool on_bool(bool, error_code&) { return valueOfKind("bool"); }
  bool on_null(error_code&) {
    // null leaves a field as it was, and a null document gives an empty record.
    if (depth_ == 1) field_ = nullptr;
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // A value other than a string where the manifest or one of its fields is.
  bool valueOfKind(const char* kind) {
    if (depth_ == 0 && !typeError) {
      typeError = fmt::format("json: cannot unmarshal {} into a manifest", kind);
    } else if (depth_ == 1 && field_ != nullptr) {
      if (!typeError) {
        typeError = fmt::format("json: cannot unmarshal {} into manifest field {} of type string",
                                kind, field_->name);
      }
      field_ = nullptr;
    }
    return true;
  }

  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  std::string key_;
  std::string text_;
  const Field* field_ = nullptr;
};

}  // namespace

base::Result<manifest> decodeManifest(std::string_view document) {
  if (document.size() > kMaxManifestBytes) document = document.substr(0, kMaxManifestBytes);
  json::parse_options options;
  options.max_depth = 10000;  // deep unknown members are ignored, not refused
  json::basic_parser<ManifestHandler> parser(options);
  error_code ec;
  parser.write_some(false, document.data(), document.size(), ec);
  if (ec) return base::Error(ec.message());
  if (!parser.done()) return base::Error("unexpected end of JSON input");
  if (parser.handler().typeError) return base::Error(*parser.handler().typeError);
  return std::move(parser.handler().result);
}

}  // namespace update
