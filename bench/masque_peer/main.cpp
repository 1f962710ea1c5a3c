// A fast local MASQUE (CONNECT-IP over HTTP/2) peer for the tunnel benchmark:
// the same command line and ready line as tests/fixtures/masque_h2.py (the
// options the benchmark uses), one thread, epoll, GnuTLS and nghttp2.
//
// Benchmark-only options:
//   --rtt-ms MS     hold every IP packet half of MS on its way to the TUN device
//                   and half on its way back, so both TCP ends see that round trip
//   --events FILE   append JSON lines with CLOCK_MONOTONIC times: "accept" (a TCP
//                   connection taken), "tunnel" (a CONNECT answered 200), "closed",
//                   "drop" and "stats"
// SIGUSR1 drops every client connection at once (the service losing the
// session); SIGUSR2 writes the packet counters as a "stats" event.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "held_packets.h"
#include "release_timer.h"
#include "session.h"
#include "tun.h"
#include "tun_writer.h"

namespace {

struct Options {
  std::string listen = "127.0.0.1";
  int port = 0;
  std::string serverKey;
  std::string deviceKey;
  std::string record;
  peer::DaemonSide daemon{"", "100.80.0.1", "100.96.0.7"};
  bool noEcho = false;
  delay::Clock::duration half{};  // each way; zero passes packets on at once
  std::string events;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "usage: tessaline-bench-peer [--listen ADDR] [--port N] --server-key FILE\n"
               "         [--device-key FILE] [--record FILE]\n"
               "         --netns NAME [--tunnel-address ADDR] [--target ADDR] --no-echo\n"
               "         [--rtt-ms MS] [--events FILE]\n"
               "error: %s\n",
               why.c_str());
  std::exit(2);
}

// argparse's long-option forms (--name VALUE, --name=VALUE); no library here does both.
Options parseOptions(int argc, char** argv) {
  Options o;
  const std::map<std::string, std::string*> values = {
      {"--listen", &o.listen},        {"--server-key", &o.serverKey},
      {"--device-key", &o.deviceKey}, {"--record", &o.record},
      {"--netns", &o.daemon.netns},   {"--tunnel-address", &o.daemon.tunnelAddress},
      {"--target", &o.daemon.target}, {"--events", &o.events},
  };
  std::string port, rtt;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    const auto eq = arg.find('=');
    const bool inline_value = arg.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inline_value) value = arg.substr(eq + 1), arg.resize(eq);
    if (arg == "--no-echo" && !inline_value) {
      o.noEcho = true;
      continue;
    }
    std::string* slot = arg == "--port" ? &port : arg == "--rtt-ms" ? &rtt : nullptr;
    if (auto it = values.find(arg); it != values.end()) slot = it->second;
    if (!slot) usage("unrecognized argument: " + arg);
    if (!inline_value) {
      if (++i >= argc) usage("argument " + arg + ": expected one argument");
      value = argv[i];
    }
    *slot = value;
  }
  if (!port.empty()) {
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || n < 0 || n > 65535) usage("argument --port: invalid int value: " + port);
    o.port = static_cast<int>(n);
  }
  if (!rtt.empty()) {
    const auto half = delay::halfRoundTrip(rtt);
    if (!half) usage("argument --rtt-ms: not a number of milliseconds: " + rtt);
    o.half = *half;
  }
  if (o.serverKey.empty()) usage("--server-key is required");
  // Only the daemon-namespace mode with the caller's own daemon is served here.
  if (o.daemon.netns.empty()) usage("--netns is required");
  if (!o.noEcho) usage("--no-echo is required: this peer runs no echo servers");
  return o;
}

void record(const std::string& path, const peer::Headers& headers) {
  if (path.empty()) return;
  std::string line = "{\"connect\": {\"headers\": [";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    line += (i ? ", [" : "[") + base::jsonString(headers[i].first) + ", " +
            base::jsonString(headers[i].second) + "]";
  }
  line += "]}}\n";
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

