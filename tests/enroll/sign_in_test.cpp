/*
 * Runs the whole sign-in flow, from the first start to a stored device, with a browser token, with
 * a service token, and with the fallback from one to the other. SignInRun drives the signIn
 * coroutine on its own thread while the test feeds tokens through the queue. EnrollErrors collects
 * the texts the flow reports, and also lets the test wait for them across threads. The log lines
 * and the fixture host's request count then show which path was taken.
 */
#include "access_host_fixture.h"
#include "base/blocking.h"
#include "enroll/enroll.h"
#include "fake_registrar.h"
#include "pexil/config/config.h"
#include "runtime/context.h"
#include "runtime/status.h"
#include "support.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace {

using enroll_test::AccessHostFixture;
using enroll_test::EnvVar;
using enroll_test::LogLines;
using enroll_test::TempDir;
using namespace std::chrono_literals;

constexpr auto kPatience = 60s;  // an upper bound for events, never a measurement

// The texts signIn hands to setEnrollErr, in order.
class EnrollErrors {
 public:
  // The function keeps a pointer to this object, so an EnrollErrors has to outlive the run that
  // uses it. The lock is needed because the texts arrive on another thread than the one that
  // waits.
  std::function<void(std::string)> setter() {
    return [this](std::string text) {
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(text));
      cv_.notify_all();
    };
  }
  // Waits until n texts have been set; the texts so far.
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // After a timeout the texts so far are returned, so the caller's check fails instead of
    // hanging. Texts are never removed: waitFor(2) returns the first one again together with the
    // second.
    cv_.wait_for(lock, kPatience, [&] { return texts_.size() >= n; });
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// signIn running on its own io_context thread, as the sign-in task does.
class SignInRun {
 public:
  SignInRun(const std::string& configPath, pexil::config::Config& device, EnrollErrors& errors,
            base::Queue<std::string>& queue, const runtime::Context& ctx,
            enroll::SignInOptions options) {
    // Spawned before the thread starts, because io_context::run() returns at once when it has no
    // work.
    boost::asio::co_spawn(io_,
                          enroll::signIn(configPath, device, errors.setter(), queue,
                                         /*noBrowser=*/true, ctx, std::move(options)),
                          [this](std::exception_ptr e, bool ok) {
                            if (e) {
                              result_.set_exception(e);
                            } else {
                              result_.set_value(ok);
                            }
                          });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SignInRun() {
    // Without the stop, run() would go on for as long as signIn waits for a token, and the join
    // would never return.
    io_.stop();
    thread_.join();
  }

  // The result, once signIn has returned (nullopt if it never does).
  std::optional<bool> result() {
    // A promise gives out its future once, so result() may be called once per run. An exception
    // thrown by signIn is rethrown here in the test's thread.
    auto f = result_.get_future();
    if (f.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  std::promise<bool> result_;
  std::thread thread_;
};

class SignIn : public ::testing::Test {
 protected:
  // The order of the members matters: appDataVar needs the path of appData, and ctx is built from
  // settings, status, shell and ctxPool. Each test gets new directories, so it starts as a first
  // start.
  TempDir appData;
  EnvVar appDataVar{"APPDATA", appData.path()};
  TempDir dataDir;
  runtime::Settings settings = enroll_test::testSettings(dataDir.path());
  runtime::RuntimeStatus status;
  enroll_test::FakeShell shell;
  base::BlockingPool ctxPool{2};
  runtime::Context ctx{settings, status, shell, ctxPool};
  std::string configPath = dataDir.file("device.json");
  base::Queue<std::string> queue{1};
  EnrollErrors errors;
  enroll_test::FakeRegistrar registrar;
  pexil::config::Config device;

  enroll::SignInOptions options(enroll::ServiceToken token = {}) {
    // The registrar is a member of the fixture, so registrations stay within the test.
    enroll::SignInOptions o{registrar};
    o.serviceToken = std::move(token);
    auto& host = AccessHostFixture::get();
    o.accessHost = {host.url("/warp"), host.caFile()};
    return o;
  }
};

TEST_F(SignIn, BrowserTokensOneAtATimeUntilOneWorks) {
  LogLines log;
  SignInRun run(configPath, device, errors, queue, ctx, options());
  ASSERT_TRUE(queue.offer("not a token"));
  // Waits until the bad token has been reported before offering the next one, so the order of the
  // texts and log lines is fixed.
  ASSERT_EQ(errors.waitFor(1).size(), 1u);
  // The blank and the newline around the token must not matter, as pasted text often has them.
  ASSERT_TRUE(queue.offer(" " + enroll_test::teamToken(settings) + "\n"));
  EXPECT_EQ(run.result(), std::optional<bool>(true));

  // The empty text after the error is what clears it once the sign-in has worked.
  EXPECT_EQ(errors.waitFor(2), (std::vector<std::string>{"this is not a sign-in token", ""}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << log.all();
  EXPECT_EQ(lines[0], "first start: this computer is not signed in to Zero Trust yet");
  EXPECT_EQ(lines[1], "sign-in link handler set (until signed in)");
  EXPECT_EQ(lines[2], "sign-in failed: this is not a sign-in token");
  EXPECT_EQ(lines[3].rfind("signed in: device \"vq3-", 0), 0u) << lines[3];
  EXPECT_EQ(device.ID, "device-id");
  EXPECT_NE(enroll::readCommand().find("--warp-url"), std::string::npos)
      << "the caller gives the link handler back, not signIn";
}

TEST_F(SignIn, ServiceTokenSignsInWithoutTheBrowser) {
  auto& host = AccessHostFixture::get();
  // The host answers with a sign-in link, which is read and not followed, hence the single request
  // below.
  host.script(R"({"/warp": {"status": 302, "location": "com.cloudflare.warp://acme/auth?token=)" +
              enroll_test::teamToken(settings) + R"("}})");
  LogLines log;
  SignInRun run(configPath, device, errors, queue, ctx,
                options({AccessHostFixture::kClientId, AccessHostFixture::kClientSecret}));
  EXPECT_EQ(run.result(), std::optional<bool>(true));
  EXPECT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(enroll::readCommand(), "") << "no link handler for an unattended sign-in";
  const auto lines = log.lines();
  // Just the first-start line and the success line: nothing about a link handler in between.
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_EQ(lines[1].rfind("signed in: device ", 0), 0u) << lines[1];
  EXPECT_EQ(log.all().find(AccessHostFixture::kClientSecret), std::string::npos);
}

TEST_F(SignIn, ServiceTokenFallsBackToTheBrowser) {
  struct Case {
    const char* name;
    enroll::ServiceToken token;
    std::string secondLine;
    std::size_t requests;
  };
  // A complete service token is tried first and its failure is logged. Half a token counts as
  // none: the host sees no request, and the flow goes straight to the link handler.
  const Case cases[] = {
      {"the host gives no token",
       {AccessHostFixture::kClientId, AccessHostFixture::kClientSecret},
       "service token sign-in failed, falling back to e-mail: no token in the answer (HTTP 200)",
       1},
      {"only the client id",
       {AccessHostFixture::kClientId, ""},
       "sign-in link handler set (until signed in)",
       0},
      {"only the secret",
       {"", AccessHostFixture::kClientSecret},
       "sign-in link handler set (until signed in)",
       0},
  };
  auto& host = AccessHostFixture::get();
  for (const Case& c : cases) {
    host.script(R"({"/warp": {"body": "<p>Sign in with e-mail</p>"}})");
    // Clears the device left by the case before, so that each case has to sign in by itself.
    device = {};
    LogLines log;
    // Declared before run and therefore destroyed after it: the run's destructor joins the thread
    // that still uses them.
    EnrollErrors localErrors;
    base::Queue<std::string> localQueue{1};
    SignInRun run(configPath, device, localErrors, localQueue, ctx, options(c.token));
    // The token may arrive while the service token is still being tried. It waits in the queue
    // until the flow falls back to the browser.
    ASSERT_TRUE(localQueue.offer(enroll_test::teamToken(settings)));
    EXPECT_EQ(run.result(), std::optional<bool>(true)) << c.name;
    EXPECT_EQ(host.requests().size(), c.requests) << c.name;
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u) << log.all();
    EXPECT_EQ(lines[1], c.secondLine) << c.name;
    EXPECT_EQ(log.all().find(AccessHostFixture::kClientSecret), std::string::npos) << c.name;
  }
}

// Should the queue ever close, the flow stops waiting and reports whether a
// configuration loads.
TEST_F(SignIn, ClosedQueueEndsTheWait) {
  LogLines log;
  // Closed before the run starts, so the flow finds no token to wait for. Nothing has been stored
  // at configPath, so loading fails: the result is false, and the last log line says that the file
  // could not be opened.
  queue.close();
  SignInRun run(configPath, device, errors, queue, ctx, options());
  EXPECT_EQ(run.result(), std::optional<bool>(false));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().rfind("device key: failed to open config file: ", 0), 0u)
      << log.all();
}

}  // namespace
