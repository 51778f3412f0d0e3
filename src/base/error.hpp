#pragma once
// Errors are values. An Error carries its text, an optional cause (for wrapped
// errors: the text is "prefix: cause text"), a kind a caller can test for
// anywhere along the cause chain, and for management-server answers the HTTP
// status.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace corvane {

enum class ErrorKind {
  Generic,
  NotFound,   // a file or directory does not exist
  Denied,     // this account may not open a file or directory
  Timeout,    // an overall time-out ran out
  Cancelled,  // the operation was cancelled on purpose
  Busy,       // a single-instance lock is held by another process
  Api,        // an answer of the management server with status >= 400
  Conflict,   // a name or key that must be unique is taken already
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic)
      : text_(std::move(text)), kind_(kind) {}

  // "prefix: <cause text>", keeping the cause attached.
  static Error Wrap(std::string_view prefix, Error cause);
  // A text made by the caller that already holds the cause's text where it
  // belongs; the cause stays attached for Is()/ApiStatus().
  static Error WithCause(std::string text, Error cause);
  // The management server's error: "api <status>: <message>".
  static Error Api(int status, std::string message);

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has the kind.
  bool Is(ErrorKind kind) const;
  // The status of the nearest API error in the chain, or 0.
  int ApiStatus() const;
  // The message of that API error (the server's reason), or empty.
  const std::string& ApiMessage() const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Generic;
  int status_ = 0;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace corvane
