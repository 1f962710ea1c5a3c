#include "ui/http_message.h"

#include <algorithm>
#include <cctype>

namespace ui {

namespace {

const std::string* find(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &v;
    }
  }
  return nullptr;
}

}  // namespace

std::string_view headerValue(const HeaderList& headers, std::string_view name) {
  const std::string* v = find(headers, name);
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
