/*
 * Keeps handlers running after one throws: run() may be called again after an exception without
 * restarting the context.
 */
#include "base/io_loop.h"

#include "base/log.h"

#include <boost/asio/io_context.hpp>

#include <exception>

namespace base {

void runIoLoop(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      logf("io: a handler failed: {}", e.what());
    } catch (...) {
      logLine("io: a handler failed with an unknown exception");
    }
  }
}

}  // namespace base
