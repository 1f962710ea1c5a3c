/*
 * Implements the platform's system services on POSIX calls: messages, process start, environment
 * lookups, paths and files. Functions returning a Status or Result carry the system's error number
 * in the error where a system call failed; those returning a plain string or pointer answer with
 * an empty or null one. The file functions keep no state between calls, and descriptors are closed
 * on the error paths too. userDataRoot and joinPath together give other code its storage paths.
 */
#include "platform/system.h"

#include "base/log.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace platform {

int showBox(std::string_view title, std::string_view text, unsigned style) {
  // No desktop to show a box on: the text goes to the log and to standard
  // error (once, when the log is already there). A question is answered
  // with No, the answer that changes nothing.
  const bool logShows = base::logReachesStderr();
  base::logf("[{}] {}", title, text);
  if (!logShows) {
    // The views need not end in a zero byte, so the lengths are passed explicitly.
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
  }
  // Only the low four bits choose the buttons; masking lets a yes/no style with further flags
  // still match.
  return (style & 0xF) == platform::kBoxYesNo ? platform::kIdNo : platform::kIdOk;
}

// Returns once the child is started, without waiting for it to end. exe is taken as a path and not
// searched for in PATH; it also becomes the child's argv[0].
base::Status startProcess(const std::string& exe, const std::vector<std::string>& args,
                          bool hidden) {
  if (exe.empty()) return base::Error("exec: no command");
  std::vector<char*> argv;
  // posix_spawn wants char* but doesn't write to the strings; the pointers stay valid because exe
  // and args outlive the call.
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the child from our controlling terminal.
  if (hidden) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // The child gets only standard input, output and error: an inherited
  // listener (the status page's port) would keep a restarted copy from
  // ever binding it.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence rc in the error below.
  const int rc = ::posix_spawn(&pid, exe.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::systemError("fork/exec " + exe, rc);
  return {};
}

void openUrl(const std::string& url) {
  // A failure to start the browser is not worth reporting.
  (void)startProcess("/usr/bin/xdg-open", {url}, true);
}

std::string executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path silently and adds no zero byte, so a completely filled buffer counts
  // as failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// An unset variable and an empty one look the same to the caller.
std::string environment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string appDataEnv() {
  return environment("APPDATA");
}

// The first variable that is set and not empty wins. With only HOME=/home/user the result is
// /home/user/.local/share.
base::Result<std::string> userDataRoot() {
  if (std::string appData = appDataEnv(); !appData.empty()) return appData;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) {
    return joinPath(joinPath(home, ".local"), "share");
  }
  return base::Error("neither $APPDATA, $XDG_DATA_HOME nor $HOME is defined");
}

std::string hostName() {
  char buf[256] = {};
  // The zeroed buffer and the byte held back keep the name terminated even if it was cut off.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

bool stderrIsTerminal() {
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

base::Status setFileMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::systemError("chmod " + path, errno);
  return {};
}

// Creates each missing level in turn: "/a/b" tries "/a", then "/a/b". Existing folders keep their
// mode.
base::Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return base::Error("mkdir: empty path");
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash, so the root itself is not tried.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return base::systemError("mkdir " + partial, errno);
    }
  }
  // EEXIST was accepted above even where a plain file holds the name, so the end result is checked
  // to be a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::systemError("mkdir " + path, errno);
  if (!S_ISDIR(st.st_mode)) return base::systemError("mkdir " + path, ENOTDIR);
  return {};
}

base::Status renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::systemError("rename " + from + " " + to, errno);
  }
  return {};
}

// The old content is gone as soon as the file is opened; use a temporary file and renameReplace
// where readers must not see a partial one. mode counts only when the file is created.
base::Status writeFile(const std::string& path, std::string_view bytes, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::systemError("open " + path, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return base::systemError("write " + path, err);
    }
    // write may take only part of the bytes; the loop carries on from there.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close.
  if (::close(fd) != 0) return base::systemError("close " + path, errno);
  return {};
}

std::FILE* openAppend(const std::string& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  // On success the stream owns the descriptor and the caller closes the stream; on failure it is
  // still ours to close.
  if (file == nullptr) ::close(fd);
  return file;
}

// Reads until the end is reported and doesn't ask for the size first, so files that grow or state
// no size work too.
base::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::systemError("open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::systemError("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::systemError("remove " + path, errno);
  return {};
}

base::Result<bool> othersMayRead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::systemError("stat " + path, errno);
  // Looks at the mode bits only: 0640 gives true, 0600 false.
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

base::Result<std::FILE*> openTruncate(const std::string& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::systemError("open " + path, errno);
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::systemError("open " + path, err);
  }
  return file;
}

base::Status removeTree(const std::string& path) {
  if (path.empty()) return base::Error("remove: empty path");
  // std::filesystem removes symbolic links themselves rather than what they point to.
  std::error_code ec;
  // A path that doesn't exist is no error, so removing twice succeeds.
  std::filesystem::remove_all(path, ec);
  if (ec) return base::systemError("remove " + path, ec.value());
  return {};
}

// stat follows symbolic links, so a link to a missing target counts as absent.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::systemError("stat " + path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

char pathSeparator() {
  return '/';
}

// Adds a slash only where a lacks one: "x" and "x/" with "y" both give "x/y". An empty a returns b
// unchanged, so a relative path stays relative.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out.append(b);
  return out;
}

}  // namespace platform
