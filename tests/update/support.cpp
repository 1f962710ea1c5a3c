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

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tl-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TestKey testKey(std::uint8_t fill) {
  std::string seed(32, '\0');
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<char>(fill + i * 3);
  return TestKey{seed, base::base64Encode(update::ed25519PublicKey(seed))};
}

std::string signedManifest(const TestKey& key, const std::string& version, const std::string& url,
                           const std::string& sha256) {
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
  for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

namespace {

// Pulls a number or string member out of the fixture's one-line JSON.
std::string member(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\": ";
  std::size_t at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  if (line[at] == '"') {
    const std::size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  const std::size_t end = line.find_first_of(",}", at);
  return line.substr(at, end - at);
}

std::string sourceDir() {
  return TL_SOURCE_DIR;
}

}  // namespace

UpdateServer::UpdateServer() {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string script = sourceDir() + "/tests/fixtures/update_server.py";
  std::vector<std::string> args = {"/usr/bin/python3", script, root_.path()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
  stdinFd_ = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  port_ = std::atoi(member(line, "port").c_str());
  ca_ = member(line, "ca");
  if (port_ == 0) ADD_FAILURE() << "update server did not start: " << line;
}

UpdateServer::~UpdateServer() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string UpdateServer::url(const std::string& pathAndQuery) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + pathAndQuery;
}

void UpdateServer::put(const std::string& name, const std::string& bytes) const {
  writeWhole(root_.file(name), bytes);
}

std::vector<std::string> UpdateServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(root_.file("requests.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool UpdateServer::waitForRequest(const std::string& line) const {
  for (int i = 0; i < 3000; ++i) {  // up to about a minute
    for (const std::string& r : requests()) {
      if (r == line) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string tessalineBinary() {
  if (const char* env = std::getenv("TESSALINE_BIN"); env != nullptr && *env != '\0') return env;
  return TL_TESSALINE_BIN;
}

RunResult runTessaline(const std::vector<std::string>& args) {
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
  std::string bin = tessalineBinary();
  std::vector<std::string> all = {bin};
  all.insert(all.end(), args.begin(), args.end());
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
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = readWhole(outPath);
  r.err = readWhole(errPath);
  return r;
}

}  // namespace testsupport
