#include "tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace peer {
namespace {

std::string sysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool run(std::vector<std::string> argv, std::string& error) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
    error = "cannot run " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return error = sysError("waitpid"), false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    error = "\"" + line + "\" failed";
    return false;
  }
  return true;
}

// Everything that happens inside the daemon's namespace; processes spawned
// here start in it too.
int makeTun(const DaemonSide& side, std::string& error) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return error = sysError("/dev/net/tun"), -1;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, kTunName, IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    error = sysError("TUNSETIFF " + std::string(kTunName));
    close(fd);
    return -1;
  }
  const std::vector<std::vector<std::string>> commands = {
      {"ip", "link", "set", "lo", "up"},
      // The device's queue is the path's buffer in front of us: the 500
      // packets a TUN device holds by default overflow when an unpaced
      // sender (CUBIC) lets a burst of a large window go at once.
      {"ip", "link", "set", kTunName, "txqueuelen", "4096"},
      {"ip", "link", "set", kTunName, "up"},
      {"ip", "addr", "add", side.target + "/32", "dev", kTunName},
      {"ip", "route", "add", side.tunnelAddress + "/32", "dev", kTunName},
  };
  for (const auto& cmd : commands) {
    if (!run(cmd, error)) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

int openDaemonTun(const DaemonSide& side, std::string& error) {
  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return error = sysError("/proc/self/ns/net"), -1;
  const std::string path = "/run/netns/" + side.netns;
  const int there = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (there < 0) {
    error = sysError(path);
    close(home);
    return -1;
  }
  int fd = -1;
  if (setns(there, CLONE_NEWNET) < 0) {
    error = sysError("setns " + path);
  } else {
    fd = makeTun(side, error);
    if (setns(home, CLONE_NEWNET) < 0) {
      // Our listener must stay where we started; going on here would be wrong.
      error = sysError("setns back to our namespace");
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  close(there);
  close(home);
  return fd;
}

}  // namespace peer