int listenOn(const Options& o, std::string& error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.listen.c_str(), &addr.sin_addr) != 1) {
    return error = "not an IPv4 address: " + o.listen, -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 64) < 0) {
    return error = "listen on " + o.listen + ": " + std::strerror(errno), -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// What --events writes: one JSON line per event, flushed at once so the
// benchmark can read it while this runs.
class EventLog {
 public:
  explicit EventLog(const std::string& path)
      : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "a")) {}
  ~EventLog() {
    if (file_) std::fclose(file_);
  }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // fields: more JSON members, each starting with ", ".
  void write(const char* event, const std::string& fields = "") {
    if (!file_) return;
    const double t = std::chrono::duration<double>(delay::Clock::now().time_since_epoch()).count();
    std::fprintf(file_, "{\"event\": \"%s\", \"t\": %.6f%s}\n", event, t, fields.c_str());
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

std::string member(const char* name, unsigned long long value) {
  return std::string(", \"") + name + "\": " + std::to_string(value);
}

// Everything runs on this one thread: the listener, the TUN device, the
// client connections, the release timer and the signals share one epoll set.
// Only the writes to the TUN device have a thread of their own (TunWriter).
class Peer {
 public:
  Peer(const Options& o, const peer::TlsIdentity& identity, int listener, int tun, int signals)
      : options_(o),
        identity_(identity),
        listener_(listener),
        tun_(tun),
        signals_(signals),
        events_(o.events),
        toDaemon_(heldQueue(o)),
        toClient_(heldQueue(o)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    watch(listener_, EPOLLIN, EPOLL_CTL_ADD);
    watch(tun_, 0, EPOLL_CTL_ADD);
    watch(signals_, EPOLLIN, EPOLL_CTL_ADD);
    watch(timer_.fd(), EPOLLIN, EPOLL_CTL_ADD);
  }

  [[noreturn]] void run() {
    epoll_event events[64];
    for (;;) {
      armTun();
      const int n = epoll_wait(epoll_, events, 64, buffered_.empty() ? -1 : 0);
      if (n < 0 && errno != EINTR) {
        std::perror("epoll_wait");
        std::exit(1);
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) {
          acceptAll();
        } else if (fd == tun_) {
          readTun();
        } else if (fd == timer_.fd()) {
          timer_.acknowledge();
        } else if (fd == signals_) {
          onSignal();
        } else if (auto it = conns_.find(fd); it != conns_.end()) {
          step(it->second.get(), it->second->onReady());
          tunWriter_.flush();  // the daemon takes these in while we go on
        }
      }
      // Input GnuTLS has already decrypted makes no epoll event of its own.
      auto pending = std::move(buffered_);
      buffered_.clear();
      for (int fd : pending) {
        if (auto it = conns_.find(fd); it != conns_.end())
          step(it->second.get(), it->second->onReady());
      }
      release();
      tunWriter_.flush();
    }
  }

 private:
  static constexpr std::size_t kMaxQueued = 4 << 20;  // then the TUN's own queue holds the rest
  static constexpr std::size_t kMaxPacket = 65536;
  // One way of 50 ms at over 600 MB/s, far more than this peer moves; a burst
  // beyond it drops.
  static constexpr std::size_t kHeldBytes = 16 << 20;
  static constexpr std::size_t kHeldPackets = 1 << 16;
  static constexpr int kHeldReadsPerWake = 256;

  bool delayed() const { return options_.half > delay::Clock::duration::zero(); }
  // Nothing is held without a delay, so the queues then take no memory.
  static delay::HeldPackets heldQueue(const Options& o) {
    const bool held = o.half > delay::Clock::duration::zero();
    return delay::HeldPackets(held ? kHeldBytes : 0, held ? kHeldPackets : 1);
  }

  void watch(int fd, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_, op, fd, &ev);
  }

  void acceptAll() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      events_.write("accept", member("fd", fd));
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      peer::Connection::Hooks hooks{
          [this](std::span<const std::uint8_t> p) { toTun(p); },
          [this](const peer::Headers& h) { record(options_.record, h); },
          [this](peer::Connection* c) {
            active_ = c;
            events_.write("tunnel", member("fd", c->fd()));
          },
      };
      auto conn = std::make_unique<peer::Connection>(fd, identity_, std::move(hooks));
      watch(fd, EPOLLIN, EPOLL_CTL_ADD);
      armed_[fd] = EPOLLIN;
      conns_.emplace(fd, std::move(conn));
    }
  }

  // After a connection moved: drop it when over, else watch what it waits for.
  void step(peer::Connection* conn, bool alive) {
    const int fd = conn->fd();
    if (!alive) {
      if (active_ == conn) active_ = nullptr;
      armed_.erase(fd);
      conns_.erase(fd);  // closing the fd also leaves the epoll set
      events_.write("closed", member("fd", fd));
      return;
    }
    const std::uint32_t want = EPOLLIN | (conn->wantsWrite() ? EPOLLOUT : 0u);
    if (armed_[fd] != want) watch(fd, want, EPOLL_CTL_MOD), armed_[fd] = want;
    if (conn->hasBufferedInput()) buffered_.push_back(fd);
  }

  bool tunnelOpen() const { return active_ && active_->hasTunnel(); }

  // With a delay the device is read whatever the connection holds: packets
  // wait in toClient_, and the release keeps the connection's queue bounded.
  void armTun() {
    const bool want = tunnelOpen() && (delayed() || active_->queuedBytes() < kMaxQueued);
    if (want != tunArmed_) watch(tun_, want ? EPOLLIN : 0u, EPOLL_CTL_MOD), tunArmed_ = want;
  }

  void readTun() {
    if (delayed()) return holdFromTun();
    // Every packet the device has, into the stream, then one flush.
    if (!active_) return;
    std::uint8_t packet[65536];
    while (active_->queuedBytes() < kMaxQueued) {
      const ssize_t n = read(tun_, packet, sizeof packet);
      if (n <= 0) break;
      active_->queuePacket({packet, static_cast<std::size_t>(n)});
    }
    step(active_, active_->flush());
  }

  // Straight from the device into the queue, stamped with its release time.
  void holdFromTun() {
    for (int i = 0; i < kHeldReadsPerWake; ++i) {
      if (!toClient_.holdFrom(tun_, kMaxPacket, options_.half)) return;
    }
  }

  void toTun(std::span<const std::uint8_t> packet) {
    if (delayed()) {
      toDaemon_.push(packet, delay::Clock::now() + options_.half);  // counts its own drops
      return;
    }
    writeTun(packet);
  }

  void writeTun(std::span<const std::uint8_t> packet) { tunWriter_.push(packet); }

  // Passes on what is due and sets the timer for the next. A packet for the
  // client that is due while the connection's queue is full waits for the
  // connection to drain: its write or window update wakes the loop, not the
  // timer, which would otherwise fire again and again.
  void release() {
    if (!delayed()) return;
    const auto now = delay::Clock::now();
    while (!toDaemon_.empty() && toDaemon_.frontDue() <= now) {
      writeTun(toDaemon_.front());
      toDaemon_.pop();
    }
    bool queued = false;
    while (!toClient_.empty() && toClient_.frontDue() <= now) {
      if (!tunnelOpen()) {
        ++lostWithSession_;  // in flight when the session ended
      } else if (active_->queuedBytes() < kMaxQueued) {
        active_->queuePacket(toClient_.front());
        queued = true;
      } else {
        break;
      }
      toClient_.pop();
    }
    if (queued) step(active_, active_->flush());

    std::optional<delay::Clock::time_point> next;
    if (!toDaemon_.empty()) next = toDaemon_.frontDue();
    if (!toClient_.empty() && toClient_.frontDue() > now) {
      next = next ? std::min(*next, toClient_.frontDue()) : toClient_.frontDue();
    }
    timer_.arm(next);
  }

  void onSignal() {
    signalfd_siginfo info{};
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGUSR1) {
        events_.write("drop", member("connections", conns_.size()));
        active_ = nullptr;
        buffered_.clear();
        armed_.clear();
        conns_.clear();  // closes them; the client sees its TCP connection end
      } else {
        events_.write("stats", member("held_dropped_to_daemon", toDaemon_.dropped()) +
                                   member("held_dropped_to_client", toClient_.dropped()) +
                                   member("lost_with_session", lostWithSession_) +
                                   member("peak_held_to_daemon", toDaemon_.peak()) +
                                   member("peak_held_to_client", toClient_.peak()));
      }
    }
  }

  const Options& options_;
  const peer::TlsIdentity& identity_;
  int listener_, tun_, signals_, epoll_ = -1;
  bool tunArmed_ = false;
  std::map<int, std::unique_ptr<peer::Connection>> conns_;
  std::map<int, std::uint32_t> armed_;
  std::vector<int> buffered_;
  peer::Connection* active_ = nullptr;  // whose tunnel gets the device's packets
  EventLog events_;
  delay::HeldPackets toDaemon_, toClient_;
  delay::ReleaseTimer timer_;
  std::uint64_t lostWithSession_ = 0;
  peer::TunWriter tunWriter_{tun_};
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  // Taken from the epoll loop rather than in a handler.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  sigaddset(&mask, SIGUSR2);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const int signals = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  // The default 50 us of timer slack would add to every hold.
  prctl(PR_SET_TIMERSLACK, 1UL);
  gnutls_global_init();

  std::string error;
  peer::TlsIdentity identity;
  if (!identity.load(options.serverKey, options.deviceKey, error)) {
    std::fprintf(stderr, "tessaline-bench-peer: %s\n", error.c_str());
    return 1;
  }
  const int listener = listenOn(options, error);
  if (listener < 0) {
    std::fprintf(stderr, "tessaline-bench-peer: %s\n", error.c_str());
    return 1;
  }
  const int tun = peer::openDaemonTun(options.daemon, error);
  if (tun < 0) {
    std::fprintf(stderr, "tessaline-bench-peer: %s\n", error.c_str());
    return 1;
  }
  std::printf("{\"port\": %d, \"server_key\": %s, \"proxy_port\": null, \"ca\": null}\n",
              boundPort(listener), base::jsonString(identity.publicPem()).c_str());
  std::fflush(stdout);
  Peer(options, identity, listener, tun, signals).run();
}
