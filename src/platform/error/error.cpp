#include "platform/error/error.hpp"

namespace quillery {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + cause.message().size());
  text.append(prefix);
  text.append(cause.message());
  Error e(std::move(text));
  e.node_ = std::make_shared<const Node>(
      Node{e.node_->message, std::make_shared<const Error>(std::move(cause))});
  return e;
}

bool Error::is(const Error& other) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->same(other)) return true;
  }
  return false;
}

}  // namespace quillery
