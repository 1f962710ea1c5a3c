// The process's command-line arguments as UTF-8, program name first.
#pragma once

#include <string>
#include <vector>

namespace platform {

// On Windows the arguments are read from the process's UTF-16 command line
// (the argv that main receives there is in the ANSI code page and loses
// characters outside it); argc and argv are used only if that fails.
// Elsewhere argv is copied. On Windows it also puts standard output and
// error into binary mode, and a GUI program started from a console writes
// them to that console when they lead nowhere else.
std::vector<std::string> processArgs(int argc, char** argv);

}  // namespace platform
