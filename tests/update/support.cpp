/*
 * Makes keys and signed manifests for the update tests, serves files over HTTPS from a fixture
 * process, and runs the signing tool as a separate program. UpdateServer shares one temporary
 * folder with its fixture: put() writes the files to be served there, and requests() reads the log
 * from it. Both ways of running the tool end in runBinary, which waits for the program to exit
 * before it reads the captured output.
 */
#include "update/support.h"

#include "base/encoding.h"
#include "base/json_writer.h"
#include "update/crypto.h"
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

TestKey testKey(std::uint8_t fill) {
  std::string seed(32, '\0');
  // With the default fill of 7 the bytes run 7, 10, 13 up to 7 + 31 * 3 = 100. A larger fill wraps
  // at 256, and another fill gives another key.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<char>(fill + i * 3);
  return TestKey{seed, base::base64Encode(update::ed25519PublicKey(seed))};
}

std::string signedManifest(const TestKey& key, const std::string& version, const std::string& url,
                           const std::string& sha256) {
  // The signature covers the version and the hash but not the url, so a test may change the url
  // and keep a valid signature.
  const std::string sig =
      base::base64Encode(update::ed25519Sign(key.seed, update::signedBytes(version, sha256)));
  return "{\n  \"version\": " + base::jsonString(version) +
         ",\n  \"url\": " + base::jsonString(url) + ",\n  \"sha256\": " + base::jsonString(sha256) +
         ",\n  \"sig\": " + base::jsonString(sig) + "\n}\n";
}

std::string sha256Hex(const std::string& bytes) {
  update::Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

std::string patternBytes(std::uint64_t count) {
  std::string out(count, '\0');
  // Byte 250 is 250 and byte 251 is 0 again. As 251 doesn't divide the usual power-of-two block
  // sizes, a block written at the wrong offset shows up.
  for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  // Doesn't follow links, so a dangling symlink counts as existing. A failed lookup counts as
  // absent.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The order of the members in the class matters: the folder must exist before the process that
// gets its path, and the process must run before its port and CA are read. Destruction goes the
// other way, process before folder.
UpdateServer::UpdateServer()
    : process_(std::make_unique<FixtureProcess>(
          FixtureProcess::python("update_server.py", {root_.path()}))),
      port_(process_->readyInt("port")),
      ca_(process_->readyString("ca")) {}

UpdateServer::~UpdateServer() = default;

std::string UpdateServer::url(const std::string& pathAndQuery) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + pathAndQuery;
}

void UpdateServer::put(const std::string& name, const std::string& bytes) const {
  writeWhole(root_.file(name), bytes);
}

std::vector<std::string> UpdateServer::requests() const {
  std::vector<std::string> lines;
  // Reads the log from the start on each call; a log that doesn't exist yet gives an empty list.
  std::ifstream in(root_.file("requests.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool UpdateServer::waitForRequest(const std::string& line) const {
  for (int i = 0; i < 3000; ++i) {  // up to about a minute
    for (const std::string& r : requests()) {
      // The whole line must match, and a request logged before the wait began counts too.
      if (r == line) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string tessalineBinary() {
  // An empty variable is treated as unset and falls back to the path compiled in.
  if (const char* env = std::getenv("TESSALINE_BIN"); env != nullptr && *env != '\0') return env;
  return TL_TESSALINE_BIN;
}

namespace {

// Output goes to files rather than pipes, so a program that prints a lot can't block while the
// parent waits. Standard input is /dev/null, so a read from it ends at once.
RunResult runBinary(const std::string& bin, const std::vector<std::string>& args) {
  TempDir tmp;
  const std::string outPath = tmp.file("out");
  const std::string errPath = tmp.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> all = {bin};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers refer to the strings in `all`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  RunResult r;
  pid_t pid = 0;
  if (::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << bin;
    return r;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed by a signal gives -1, which no normal exit can.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = readWhole(outPath);
  r.err = readWhole(errPath);
  return r;
}

}  // namespace

RunResult runTessaline(const std::vector<std::string>& args) {
  return runBinary(tessalineBinary(), args);
}

RunResult runTessalineOnAFullDisk(const std::vector<std::string>& args) {
  // The shell sets the limit and the ignored signal, which exec keeps.
  std::vector<std::string> all = {"-c", "ulimit -f 0 && trap '' XFSZ && exec \"$0\" \"$@\"",
                                  tessalineBinary()};
  all.insert(all.end(), args.begin(), args.end());
  return runBinary("/bin/sh", all);
}

}  // namespace testsupport
