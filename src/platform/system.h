// Operating-system services the program needs, shaped by what it does with
// them rather than by any one system's API.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Message box styles and answers (the Windows values).
inline constexpr unsigned kBoxIconError = 0x10;
inline constexpr unsigned kBoxIconQuestion = 0x20;
inline constexpr unsigned kBoxIconInformation = 0x40;
inline constexpr unsigned kBoxYesNo = 0x4;
inline constexpr unsigned kBoxSetForeground = 0x10000;
inline constexpr int kIdOk = 1;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// A message box with no owner window; returns the button pressed (IDOK,
// IDYES, IDNO...). Where no desktop exists the text goes to standard error
// and the log, and the answer is OK (or No for a question).
int showBox(std::string_view title, std::string_view text, unsigned style);

// Starts a program and does not wait for it. With hidden set the program
// gets no visible window and no console (DETACHED_PROCESS on Windows, a new
// session elsewhere).
base::Status startProcess(const std::string& exe, const std::vector<std::string>& args,
                          bool hidden);

// Opens a URL in the user's default browser; does not wait.
void openUrl(const std::string& url);

// Full path of the running executable; empty when the system cannot say.
std::string executablePath();

// The per-user roaming data root: APPDATA on Windows. Elsewhere APPDATA when
// set, else $XDG_DATA_HOME, else ~/.local/share. Fails when none is known.
base::Result<std::string> userDataRoot();

// An environment variable's value as UTF-8; empty when unset.
std::string environment(const std::string& name);

// The environment variable APPDATA, empty when unset.
std::string appDataEnv();

// The computer's network name; empty when it cannot be read.
std::string hostName();

// Whether standard error is a character device (a console).
bool stderrIsTerminal();

// Sets a file's permission bits (owner/group/other). Windows has no such
// bits: there a mode with no group or other bits (0600) gives the file an
// access list that admits only the current user, any other mode gives it
// back what its folder passes on, and without the owner-write bit the file
// is read-only.
base::Status setFileMode(const std::string& path, unsigned mode);

// Creates a folder and its missing parents with the given permission.
base::Status makeDirs(const std::string& path, unsigned mode);

// Renames, replacing an existing file at the destination.
base::Status renameReplace(const std::string& from, const std::string& to);

// Writes a whole file, creating it with mode (or truncating it, when it keeps
// its own). Modes mean on Windows what setFileMode says.
base::Status writeFile(const std::string& path, std::string_view bytes, unsigned mode);

// Opens a file for appending, creating it with mode; nullptr on failure.
std::FILE* openAppend(const std::string& path, unsigned mode);

// Reads a whole file.
base::Result<std::string> readFile(const std::string& path);

// Opens a file for writing from its start, creating it with mode (or
// truncating it).
base::Result<std::FILE*> openTruncate(const std::string& path, unsigned mode);

// Deletes a file; base::kNotFound when there is none.
base::Status removeFile(const std::string& path);

// Deletes a folder with everything in it; links inside are removed, never
// followed. Nothing at path is success.
base::Status removeTree(const std::string& path);

// Whether anyone but the file's owner may read it (group or other read bits;
// on Windows, access granted to other users).
base::Result<bool> othersMayRead(const std::string& path);

// Whether a file or folder's information can be read at path.
bool pathExists(const std::string& path);

// The size of the file at path in bytes.
base::Result<std::uint64_t> fileSize(const std::string& path);

// Joins two path pieces with the system's separator.
std::string joinPath(std::string_view a, std::string_view b);

// The system's path separator.
char pathSeparator();

}  // namespace platform
