// TLS alerts as errors, named the way the service's other clients name them
// ("remote error: tls: access denied"), so a refusal can be recognised by its
// text whichever transport carried it.
#pragma once

#include "base/error.h"

#include <string>

namespace pexil::internal {

// The alert's name, e.g. "access denied" for 49; "alert(N)" when unknown.
std::string tlsAlertName(int alert);

// The error for a fatal alert received from the peer:
// "remote error: tls: " + tlsAlertName(alert).
base::Error tlsRemoteAlertError(int alert);

}  // namespace pexil::internal
