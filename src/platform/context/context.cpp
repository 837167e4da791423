/*
 * Runs cancellation callbacks kept in a state that copies of a context share; registrations refer
 * to it weakly, so they never keep it alive.
 */
#include "platform/context/context.hpp"

#include <vector>

namespace quillery {

Context::Context() : state_(std::make_shared<ContextState>()) {}

Context Context::Background() { return Context(std::shared_ptr<ContextState>{}); }

void Context::cancel() const {
  if (!state_ || state_->cancelled) return;
  state_->cancelled = true;
  // Moved out before the first one runs, so that a callback may reset a registration, which erases
  // from the shared map, without invalidating this loop.
  auto callbacks = std::move(state_->callbacks);
  state_->callbacks.clear();
  for (auto& [id, fn] : callbacks) fn();
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration r;
  if (!state_ || state_->cancelled) return r;
  r.id_ = state_->nextId++;
  state_->callbacks.emplace(r.id_, std::move(fn));
  r.state_ = state_;
  return r;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void Context::Registration::reset() {
  if (auto s = state_.lock()) s->callbacks.erase(id_);
  state_.reset();
}

}  // namespace quillery
