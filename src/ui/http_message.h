// A request as the handlers see it and the answer they give, free of any
// HTTP library so the routing and the handlers can be checked on their own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ui {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of the header called name (matched without regard to
// case), or empty text when there is none.
std::string_view headerValue(const HeaderList& headers, std::string_view name);
// Whether a header called name was sent at all (possibly empty).
bool hasHeader(const HeaderList& headers, std::string_view name);

struct Request {
  std::string method;
  std::string path;  // the request target's path, percent-decoded
  std::string host;  // the Host header: host and port the client addressed
  HeaderList headers;

  std::string_view header(std::string_view name) const { return headerValue(headers, name); }
  bool hasHeader(std::string_view name) const { return ui::hasHeader(headers, name); }
};

struct Response {
  unsigned status = 200;
  HeaderList headers;  // besides Content-Length and Connection
  std::string body;
  bool quitAfter = false;  // start the delayed quit once this answer is on its way

  void set(std::string name, std::string value);
};

}  // namespace ui
