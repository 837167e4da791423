/*
 * Builds immutable error nodes linked from wrapper to cause, and walks those links to answer
 * questions about the chain. Copies of an error share one node, so copying is cheap and comparing
 * node pointers gives identity. The category lets the same kinds travel as std::error_code values.
 */
#include "platform/error/error.hpp"

#include <iterator>

namespace quillery {

namespace {

// Indexed by ErrorKind; 0 is "no error" and never a kind.
constexpr const char* kKindNames[] = {
    "no error",       "internal error",  "not ready", "cancelled",
    "closed",         "invalid input",   "not found", "method not allowed",
    "database error", "unauthenticated", "forbidden", "busy",
};
// Busy is the last kind, so one inserted before it without a name in the table fails to compile.
static_assert(std::size(kKindNames) == static_cast<size_t>(ErrorKind::Busy) + 1);

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quillery"; }
  std::string message(int value) const override {
    if (value < 1 || static_cast<size_t>(value) >= std::size(kKindNames)) return "unknown error";
    return kKindNames[value];
  }
};

}  // namespace

const std::error_category& errorCategory() {
  static const Category category;
  return category;
}

std::error_code make_error_code(ErrorKind kind) {
  return {static_cast<int>(kind), errorCategory()};
}

Error::Error(std::string message) : Error(ErrorKind::Internal, std::move(message)) {}

Error::Error(ErrorKind kind, std::string message, std::string sqlstate)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), nullptr, kind, std::move(sqlstate)})) {}

Error Error::Wrap(std::string_view prefix, Error cause) {
  // Read before the call: the order in which arguments are evaluated is unspecified, so the move
  // could otherwise empty `cause` before its kind is read.
  const ErrorKind kind = cause.kind();
  return Wrap(kind, prefix, std::move(cause));
}

Error Error::Wrap(ErrorKind kind, std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + cause.message().size());
  text.append(prefix);
  text.append(cause.message());
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::make_shared<const Error>(std::move(cause)), kind, {}}));
}

std::string_view Error::sqlstate() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // The outermost code wins. The view points into that node, so it is valid only while some
    // error still holds it.
    if (!e->node_->sqlstate.empty()) return e->node_->sqlstate;
  }
  return {};
}

bool Error::is(const Error& other) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->same(other)) return true;
  }
  return false;
}

}  // namespace quillery
