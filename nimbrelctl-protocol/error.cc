/*
 * Builds chains of errors and reads them back. An errno becomes a message and a kind, and each
 * context call makes a new outer error that takes over the inner one's kind and holds it through a
 * shared pointer to const. A chain is thus a linked list from the outermost step to the root, and
 * the query and text functions walk it until the cause is null.
 */
#include "nimbrelctl-protocol/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace nimbrel {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

// An errno without a case here, 0 included, becomes Io.
ErrorKind kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case ECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return ErrorKind::Unreachable;
    case EINTR:
      return ErrorKind::Interrupted;
    default:
      return ErrorKind::Io;
  }
}

Error Error::from_errno(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  Error e(fmt::format("{} (os error {})", text, errnum), kind_from_errno(errnum));
  // The code stays on this link alone: context copies the kind outward but not the code, so a
  // wrapped error reports 0 and the errno is found through root_cause.
  e.os_code_ = errnum;
  return e;
}

Error Error::from_errno(int errnum, std::string context) {
  return from_errno(errnum).context(std::move(context));
}

Error Error::context(std::string message) const& {
  Error outer(std::move(message), kind_);
  // The copy shares its own cause pointer, so deeper links are not duplicated.
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::context(std::string message) && {
  Error outer(std::move(message), kind_);
  // The kind was copied into the outer error above, before this object is moved from.
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

const Error& Error::root_cause() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  // Without a cause this is the error itself; the reference lives no longer than the chain that
  // owns it.
  return *e;
}

bool Error::has_kind(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == kind) return true;
  return false;
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (const Error* e = this; e; e = e->cause_.get()) out.push_back(e->message_);
  return out;
}

std::string Error::joined(std::string_view separator) const {
  std::string out;
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e != this) out += separator;
    out += e->message_;
  }
  return out;
}

std::string Error::render() const {
  std::string out = fmt::format("error: {}\n", message_);
  for (const Error* e = cause_.get(); e; e = e->cause_.get())
    out += fmt::format("  caused by: {}\n", e->message_);
  return out;
}

}  // namespace nimbrel
