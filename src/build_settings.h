// The values this executable was built with. Each executable compiles its
// own copy from build_settings.cpp.in (the self-update tests build two more
// copies of the program with other values).
#pragma once

#include "runtime/settings.h"

runtime::BuildSettings builtInSettings();
