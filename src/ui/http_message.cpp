/*
 * Looks headers up by scanning a list of name and value pairs in order. Lookups ignore letter case
 * and take the first match, while a response's setter compares names exactly.
 */
#include "ui/http_message.h"

#include "base/text.h"

namespace ui {

namespace {

const std::string* find(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::equalsIgnoreCase(k, name)) {
      return &v;
    }
  }
  return nullptr;
}

}  // namespace

std::string_view headerValue(const HeaderList& headers, std::string_view name) {
  const std::string* v = find(headers, name);
  // The view points into the list, so it is valid only while that header stays unchanged.
  return v ? std::string_view(*v) : std::string_view();
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return find(headers, name) != nullptr;
}

void Response::set(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace ui
