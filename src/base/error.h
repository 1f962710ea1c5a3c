// Error values: a message, an optional kind, and the cause it wraps.
//
// Wrapping keeps the cause so callers can ask whether any error in the chain
// is of a given kind, the way the tunnel loop decides between going on and
// ending a cycle.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace base {

// A kind is identified by its address, so two modules that mean the same
// thing must share one kind; modules define kinds only they use:
//   inline constexpr base::ErrorKind kLoginFailed{"login failed"};
struct ErrorKind {
  const char* name;
};

// Kinds shared by several modules.
inline constexpr ErrorKind kNotFound{"not found"};
inline constexpr ErrorKind kTimeout{"timeout"};
inline constexpr ErrorKind kCanceled{"canceled"};
// A connection or device that is closed, locally or by its peer: every later
// read and write fails with it.
inline constexpr ErrorKind kConnectionClosed{"connection closed"};

class Error {
 public:
  Error(std::string message, const ErrorKind* kind = nullptr);
  Error(const char* message) : Error(std::string(message)) {}

  // The message is prefix + cause's message; the cause stays reachable.
  static Error wrap(std::string_view prefix, const Error& cause);
  static Error wrap(std::string_view prefix, const Error& cause, const ErrorKind& kind);

  const std::string& message() const { return impl_->message; }
  const ErrorKind* kind() const { return impl_->kind; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return impl_->cause.get(); }

  // True when this error or any error it wraps has the kind.
  bool is(const ErrorKind& kind) const;

 private:
  struct Impl {
    std::string message;
    const ErrorKind* kind = nullptr;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Impl> impl_;
};

// An error from errno or a system error code, with "not found" kinds mapped.
Error systemError(std::string_view what, int errnoValue);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
