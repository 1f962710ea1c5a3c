// What the application hands to the modules it starts: the fixed settings,
// the shared runtime status, the shell operations and the pool for blocking
// calls.
#pragma once

#include "base/blocking.h"
#include "base/runtime_status.h"
#include "base/settings.h"
#include "base/shell.h"

namespace base {

struct Context {
  const Settings& settings;
  RuntimeStatus& status;
  Shell& shell;
  BlockingPool& blocking;
};

}  // namespace base
