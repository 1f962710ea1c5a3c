// The per-user data folder, the one-time migration from the old folder, and
// the log file.
#pragma once

#include <string>

namespace app {

// APPDATA joined with "Tessaline" (elsewhere the user's data root); the
// relative "Tessaline" when no root is known.
std::string defaultDir();

// Copies device.json from the old "vq3-helper" folder when dataDir has none.
void migrateOldData(const std::string& dataDir);

// Points the log at dataDir/tessaline.log, rotating a log over 1 MiB to
// ".old" first. Leaves the log on standard error when the file won't open.
void openLog(const std::string& dataDir);

bool isTerminal();

inline constexpr long long kLogRotateSize = 1048576;

}  // namespace app
