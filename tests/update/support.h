// Shared pieces of the update tests: a temporary folder, a recording shell,
// a release key and the update server fixture (tests/fixtures).
#pragma once

#include "runtime/context.h"
#include "runtime/shell.h"
#include "support/files.h"
#include "support/fixture_process.h"
#include "support/shell.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

using testshell::Box;
using FakeShell = testshell::RecordingShell;

// A fixed release key for tests.
struct TestKey {
  std::string seed;          // 32 bytes
  std::string publicBase64;  // 44 characters
};
TestKey testKey(std::uint8_t fill = 7);

// The manifest JSON that the signing tool would print for these values.
std::string signedManifest(const TestKey& key, const std::string& version, const std::string& url,
                           const std::string& sha256);

std::string sha256Hex(const std::string& bytes);

// Byte i of the fixture's generated bodies is i % 251.
std::string patternBytes(std::uint64_t count);

using testfiles::readWhole;
using testfiles::writeWhole;
bool exists(const std::string& path);

// The update server fixture in a process of its own.
class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(const std::string& pathAndQuery) const;
  const std::string& caFile() const { return ca_; }
  int port() const { return port_; }
  // Puts a file where GET /name finds it.
  void put(const std::string& name, const std::string& bytes) const;
  // The recorded requests, "GET /path?query" each.
  std::vector<std::string> requests() const;
  // Waits (generously) until a request for exactly this target is recorded.
  bool waitForRequest(const std::string& line) const;
  const std::string& root() const { return root_.path(); }

 private:
  TempDir root_;
  std::unique_ptr<FixtureProcess> process_;
  int port_ = 0;
  std::string ca_;
};

// Runs the built program with args; captures both outputs.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};
std::string tessalineBinary();
RunResult runTessaline(const std::vector<std::string>& args);
// As runTessaline, but the program may not make any file longer than it is
// (RLIMIT_FSIZE 0, SIGXFSZ ignored): every write that would grow a file
// fails, as on a full disk. Its own output is lost the same way.
RunResult runTessalineOnAFullDisk(const std::vector<std::string>& args);

}  // namespace testsupport
