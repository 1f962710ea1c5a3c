// Signed self-updates and the release signing tool.
#pragma once

#include "base/result.h"
#include "runtime/context.h"
#include "update/manifest.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace update {

// "keygen", "sign", "writeicon"; args[0] is the sub-command. Exit code.
int signTool(const std::vector<std::string>& args);

// Where updates come from: the build settings in the program, a local
// stand-in in tests.
struct UpdateChannel {
  std::string manifestUrl;  // https URL of tessaline.json
  std::string publicKey;    // the release key, standard base64
  std::string caFile;       // PEM bundle to trust instead of the system store; empty: system

  // Without both the URL and the key a build has no update channel.
  bool exists() const { return !manifestUrl.empty() && !publicKey.empty(); }
};
// The waits of the update task. Tests replace the clock and the sleep.
struct Pacing {
  std::chrono::milliseconds firstCheck = std::chrono::seconds(120);
  std::chrono::milliseconds period = std::chrono::hours(6);
  std::chrono::milliseconds quietStep = std::chrono::seconds(60);
  // A background installation waits until no forwarded connection has been
  // accepted for this long.
  std::chrono::milliseconds quietFor = std::chrono::minutes(5);
  std::function<std::int64_t()> nowMs;  // Unix milliseconds; empty: the system clock
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;  // empty: a timer
};

// Background checks for the life of the process.
boost::asio::awaitable<void> updateLoop(const runtime::Context& ctx, UpdateChannel channel,
                                        Pacing pacing);

// One check; interactive when the user asked from the tray (then every
// outcome is shown in a box and nothing waits for quiet).
boost::asio::awaitable<void> checkAndApplyUpdate(bool interactive, const runtime::Context& ctx,
                                                 UpdateChannel channel, Pacing pacing);

// The functions below block (network and files): await them through
// a base::BlockingPool.

// The verified manifest of the channel (20 s for the whole request).
base::Result<manifest> fetchManifest(const UpdateChannel& channel);

// Downloads m's file next to the manifest (or where its URL says), checks
// it against the signed checksum, swaps the executable, records the version
// and asks the shell to restart. Only one installation runs at a time; one
// that would overlap it fails at once.
base::Status applyUpdate(const manifest& m, const runtime::Context& ctx,
                         const UpdateChannel& channel);

// Puts newFile's bytes at exe; the file at exe is never written to: it is
// moved to exe + ".old".
using RenameFn = std::function<base::Status(const std::string& from, const std::string& to)>;
base::Status replaceExe(const std::string& newFile, const std::string& exe);
base::Status replaceExe(const std::string& newFile, const std::string& exe, const RenameFn& rename);

// Records version in the installer's uninstall entry when there is one.
void afterUpdate(const std::string& version);

}  // namespace update
