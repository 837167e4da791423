#pragma once
// Errors as values: a message, a kind, and an optional cause that stays reachable.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quillery {

// What a caller needs to tell failures apart without reading their text: a fault of the request,
// an absent record, or a failure of the service or what it depends on. The values are
// std::error_code values of errorCategory(); 0 stays "no error". error.cpp names them in this
// order.
enum class ErrorKind {
  Internal = 1,  // a fault of this program, or a state it did not expect
  NotReady,      // the database has not been reached (yet); the service retries on its own
  Cancelled,     // the caller's context was cancelled: client gone, or shutting down
  Closed,        // the resource was closed under the operation
  InvalidInput,  // the request is malformed or lacks what it must carry
  NotFound,      // the addressed record does not exist
  NotAllowed,    // the route does not answer the request's method
  Database,      // the database or its client library failed; see Error::sqlstate()
  // Access control is on and the request carries no key, or an unknown one.
  Unauthenticated,
  // The request's key does not reach the users the request is about.
  Forbidden,
  // Every place for work of this kind is taken; the same request may succeed later.
  Busy,
};

const std::error_category& errorCategory();
std::error_code make_error_code(ErrorKind kind);

class Error {
 public:
  // An Internal error.
  explicit Error(std::string message);
  // `sqlstate`: the five-character code the database server sent, when it sent one.
  Error(ErrorKind kind, std::string message, std::string sqlstate = {});

  // "prefix" + cause's text, keeping the cause reachable. The result has the cause's kind, or
  // `kind` when one is given.
  static Error Wrap(std::string_view prefix, Error cause);
  static Error Wrap(ErrorKind kind, std::string_view prefix, Error cause);

  const std::string& message() const { return node_->message; }
  ErrorKind kind() const { return node_->kind; }
  std::error_code code() const { return make_error_code(kind()); }
  // The SQLSTATE of the database error in this error's cause chain, or "" when there is none.
  std::string_view sqlstate() const;
  // The wrapped error, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when both are copies of one error value (identity, not text).
  bool same(const Error& other) const { return node_ == other.node_; }
  // True when this error or any error in its cause chain is `other`.
  bool is(const Error& other) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    ErrorKind kind = ErrorKind::Internal;
    std::string sqlstate;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that return no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}

}  // namespace quillery

template <>
struct std::is_error_code_enum<quillery::ErrorKind> : std::true_type {};
