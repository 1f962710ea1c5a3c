/*
 * Builds error chains and searches them by kind. Each wrap makes a new outer error that holds a
 * copy of its cause.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

Error::Error(std::string message, const ErrorKind* kind)
    : impl_(std::make_shared<Impl>(Impl{std::move(message), kind, nullptr})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + cause.message());
  // The cast is sound because the Impl was created non-const, and e is still the only handle to
  // it.
  std::const_pointer_cast<Impl>(e.impl_)->cause = std::make_shared<const Error>(cause);
  return e;
}

Error Error::wrap(std::string_view prefix, const Error& cause, const ErrorKind& kind) {
  Error e = wrap(prefix, cause);
  std::const_pointer_cast<Impl>(e.impl_)->kind = &kind;
  return e;
}

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Kinds match by address, so an equal name is not enough.
    if (e->kind() == &kind) return true;
  }
  return false;
}

Error systemError(std::string_view what, int errnoValue) {
  std::string text = what.empty() ? std::string() : std::string(what) + ": ";
  text += std::strerror(errnoValue);
  // Other codes leave the kind null and keep only the text.
  const ErrorKind* kind = nullptr;
  if (errnoValue == ENOENT) kind = &kNotFound;
  if (errnoValue == ETIMEDOUT) kind = &kTimeout;
  if (errnoValue == ECANCELED) kind = &kCanceled;
  return Error(std::move(text), kind);
}

}  // namespace base
