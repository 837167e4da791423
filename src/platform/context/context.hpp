#pragma once
// Cancellation context passed first to every store and service operation.
//
// A context is a cheap shared handle. Cancelling it runs every registered
// callback once; an operation in progress registers one while it waits (for a
// connection, for the database) and unregisters when it is done. The service
// drives all contexts from its one I/O thread; callbacks run on the thread
// that calls cancel().

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace quillery {

struct ContextState {
  std::atomic<bool> cancelled{false};
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

class Context {
 public:
  // A fresh context that can be cancelled.
  Context();
  // A context that is never cancelled (background work with no caller).
  static Context Background();

  bool cancelled() const { return state_ && state_->cancelled.load(std::memory_order_relaxed); }
  // Idempotent; runs the registered callbacks the first time.
  void cancel() const;

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class Context;
    std::weak_ptr<ContextState> state_;
    uint64_t id_ = 0;
  };

  // Registers `fn` to run on cancellation. If already cancelled, `fn` is not
  // registered and not run: check cancelled() first.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

}  // namespace quillery
