// Runs an io_context on the calling thread for as long as it has work.
#pragma once

namespace boost::asio {
class io_context;
}

namespace base {

// io.run(), but an exception that escapes a handler (a library throwing
// inside a completion, say) is logged and the loop goes on: one bad
// connection must not end the whole program. Returns when io runs out of
// work or is stopped.
void runIoLoop(boost::asio::io_context& io);

}  // namespace base
