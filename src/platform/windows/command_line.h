// Building a Windows command line. A Windows program receives one string and
// splits it itself; programs built with the Microsoft C runtime (and
// CommandLineToArgvW) split it by the rules this code quotes for. Plain C++
// with no Win32 call, so it is also built and tested on other systems.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

// One argument quoted so the C runtime gives it back unchanged: as it is when
// it has no blank, tab, quote or backslash; "" when empty; otherwise quotes
// are escaped with a backslash, backslashes are doubled only before a quote
// or before the closing quote, and the whole is quoted when it has a blank or
// a tab.
std::string quoteArg(std::string_view arg);

// The full command line: the program path in double quotes (the runtime
// reads the program name by simpler rules: up to the next quote, backslashes
// as they are), then each argument quoted by quoteArg. A program path that
// holds a double quote or a NUL, or an argument with a NUL, cannot be
// written and is refused.
base::Result<std::string> commandLine(std::string_view exe, const std::vector<std::string>& args);

}  // namespace platform::win
