// The program's icon: a cut gem in one colour, as ICO file bytes.
#pragma once

#include <cstdint>
#include <string>

namespace icon {

// One 32x32 image; the alpha byte of the colour is not used.
std::string iconFor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

// The program's own icon (the executable's, and what writeicon writes): the
// gem in the green of a working connection.
std::string programIcon();

}  // namespace icon
