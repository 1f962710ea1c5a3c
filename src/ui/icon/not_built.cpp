// Placeholder until the gem icon lands.
#include "ui/icon/gem_icon.h"

namespace ui {

std::string iconFor(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) { return {}; }

}  // namespace ui
