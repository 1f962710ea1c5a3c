// What start-up hands to the modules it starts: the fixed settings, the
// shared runtime status, the shell operations and the pool for blocking
// calls. All of them live as long as the process.
#pragma once

#include "base/blocking.h"
#include "runtime/settings.h"
#include "runtime/shell.h"
#include "runtime/status.h"

namespace runtime {

struct Context {
  const Settings& settings;
  RuntimeStatus& status;
  Shell& shell;
  base::BlockingPool& blocking;
};

}  // namespace runtime
