// A fast local MASQUE (CONNECT-IP over HTTP/2) peer for the tunnel benchmark:
// the same command line and ready line as tests/fixtures/masque_h2.py (the
// options the benchmark uses), one thread, epoll, GnuTLS and nghttp2.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "session.h"
#include "tun.h"

namespace {

struct Options {
  std::string listen = "127.0.0.1";
  int port = 0;
  std::string serverKey;
  std::string deviceKey;
  std::string record;
  peer::DaemonSide daemon{"", "100.80.0.1", "100.96.0.7"};
  bool noEcho = false;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "usage: tessaline-bench-peer [--listen ADDR] [--port N] --server-key FILE\n"
               "         [--device-key FILE] [--record FILE]\n"
               "         --netns NAME [--tunnel-address ADDR] [--target ADDR] --no-echo\n"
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
      {"--target", &o.daemon.target},
  };
  std::string port;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    const auto eq = arg.find('=');
    const bool inline_value = arg.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inline_value) value = arg.substr(eq + 1), arg.resize(eq);
    if (arg == "--no-echo" && !inline_value) {
      o.noEcho = true;
      continue;
    }
    std::string* slot = arg == "--port" ? &port : nullptr;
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

// Everything runs on this one thread: the listener, the TUN device and the
// client connections share one epoll set.
class Peer {
 public:
  Peer(const Options& o, const peer::TlsIdentity& identity, int listener, int tun)
      : options_(o), identity_(identity), listener_(listener), tun_(tun) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    watch(listener_, EPOLLIN, EPOLL_CTL_ADD);
    watch(tun_, 0, EPOLL_CTL_ADD);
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
        } else if (auto it = conns_.find(fd); it != conns_.end()) {
          step(it->second.get(), it->second->onReady());
        }
      }
      // Input GnuTLS has already decrypted makes no epoll event of its own.
      auto pending = std::move(buffered_);
      buffered_.clear();
      for (int fd : pending) {
        if (auto it = conns_.find(fd); it != conns_.end())
          step(it->second.get(), it->second->onReady());
      }
    }
  }

 private:
  static constexpr std::size_t kMaxQueued = 4 << 20;  // then the TUN's own queue holds the rest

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
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      peer::Connection::Hooks hooks{
          [this](std::span<const std::uint8_t> p) { toTun(p); },
          [this](const peer::Headers& h) { record(options_.record, h); },
          [this](peer::Connection* c) { active_ = c; },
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
      return;
    }
    const std::uint32_t want = EPOLLIN | (conn->wantsWrite() ? EPOLLOUT : 0u);
    if (armed_[fd] != want) watch(fd, want, EPOLL_CTL_MOD), armed_[fd] = want;
    if (conn->hasBufferedInput()) buffered_.push_back(fd);
  }

  void armTun() {
    const bool want = active_ && active_->hasTunnel() && active_->queuedBytes() < kMaxQueued;
    if (want != tunArmed_) watch(tun_, want ? EPOLLIN : 0u, EPOLL_CTL_MOD), tunArmed_ = want;
  }

  // Every packet the device has, into the stream, then one flush.
  void readTun() {
    if (!active_) return;
    std::uint8_t packet[65536];
    while (active_->queuedBytes() < kMaxQueued) {
      const ssize_t n = read(tun_, packet, sizeof packet);
      if (n <= 0) break;
      active_->queuePacket({packet, static_cast<std::size_t>(n)});
    }
    step(active_, active_->flush());
  }

  void toTun(std::span<const std::uint8_t> packet) {
    // A refused packet is a lost packet, as on any link.
    [[maybe_unused]] ssize_t n = write(tun_, packet.data(), packet.size());
  }

  const Options& options_;
  const peer::TlsIdentity& identity_;
  int listener_, tun_, epoll_ = -1;
  bool tunArmed_ = false;
  std::map<int, std::unique_ptr<peer::Connection>> conns_;
  std::map<int, std::uint32_t> armed_;
  std::vector<int> buffered_;
  peer::Connection* active_ = nullptr;  // whose tunnel gets the device's packets
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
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
  Peer(options, identity, listener, tun).run();
}
