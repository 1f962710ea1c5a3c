// lwIP as the stack uses it: its headers, the rule that it runs on one
// thread, the driver of its timers, and its error codes as texts.
#pragma once

#include <lwip/err.h>
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace tunnel::lwip {

// lwIP is built without an OS layer (NO_SYS): it has no lock of its own, so
// every call into it, and every callback out of it, happens on the stack's
// one io thread. Debug builds check the calls that could come from anywhere.
void checkStackThread(const boost::asio::any_io_executor& ex);

// Runs lwIP's timeouts (TCP's retransmission and delayed-ACK timer above
// all) from an asio timer on the stack's executor.
class Timeouts : public std::enable_shared_from_this<Timeouts> {
 public:
  explicit Timeouts(boost::asio::any_io_executor ex);
  // Call after anything that may have given lwIP an earlier timeout (the
  // interface coming up, a new connection starting TCP's timer; lwIP's own
  // timers are followed after each run): the asio timer is moved forward.
  void reschedule();
  void stop();

 private:
  void fire();
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point due_;
};

// lwip_strerr exists only in debug builds of lwIP.
inline const char* errText(err_t err) {
  switch (err) {
    case ERR_OK:
      return "no error";
    case ERR_MEM:
      return "out of memory";
    case ERR_BUF:
      return "buffer error";
    case ERR_TIMEOUT:
      return "timed out";
    case ERR_RTE:
      return "no route to host";
    case ERR_INPROGRESS:
      return "operation in progress";
    case ERR_VAL:
      return "invalid value";
    case ERR_WOULDBLOCK:
      return "operation would block";
    case ERR_USE:
      return "address in use";
    case ERR_ALREADY:
      return "already connecting";
    case ERR_ISCONN:
      return "already connected";
    case ERR_CONN:
      return "not connected";
    case ERR_IF:
      return "network interface error";
    case ERR_ABRT:
      return "connection aborted";
    case ERR_RST:
      return "connection reset by peer";
    case ERR_CLSD:
      return "connection closed";
    case ERR_ARG:
      return "invalid argument";
    default:
      return "unknown lwIP error";
  }
}

}  // namespace tunnel::lwip
