// The benchmark's direct path: a wire between two network namespaces that
// holds every packet half a round trip in each direction, so kernel TCP at
// both ends sees the same distance as the tunnel path does.
//
//   tessaline-bench-delayline --netns NAME [--rtt-ms MS] [--here DEV] [--there DEV]
//                             [--no-offload]
//
// Opens TUN device --here in its own namespace and --there in /run/netns/NAME,
// prints {"here": DEV, "there": DEV} once both exist (the caller gives them
// addresses and brings them up), then forwards packets between them on one
// thread until killed. SIGUSR1 prints a line of counters.
//
// The devices take segmentation offload (a virtio-net header in front of
// each packet) as a NIC with TSO does: kernel TCP hands over up to 64 KiB at
// a time in MTU-sized segments, and the train is held and passed on whole.
// Without it one packet per MTU costs two system calls here and the wire,
// not the far end, becomes the limit (--no-offload shows it).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "held_packets.h"
#include "release_timer.h"

namespace {

// A segmentation offload train of up to 64 KiB behind its virtio-net header
// (10 bytes, the TUN default; linux/virtio_net.h does not compile as C++).
constexpr std::size_t kMaxPacket = 65536 + 10;
// Enough for one way of 50 ms at over 1.2 GB/s; beyond it packets drop.
constexpr std::size_t kHeldBytes = 32 << 20;
constexpr std::size_t kHeldPackets = 1 << 16;
// Packets taken from one device per wake, so the other direction keeps its turn.
constexpr int kReadsPerWake = 64;

struct Options {
  std::string netns;
  std::string here = "tbdelay0";
  std::string there = "tbdelay1";
  delay::Clock::duration half{};
  bool offload = true;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "usage: tessaline-bench-delayline --netns NAME [--rtt-ms MS] [--here DEV] "
               "[--there DEV]\nerror: %s\n",
               why.c_str());
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-offload") {
      o.offload = false;
      continue;
    }
    if (i + 1 >= argc) usage("argument " + arg + ": expected one argument");
    const std::string value = argv[++i];
    if (arg == "--netns") {
      o.netns = value;
    } else if (arg == "--here") {
      o.here = value;
    } else if (arg == "--there") {
      o.there = value;
    } else if (arg == "--rtt-ms") {
      const auto half = delay::halfRoundTrip(value);
      if (!half) usage("argument --rtt-ms: not a number of milliseconds: " + value);
      o.half = *half;
    } else {
      usage("unrecognized argument: " + arg);
    }
  }
  if (o.netns.empty()) usage("--netns is required");
  return o;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tessaline-bench-delayline: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The header passes through untouched: what one kernel wrote, the other reads.
int openTun(const std::string& name, bool offload) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("/dev/net/tun");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) die("TUNSETIFF " + name);
  if (offload && ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
    die("TUNSETOFFLOAD " + name);
  }
  return fd;
}

// The device stays in the namespace it was made in; only this thread moves.
int openTunIn(const std::string& netns, const std::string& name, bool offload) {
  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string path = "/run/netns/" + netns;
  const int there = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (home < 0 || there < 0) die(path);
  if (setns(there, CLONE_NEWNET) < 0) die("setns " + path);
  const int fd = openTun(name, offload);
  if (setns(home, CLONE_NEWNET) < 0) die("setns back");
  close(there);
  close(home);
  return fd;
}

// One way along the wire.
struct Direction {
  int from, to;
  delay::HeldPackets held;
  std::uint64_t forwarded = 0, lost = 0;  // lost: the far device refused the write

  void send(std::span<const std::uint8_t> packet) {
    if (write(to, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size())) {
      ++forwarded;
    } else {
      ++lost;
    }
  }
};

class DelayLine {
 public:
  DelayLine(const Options& o, int here, int there, int signals)
      : half_(o.half),
        signals_(signals),
        ways_{Direction{here, there, heldQueue()}, Direction{there, here, heldQueue()}} {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    watch(here);
    watch(there);
    watch(timer_.fd());
    watch(signals_);
  }

  [[noreturn]] void run() {
    epoll_event events[8];
    for (;;) {
      const int n = epoll_wait(epoll_, events, 8, -1);
      if (n < 0 && errno != EINTR) die("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == timer_.fd()) {
          timer_.acknowledge();
        } else if (fd == signals_) {
          report();
        } else {
          take(fd == ways_[0].from ? ways_[0] : ways_[1]);
        }
      }
      release();
    }
  }

 private:
  // Nothing is held without a delay, so the queues then take no memory.
  delay::HeldPackets heldQueue() const {
    const bool held = half_ > delay::Clock::duration::zero();
    return delay::HeldPackets(held ? kHeldBytes : 0, held ? kHeldPackets : 1);
  }

  void watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
  }

  void take(Direction& way) {
    for (int i = 0; i < kReadsPerWake; ++i) {
      if (half_ == delay::Clock::duration::zero()) {
        const ssize_t n = read(way.from, scratch_.data(), scratch_.size());
        if (n <= 0) return;
        way.send({scratch_.data(), static_cast<std::size_t>(n)});
        continue;
      }
      auto room = way.held.reserve(kMaxPacket);
      const bool full = room.empty();
      if (full) room = scratch_;
      const ssize_t n = read(way.from, room.data(), room.size());
      if (n <= 0) return;
      if (full) {
        way.held.countDrop();
      } else {
        way.held.commit(static_cast<std::size_t>(n), delay::Clock::now() + half_);
      }
    }
  }

  void release() {
    const auto now = delay::Clock::now();
    std::optional<delay::Clock::time_point> next;
    for (auto& way : ways_) {
      while (!way.held.empty() && way.held.frontDue() <= now) {
        way.send(way.held.front());
        way.held.pop();
      }
      if (!way.held.empty() && (!next || way.held.frontDue() < *next)) next = way.held.frontDue();
    }
    timer_.arm(next);
  }

  void report() {
    signalfd_siginfo info;
    [[maybe_unused]] ssize_t n = read(signals_, &info, sizeof info);
    std::printf(
        "{\"forwarded\": [%llu, %llu], \"dropped\": [%llu, %llu], \"lost\": [%llu, %llu], "
        "\"peak_held\": [%zu, %zu]}\n",
        static_cast<unsigned long long>(ways_[0].forwarded),
        static_cast<unsigned long long>(ways_[1].forwarded),
        static_cast<unsigned long long>(ways_[0].held.dropped()),
        static_cast<unsigned long long>(ways_[1].held.dropped()),
        static_cast<unsigned long long>(ways_[0].lost),
        static_cast<unsigned long long>(ways_[1].lost), ways_[0].held.peak(), ways_[1].held.peak());
    std::fflush(stdout);
  }

  delay::Clock::duration half_;
  int signals_;
  int epoll_ = -1;
  std::array<Direction, 2> ways_;
  delay::ReleaseTimer timer_;
  std::array<std::uint8_t, kMaxPacket> scratch_{};
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const int signals = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) die("signalfd");

  // The default 50 us of timer slack would add to every hold.
  prctl(PR_SET_TIMERSLACK, 1UL);
  const int here = openTun(options.here, options.offload);
  const int there = openTunIn(options.netns, options.there, options.offload);
  std::printf("{\"here\": \"%s\", \"there\": \"%s\"}\n", options.here.c_str(),
              options.there.c_str());
  std::fflush(stdout);
  DelayLine(options, here, there, signals).run();
}
