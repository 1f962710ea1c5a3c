// UTF-8 <-> UTF-16 for the wide Win32 calls, and Win32 error codes as
// base::Error with the system's own text.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace platform::win {

// Invalid sequences become U+FFFD, as the system's converters do.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// For a text handed to Win32 as a NUL-terminated string: an embedded NUL
// would silently cut it short (another path, another value), so it is refused.
base::Result<std::wstring> widenCString(std::string_view utf8);

// "what: <system text>" (just the text when what is empty), the text as
// FormatMessageW gives it minus the trailing line end. Codes meaning "no such
// file, path or value" get the kind base::kNotFound.
base::Error winError(std::string_view what, unsigned long code);
// winError with GetLastError().
base::Error lastError(std::string_view what);

}  // namespace platform::win
