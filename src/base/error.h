// Errors as values: base::Error carries a message, an optional kind and the
// error it wraps; base::Result<T> is a value or an Error. Immutable once made,
// so safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace pellora::base {

// What kind of failure an error is, for the checks that ask "is this a
// not-found error?" rather than reading its text. A wrapping error has the
// kind of the first error in its chain that has one.
enum class ErrorKind {
  kNone,
  kNotFound,     // no such file, session, route ...
  kExists,       // already there
  kPermission,   // not allowed
  kInvalid,      // bad input
  kTimeout,      // a time limit passed
  kCanceled,     // the context was cancelled
  kDeadline,     // the context's deadline passed
  kClosed,       // the channel, connection or server is closed
  kUnavailable,  // the peer is not there or refused
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone, int errnum = 0)
      : message_(std::move(message)), kind_(kind), errno_(errnum) {}

  // An error whose text is `message` and which wraps `cause`: Is() and
  // Errno() look through to it. `message` usually already ends with the
  // cause's text, as Errorf("reading %s: %w", ...) makes it.
  static Error Wrapping(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& Message() const { return message_; }
  // Kind of this error or, when it has none, of the error it wraps.
  ErrorKind Kind() const;
  bool Is(ErrorKind kind) const { return Kind() == kind; }
  // The operating-system error number in the chain, 0 when none.
  int Errno() const;
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
// The result of an operation that yields no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kNone) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// Go's lower-case text of an errno value: "no such file or directory".
std::string ErrnoText(int errnum);
// The kind that an errno value maps to (ENOENT is kNotFound, ...).
ErrorKind ErrnoKind(int errnum);
// An error from an errno value, with its text and kind.
Error ErrnoError(int errnum);
// Go's *os.PathError: "open /x/state.json: no such file or directory".
Error PathError(const std::string& op, const std::string& path, int errnum);

}  // namespace pellora::base
