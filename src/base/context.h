// What the application hands to the modules it starts: the fixed settings,
// the shared runtime status and the shell operations.
#pragma once

#include "base/runtime_status.h"
#include "base/settings.h"
#include "base/shell.h"

namespace base {

struct Context {
  const Settings& settings;
  RuntimeStatus& status;
  Shell& shell;
};

}  // namespace base
