// Finding a sign-in token in text that came from outside (an access host's
// answer, a sign-in link). Pure functions: text in, token or nothing out.
#pragma once

#include <optional>
#include <string_view>

namespace enroll {

// The first match of token=(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)
// in text: the token, a view into text. Linear in the length of text.
std::optional<std::string_view> findToken(std::string_view text);

// The token of a sign-in link: after the first "token=", up to the first of
// & # " / and space (or the end). Taken as it stands, possibly empty.
// Nothing when the link holds no "token=".
std::optional<std::string_view> linkToken(std::string_view link);

}  // namespace enroll
