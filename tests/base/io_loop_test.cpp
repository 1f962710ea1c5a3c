/*
 * Checks that the I/O loop survives handlers that throw: the failure is logged and the handlers
 * queued behind it still run.
 */
#include "base/io_loop.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <stdexcept>

namespace {

namespace asio = boost::asio;

TEST(RunIoLoop, AHandlerThatThrowsIsLoggedAndTheOthersStillRun) {
  testlog::LogLines log;
  asio::io_context io;
  int ran = 0;
  asio::post(io, [] { throw std::length_error("field too long"); });
  asio::post(io, [&] { ++ran; });
  // An int does not derive from std::exception, so this takes the path that has no message to log.
  asio::post(io, [] { throw 42; });
  asio::post(io, [&] { ++ran; });
  base::runIoLoop(io);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "io: a handler failed: field too long",
                             "io: a handler failed with an unknown exception",
                         }));
}

}  // namespace
