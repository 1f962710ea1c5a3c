/*
 * Exercises the hand-over of a sign-in link's token by HTTP to an instance that is already
 * running. OneShotServer plays that instance on a real loopback socket: it reads one request on
 * its own task, sends a canned answer and gives the raw bytes back to the test. deadUrl and Mute
 * provide addresses where no answer comes. A fatal box reaches the test as a FatalBoxShown
 * exception. A server's request() works once, because it takes the value out of the future.
 */
#include "enroll/enroll.h"
#include "runtime/shell.h"
#include "support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace {

using enroll_test::FakeShell;
using enroll_test::FatalBoxShown;

constexpr char kNotRunning[] = "Tessaline is not running: start it first, then sign in again.";

// A listener on a free loopback port that handles one connection: it reads
// one request and answers with `answer` (or just closes when it is empty).
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the value initialization, so the kernel picks a free one and
    // parallel test runs do not collide.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Starts last: the socket already listens and port_ is set, so a client that connects before
    // accept() runs simply waits in the backlog. The task captures this, so the object has to stay
    // where it was built.
    request_ = std::async(std::launch::async, [this, answer = std::move(answer)] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return std::string();
      std::string req;
      char buf[4096];
      // One read may return only part of a request, so reading goes on until the headers and the
      // announced body are there, or the peer closes or fails.
      while (!complete(req)) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      if (!answer.empty()) (void)!::write(conn, answer.data(), answer.size());
      ::close(conn);
      return req;
    });
  }
  // A future from std::async waits for its task when destroyed. On Linux the shutdown wakes an
  // accept() that is still blocked; without it, a test that never connected would hang here.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  // The raw request, once it has been read.
  std::string request() { return request_.get(); }

 private:
  static bool complete(const std::string& req) {
    // With the blank line at offset 100 and "Content-Length: 8", the request is complete at 100 +
    // 4 + 8 = 112 bytes. Without that header, or when the text is found only in the body, the
    // blank line ends the request. The 16 is the length of "Content-Length: ".
    const std::size_t end = req.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::size_t cl = req.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) return true;
    return req.size() >= end + 4 + std::stoul(req.substr(cl + 16));
  }

  int fd_ = -1;
  int port_ = 0;
  std::future<std::string> request_;
};

std::string bodyOf(const std::string& request) {
  const std::size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? "<no body>" : request.substr(end + 4);
}

// A port that nothing listens on.
std::string deadUrl() {
  // Binds to a free port and closes it again without listening, so a connection to the number it
  // had is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/token";
}

TEST(PassToken, PostsOnlyTheTokenAndIgnoresTheStatus) {
  // The token ends at "&", "#", "/" or a space. Percent escapes go out undecoded, and an empty
  // token is still posted.
  const std::pair<std::string, std::string> cases[] = {
      {"com.cloudflare.warp://acme/auth?token=eyJa.b.c", "eyJa.b.c"},
      {"com.cloudflare.warp://acme/auth?token=eyJa.b.c&next=1", "eyJa.b.c"},
      {"com.cloudflare.warp://acme/auth?token=eyJa.b.c#x", "eyJa.b.c"},
      {"com.cloudflare.warp://acme/auth?token=eyJa.b.c/", "eyJa.b.c"},
      {"com.cloudflare.warp://acme/auth?token=eyJa.b.c more", "eyJa.b.c"},
      {"com.cloudflare.warp://acme/auth?token=eyJa%2Eb.c", "eyJa%2Eb.c"},
      {"com.cloudflare.warp://acme/auth?token=", ""},
  };
  for (const auto& [link, token] : cases) {
    // The running instance refuses the token; the hand-over still succeeds.
    OneShotServer server(
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
        "this is not a sign-in token\n");
    FakeShell shell;
    EXPECT_EQ(enroll::passToken(link, shell, server.url()), 0) << link;
    const std::string req = server.request();
    EXPECT_EQ(req.rfind("POST /token HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << req;
    EXPECT_EQ(bodyOf(req), token) << link;
  }
}

TEST(PassToken, LinkWithoutTokenEndsQuietly) {
  // Without a token parameter the result is 1, where a hand-over gives 0.
  FakeShell shell;
  // Nothing listens there: asking would have shown the fatal box.
  EXPECT_EQ(enroll::passToken("com.cloudflare.warp://acme/auth?code=1", shell, deadUrl()), 1);
}

TEST(PassToken, NoRunningInstanceIsFatal) {
  struct Case {
    const char* name;
    std::function<std::string()> url;
  };
  // Declared outside the lambda because the server must still be alive while passToken connects,
  // after the lambda has returned its URL.
  std::unique_ptr<OneShotServer> silent;
  // Accepts (the kernel completes the handshake) and never answers.
  struct Mute {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ~Mute() { ::close(fd); }
  } mute;
  const Case cases[] = {
      {"nothing listens", deadUrl},
      {"closed without an answer",
       [&] {
         silent = std::make_unique<OneShotServer>("");
         return silent->url();
       }},
      {"accepts and never answers",
       [&] {
         sockaddr_in addr{};
         addr.sin_family = AF_INET;
         addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         if (::bind(mute.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
             ::listen(mute.fd, 4) != 0) {
           std::abort();
         }
         socklen_t len = sizeof addr;
         ::getsockname(mute.fd, reinterpret_cast<sockaddr*>(&addr), &len);
         return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/token";
       }},
  };
  // c.url() runs as the call's argument, so each listener is set up just before it is needed.
  for (const Case& c : cases) {
    FakeShell shell;
    try {
      // A short limit: none of these may wait for it except the mute one.
      enroll::passToken("com.cloudflare.warp://acme/auth?token=eyJa.b.c", shell, c.url(),
                        std::chrono::milliseconds(500));
      // Reached only when passToken returns instead of raising the fatal box.
      ADD_FAILURE() << c.name << ": no fatal box";
    } catch (const FatalBoxShown& shown) {
      EXPECT_EQ(shown.message, kNotRunning) << c.name;
    }
  }
}

}  // namespace
