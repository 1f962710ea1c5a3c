// The one running instance: every module created, wired and started here,
// the only place that sees them all.
#pragma once

#include "app/app_shell.h"
#include "runtime/settings.h"
#include "runtime/status.h"
#include "ui/page_template.h"

#include <boost/asio/ip/address.hpp>

namespace app {

// Starts the status server, the sign-in-then-tunnel task and the update
// task on one io thread, then runs the tray on the calling thread until the
// program quits. target is the daemon's address (checked by start-up).
// Everything passed in lives as long as the process. Does not return.
[[noreturn]] void runInstance(const runtime::Settings& settings, boost::asio::ip::address target,
                              runtime::RuntimeStatus& status, AppShell& shell,
                              const ui::PageTemplate& page);

}  // namespace app
