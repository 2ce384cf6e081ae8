#pragma once
// The one error value every layer returns. An Error is a message, an
// inspectable kind, and optionally the Error that caused it; each layer that
// passes an error up wraps it with a short present-participle context
// ("reading a peer frame length"), so the chain reads from the outermost step
// down to the operating system's own words. Exceptions never cross module
// boundaries: fallible functions return Result<T>.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// What went wrong, for code that must decide without parsing text (for
// example "was the other machine ever reached?").
enum class ErrorKind {
  Other,
  NotFound,          // ENOENT and friends: the only kind that means "absent"
  PermissionDenied,  // EACCES, EPERM
  AlreadyExists,
  InvalidInput,      // the caller's data was refused
  ConnectionRefused,
  TimedOut,
  Unreachable,       // no route, host or network down
  Interrupted,
  Io,                // any other operating-system failure
  NeverReached,      // every known address of a machine was tried, and none answered
  TurnedAway,        // the other end took the connection but closed, reset or stalled it before its handshake
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  // An operating-system error from an errno value, displayed the way the
  // rest of the chain expects: "No such file or directory (os error 2)".
  static Error from_errno(int errnum);
  // The same, wrapped in a context: "creating /x: No such file ...".
  static Error from_errno(int errnum, std::string context);

  // Wraps this error as the cause of a new one that says what was being done.
  Error context(std::string message) const&;
  Error context(std::string message) &&;

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int os_code() const { return os_code_; }  // errno, or 0
  const Error* cause() const { return cause_.get(); }
  const Error& root_cause() const;

  // True when this error or any cause has the kind.
  bool has_kind(ErrorKind kind) const;

  // Each message, outermost first.
  std::vector<std::string> chain() const;
  // The chain joined with `separator` ("a: b: c").
  std::string joined(std::string_view separator = ": ") const;
  // The form a failed command prints: "error: {}" and one
  // "  caused by: {}" line per further cause, each ending in a line feed.
  std::string render() const;

 private:
  std::string message_;
  ErrorKind kind_;
  int os_code_ = 0;
  std::shared_ptr<const Error> cause_;
};

ErrorKind kind_from_errno(int errnum);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// libstdc++ 12 has no monadic operations on std::expected; pass errors up with
//   if (!r) return fail(std::move(r.error()).context("reading x"));

}  // namespace nimbrel
