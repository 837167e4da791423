#pragma once
// Errors as values: a message plus an optional cause that stays reachable.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillery {

class Error {
 public:
  explicit Error(std::string message);

  // "prefix" + cause's text, keeping the cause reachable.
  static Error Wrap(std::string_view prefix, Error cause);

  const std::string& message() const { return node_->message; }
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
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that return no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace quillery
