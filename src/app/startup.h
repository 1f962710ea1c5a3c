// Process entry: decides the kind of run and starts the running instance.
#pragma once

#include <string>
#include <vector>

namespace app {

// argv as given to main (program name first); returns the exit code.
int runMain(const std::vector<std::string>& argv);

}  // namespace app
