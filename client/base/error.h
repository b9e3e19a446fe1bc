// Errors are values. An Error carries the message to show and, when it was
// made by wrapping another error, that cause; the cause's text is already
// part of the message, the cause is kept so that callers can inspect it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose message is `prefix` followed by the cause's message, and
  // which keeps `cause` as its cause (the "%w" of a message format).
  static Error wrap(std::string prefix, Error cause) {
    Error e(std::move(prefix) + cause.message());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr when this error has none.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that kept it from being made.
template <class T>
using Result = std::expected<T, Error>;

// The outcome of an operation that yields nothing: empty on success.
using Status = std::optional<Error>;
