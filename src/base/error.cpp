/*
 * Builds errors and searches their cause chains. Wrap goes through WithCause, which attaches the
 * cause; Is, ApiStatus and ApiMessage walk from the outermost error inwards and stop at the first
 * match.
 */
#include "base/error.hpp"

namespace corvane {

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text_;
  // The cause's text has to be copied before this move.
  return WithCause(std::move(text), std::move(cause));
}

Error Error::WithCause(std::string text, Error cause) {
  Error e(std::move(text), ErrorKind::Generic);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Api(int status, std::string message) {
  Error e("api " + std::to_string(status) + ": " + message, ErrorKind::Api);
  e.status_ = status;
  e.message_ = std::move(message);
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

int Error::ApiStatus() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == ErrorKind::Api) return e->status_;
  }
  return 0;
}

const std::string& Error::ApiMessage() const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string empty;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == ErrorKind::Api) return e->message_;
  }
  return empty;
}

}  // namespace corvane
