// Process entry: decides the kind of run (hand-over of a sign-in link, the
// signing tool, the clean-up, a second start, or the one running instance).
#pragma once

#include "runtime/settings.h"

#include <string>
#include <vector>

namespace app {

// argv as given to main (program name first); build: the values this
// executable was built with. Returns the exit code.
int runMain(const std::vector<std::string>& argv, const runtime::BuildSettings& build);

}  // namespace app
