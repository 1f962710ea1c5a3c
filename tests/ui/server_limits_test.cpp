// What one client may hold of the status server: time, connections, memory.
// The limits are made small here; with the program's own (30 s, 256) the
// same code runs.
#include "server_fixture.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>

namespace {

using namespace std::chrono_literals;
using uitest::kHost;
using uitest::Reply;
using uitest::ServerTest;
using uitest::TestClient;

class ServerTimeLimits : public ServerTest {
 protected:
  ui::ServerLimits limits() const override {
    ui::ServerLimits l;
    l.idle = 200ms;
    l.body = 200ms;
    return l;
  }
};

// Before these limits each of these held its connection, and with it a
// descriptor, for as long as the client liked.
TEST_F(ServerTimeLimits, WhatAClientLeavesHangingIsClosed) {
  struct Case {
    const char* name;
    std::string request;
    std::string answerFirst;  // what the server says before it waits
  };
  const std::string ok = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:45880\r\n\r\n";
  const Case cases[] = {
      {"idle after a kept-alive answer", ok, "HTTP/1.1 200 OK"},
      {"a body that stops halfway",
       "POST /token HTTP/1.1\r\nHost: 127.0.0.1:45880\r\nContent-Length: 100\r\n\r\n0123456789",
       ""},
      {"100-continue and no body",
       "POST /token HTTP/1.1\r\nHost: 127.0.0.1:45880\r\nExpect: 100-continue\r\n"
       "Content-Length: 100\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(port);
    ASSERT_FALSE(client.send(c.request));
    if (!c.answerFirst.empty()) {
      Reply r;
      if (c.answerFirst.starts_with("HTTP/1.1 200")) {
        ASSERT_FALSE(client.read(r)) << client.lastError.message();
        EXPECT_EQ(r.result_int(), 200u);
        EXPECT_TRUE(r.keep_alive());
      } else {
        EXPECT_EQ(client.readSome(), c.answerFirst);
      }
    }
    EXPECT_TRUE(client.waitForClose()) << client.lastError.message();
    EXPECT_TRUE(eventually([&] { return gauge->connections == 0; }));
  }
  // A stalled token is no failed sign-in: nothing was answered, nothing shown.
  EXPECT_EQ(state->enrollErr(), "");
}

// The limit is for waiting, not for a connection's life: a client that keeps
// asking keeps its connection.
TEST_F(ServerTimeLimits, ABusyKeptAliveConnectionStays) {
  TestClient client(port);
  const auto end = std::chrono::steady_clock::now() + 600ms;
  int answered = 0;
  while (std::chrono::steady_clock::now() < end) {
    const Reply r = client.request("GET", "/status", kHost);
    ASSERT_FALSE(client.lastError) << client.lastError.message() << " after " << answered;
    EXPECT_EQ(r.result_int(), 200u);
    ++answered;
    std::this_thread::sleep_for(50ms);
  }
}

class ServerConnectionCap : public ServerTest {
 protected:
  static constexpr std::size_t kCap = 4;
  ui::ServerLimits limits() const override {
    ui::ServerLimits l;
    l.maxConnections = kCap;
    return l;
  }
};

TEST_F(ServerConnectionCap, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::list<TestClient> held;
  for (std::size_t i = 0; i < kCap; ++i) {
    TestClient& c = held.emplace_back(port);
    const Reply r = c.request("GET", "/status", kHost);
    ASSERT_FALSE(c.lastError) << c.lastError.message();
    ASSERT_EQ(r.result_int(), 200u);
  }
  ASSERT_TRUE(eventually([&] { return gauge->connections == kCap; }));

  // One more gets its connection closed before its request is read: no
  // answer, however complete the request.
  {
    TestClient extra(port);
    (void)extra.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1:45880\r\n\r\n");
    EXPECT_TRUE(extra.waitForClose()) << extra.lastError.message();
  }
  // Those held are still served.
  for (TestClient& c : held) {
    const Reply r = c.request("GET", "/status", kHost);
    ASSERT_FALSE(c.lastError) << c.lastError.message();
    EXPECT_EQ(r.result_int(), 200u);
  }
  // Once one leaves, a new client is served again.
  held.pop_front();
  ASSERT_TRUE(eventually([&] { return gauge->connections == kCap - 1; }));
  TestClient next(port);
  const Reply r = next.request("GET", "/status", kHost);
  ASSERT_FALSE(next.lastError) << next.lastError.message();
  EXPECT_EQ(r.result_int(), 200u);
}

// 300 connections that each sent one large header once held 300 MB.
TEST_F(ServerTest, ALargeRequestsBufferIsGivenBackAfterIt) {
  const std::string bigHeader =
      "GET /status HTTP/1.1\r\nHost: 127.0.0.1:45880\r\nX-Pad: " + std::string(15000, 'p') +
      "\r\n\r\n";
  const std::string small = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:45880\r\n\r\n";
  constexpr std::size_t kClients = 20;
  std::list<TestClient> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    TestClient& c = clients.emplace_back(port);
    // The second request comes in the same bytes: what the buffer still
    // holds of it must survive the shrinking.
    ASSERT_FALSE(c.send(bigHeader + small));
    for (int answer = 0; answer < 2; ++answer) {
      Reply r;
      ASSERT_FALSE(c.read(r)) << c.lastError.message();
      EXPECT_EQ(r.result_int(), 200u);
    }
  }
  ASSERT_TRUE(eventually([&] { return gauge->idle == kClients; }));
  EXPECT_LE(gauge->bufferBytes.load(), kClients * ui::ServerLimits{}.keptBuffer);
}

}  // namespace
