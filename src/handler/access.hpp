#pragma once
// Access control: with API keys configured, every route but health needs a key, and a key reaches
// only the users of its scope. Without keys, none of this runs: no header is read and every
// answer is what it would be without this file.
//
// The route table asks the Gate who a request's key stands for (401 without a known key), then
// checks the row's Guard against the request (403 outside the key's scope), then runs the handler
// with the Caller. Records by id are the handler's business: it has the store's statement see only
// the caller's users, so another user's record reads as one that does not exist.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "access/key_ring.hpp"
#include "model/user_scope.hpp"
#include "platform/http/message.hpp"

namespace quillery::handler {

// Whose data a route's request reaches. Each row of the route table carries one; a row that names
// none reaches every user's data at once, which only keys of scope `*` may do.
struct Guard {
  enum class Kind {
    Open,        // no key needed (health)
    QueryUser,   // the user of ?user_id=; none: the handler's own 400
    BodyUser,    // the user of the body's "user_id", or `fallbackUser` when it names none; no
                 // such user, or a body that does not decode: the handler's own 400
    PathUser,    // the id in the path is the user
    OwnRecords,  // records by id: the handler limits its statement to Caller::owners()
    QueryUserOrEveryone,  // the user of ?user_id=; without one every user's data
    Everyone,             // every user's data at once
    InHandler,            // the handler checks, with the Caller it is given
  };
  Kind kind = Kind::Everyone;
  std::string_view fallbackUser = {};
};
inline constexpr Guard kOpen{Guard::Kind::Open};
inline constexpr Guard kQueryUser{Guard::Kind::QueryUser};
inline constexpr Guard kBodyUser{Guard::Kind::BodyUser};
constexpr Guard BodyUserOr(std::string_view fallback) {
  return {Guard::Kind::BodyUser, fallback};
}
inline constexpr Guard kPathUser{Guard::Kind::PathUser};
inline constexpr Guard kOwnRecords{Guard::Kind::OwnRecords};
inline constexpr Guard kQueryUserOrEveryone{Guard::Kind::QueryUserOrEveryone};
inline constexpr Guard kEveryone{Guard::Kind::Everyone};
inline constexpr Guard kInHandler{Guard::Kind::InHandler};

// Why a request was refused.
enum class Refusal {
  NoKey,       // 401: no Authorization field, or not a bearer token
  UnknownKey,  // 401: a token that is no key of the file
  OutOfScope,  // 403: a user, or every user, the key does not reach
};

class Gate;

// Who is asking, as a handler sees it. The default one (keys off) may touch every user's data.
class Caller {
 public:
  Caller() = default;

  // The users whose records a by-id statement may reach; null for every user.
  const model::UserScope* owners() const;
  bool mayTouch(std::string_view userID) const;
  bool mayTouchEveryone() const;
  // Nothing when the caller may touch `userID`'s data, else the 403 answer (the refusal noted).
  std::optional<http::Response> refuseUnlessMayTouch(std::string_view userID) const;
  // Nothing when the caller may touch every user's data at once, else the 403 answer.
  std::optional<http::Response> refuseUnlessEveryone() const;
  // The key's label, "" with keys off.
  std::string_view label() const;

 private:
  friend class Gate;
  const Gate* gate_ = nullptr;
  std::shared_ptr<const access::ApiKey> key_;  // keeps its key set alive through a reload
  const http::Request* req_ = nullptr;
  std::string_view route_;
};

// Lets a request's refusal into the log at most once per client address and second, so that a
// client trying keys cannot flood the log.
class RefusalLogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // True when a line about `source` may be written at `now`.
  bool admit(std::string_view source, Clock::time_point now);

 private:
  // The sources logged within the current second; more than this many are not logged at all.
  static constexpr size_t kMaxSourcesPerSecond = 256;
  Clock::rep second_ = -1;
  std::unordered_set<std::string> logged_;
};

class Gate {
 public:
  explicit Gate(std::shared_ptr<const access::KeyRing> keys) : keys_(std::move(keys)) {}

  // The caller the request's key stands for, or the 401 answer. `route` labels the route.
  std::expected<Caller, http::Response> identify(const http::Request& req,
                                                 std::string_view route) const;
  // Nothing when the row's guard lets the caller through, else the 403 answer. `id` is the
  // decoded rest of a by-id path.
  std::optional<http::Response> check(Guard guard, const http::Request& req, std::string_view id,
                                      const Caller& caller) const;

  // Every refusal passes here once, before its answer is sent: the log line (label and client
  // address, never the key) and, where the service counts refusals by reason, the count.
  void refused(Refusal why, const http::Request& req, std::string_view route,
               std::string_view label) const;

 private:
  std::shared_ptr<const access::KeyRing> keys_;
  mutable RefusalLogThrottle throttle_;
};

}  // namespace quillery::handler
