// IP address texts as the program accepts them: dotted-decimal IPv4 or
// plain IPv6, with no port, brackets or zone.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace base {

inline std::optional<boost::asio::ip::address> parseIp(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

}  // namespace base
