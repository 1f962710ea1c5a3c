// The error kind of an IP connection that is closed, locally or because its
// stream failed: reads and writes fail with it from then on, and the packet
// pumps test for it to tell a lost connection from a passing error.
#pragma once

#include "base/error.h"

namespace pexil::internal {

inline constexpr base::ErrorKind kConnectionClosed{"connection closed"};

inline base::Error connectionClosedError() {
  return base::Error("connect-ip: connection closed", &kConnectionClosed);
}

}  // namespace pexil::internal
