// How things stand, shared by the tasks: written by the probe, the forwarded
// ports, the tray and the update check; read by the tray and the status
// server. Plain atomics: readers take each value on its own.
#pragma once

#include "base/atomic_text.h"
#include "base/notify.h"

#include <atomic>
#include <cstdint>

namespace runtime {

struct RuntimeStatus {
  base::AtomicText lastError;  // most recent error worth showing; empty after a good probe
  std::atomic<bool> paused{false};
  std::atomic<bool> connected{false};
  std::atomic<std::int64_t> rttMs{0};      // last good probe's connect time
  std::atomic<std::int64_t> lastUseMs{0};  // Unix ms of the last relayed accept; 0 = none
  base::AtomicText availableUpdate;        // newer version on offer; never cleared

  base::Notify statusChanged;  // the tray should look again
  base::Notify probeWake;      // the probe should stop waiting
};

}  // namespace runtime
