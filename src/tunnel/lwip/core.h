// lwIP as the stack uses it: the headers in the order Debian's build needs,
// the core lock, and lwIP's error codes as texts.
#pragma once

// Debian's lwipopts.h declares the core-lock functions without C linkage and
// lwIP's own headers pull it in outside their extern "C" blocks.
extern "C" {
#include <lwipopts.h>
}

#include <lwip/err.h>
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>

namespace tunnel::lwip {

// Holds lwIP's core lock for a scope. The lock is a plain mutex: never take
// it inside an lwIP callback, which already runs under it.
class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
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
