/*
 * Turns a request's bearer token into a Caller and weighs the caller's scope against the route's
 * Guard, ending in a pass, a 401 or a 403. Gate::identify must run first, since Gate::check asks
 * the Caller it returned. That Caller holds plain pointers to the Gate and the request, so both
 * must outlive it. A default Caller has no key and passes each scope test. Refusals of either kind
 * go through Gate::refused, which counts them before the throttle may drop the log line.
 */
#include "handler/access.hpp"

#include "access/bearer.hpp"
#include "handler/answers.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"

namespace quillery::handler {

namespace {

constexpr std::string_view kNoKey = "缺少 API 密钥";
constexpr std::string_view kUnknownKey = "API 密钥无效";
constexpr std::string_view kOutOfScope = "该 API 密钥无权访问此用户的数据";
constexpr std::string_view kNotEveryone = "该 API 密钥无权访问所有用户的数据";

// HTTP wants a 401 to carry a WWW-Authenticate challenge, which reject() alone does not add.
http::Response unauthenticated(std::string_view message, std::string_view challenge) {
  http::Response r = reject(ErrorKind::Unauthenticated, message);
  r.headers.emplace_back("WWW-Authenticate", challenge);
  return r;
}

// The user named by the body's "user_id", read as the handler will read it; nullopt when the
// body does not decode (the handler answers that).
std::optional<std::string> bodyUser(const http::Request& req) {
  std::string user;
  const json::Field fields[] = {{"user_id", &user}};
  if (!json::DecodeObject(req.body, fields)) return std::nullopt;
  return user;
}

}  // namespace

const model::UserScope* Caller::owners() const {
  // Null covers both no key and a key for everyone. The pointer leads into key_, so it must not be
  // used after the Caller and its copies are gone.
  return key_ && !key_->scope.everyone ? &key_->scope : nullptr;
}

bool Caller::mayTouch(std::string_view userID) const {
  return !key_ || key_->scope.Allows(userID);
}

bool Caller::mayTouchEveryone() const {
  return !key_ || key_->scope.everyone;
}

std::optional<http::Response> Caller::refuseUnlessMayTouch(std::string_view userID) const {
  if (mayTouch(userID)) return std::nullopt;
  // key_ is not null here, as mayTouch() says yes without one. identify(), which sets the key,
  // sets gate_ and req_ as well.
  gate_->refused(Refusal::OutOfScope, *req_, route_, key_->label);
  return reject(ErrorKind::Forbidden, kOutOfScope);
}

std::optional<http::Response> Caller::refuseUnlessEveryone() const {
  if (mayTouchEveryone()) return std::nullopt;
  gate_->refused(Refusal::OutOfScope, *req_, route_, key_->label);
  return reject(ErrorKind::Forbidden, kNotEveryone);
}

std::string_view Caller::label() const {
  return key_ ? std::string_view(key_->label) : std::string_view();
}

bool RefusalLogThrottle::admit(std::string_view source, Clock::time_point now) {
  const Clock::rep second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Refusals of one peer at 12.1 s and 12.9 s give one line; at 13.0 s the set is emptied and the
  // peer may be logged again.
  if (second != second_) {
    second_ = second;
    logged_.clear();
  }
  // Tested before inserting, so the set stops at 256 entries and a 257th source in the same second
  // gets no line.
  if (logged_.size() >= kMaxSourcesPerSecond) return false;
  return logged_.emplace(source).second;
}

std::expected<Caller, http::Response> Gate::identify(const http::Request& req,
                                                     std::string_view route) const {
  std::optional<std::string_view> token;
  if (req.authorization) token = access::BearerToken(*req.authorization);
  if (!token) {
    refused(Refusal::NoKey, req, route, {});
    return std::unexpected(unauthenticated(kNoKey, "Bearer"));
  }
  std::shared_ptr<const access::KeySet> keys = keys_->current();
  const access::ApiKey* key = keys->find(*token);
  if (key == nullptr) {
    refused(Refusal::UnknownKey, req, route, {});
    return std::unexpected(unauthenticated(kUnknownKey, R"(Bearer error="invalid_token")"));
  }
  Caller c;
  c.gate_ = this;
  // Shares ownership of the whole key set while pointing at one key in it; a bare pointer would
  // dangle once a reload dropped the set.
  c.key_ = std::shared_ptr<const access::ApiKey>(std::move(keys), key);
  c.req_ = &req;
  c.route_ = route;
  return c;
}

std::optional<http::Response> Gate::check(Guard guard, const http::Request& req,
                                          std::string_view id, const Caller& caller) const {
  using Kind = Guard::Kind;
  switch (guard.kind) {
    case Kind::Open:
    case Kind::OwnRecords:
    case Kind::InHandler:
      return std::nullopt;
    case Kind::QueryUser: {
      std::string user = queryText(req, "user_id");
      if (user.empty()) return std::nullopt;
      return caller.refuseUnlessMayTouch(user);
    }
    case Kind::BodyUser: {
      std::optional<std::string> user = bodyUser(req);
      if (!user) return std::nullopt;
      if (user->empty()) {
        // kBodyUser has no fallback, so the handler's 400 follows; with BodyUserOr("x") a body
        // without a user is checked as if it named x.
        if (guard.fallbackUser.empty()) return std::nullopt;
        *user = guard.fallbackUser;
      }
      return caller.refuseUnlessMayTouch(*user);
    }
    case Kind::PathUser:
      return caller.refuseUnlessMayTouch(id);
    case Kind::QueryUserOrEveryone: {
      std::string user = queryText(req, "user_id");
      if (user.empty()) return caller.refuseUnlessEveryone();
      return caller.refuseUnlessMayTouch(user);
    }
    case Kind::Everyone:
      return caller.refuseUnlessEveryone();
  }
  // Reached only by a kind outside the enumerators; the strictest test applies.
  return caller.refuseUnlessEveryone();
}

void Gate::refused(Refusal why, const http::Request& req, std::string_view route,
                   std::string_view label) const {
  // Before the throttle: it counts every one.
  if (auto* m = metrics::installed()) m->refusedByAccess();
  if (!throttle_.admit(req.peer, RefusalLogThrottle::Clock::now())) return;
  // Nothing of the request's own text goes into the line: the method is a token the parser
  // checked, the route is the table's label, the label comes from the key file.
  switch (why) {
    case Refusal::NoKey:
      QLOG("[access] 拒绝来自 {} 的请求 {} {}: {}", req.peer, req.method, route, kNoKey);
      break;
    case Refusal::UnknownKey:
      QLOG("[access] 拒绝来自 {} 的请求 {} {}: {}", req.peer, req.method, route, kUnknownKey);
      break;
    case Refusal::OutOfScope:
      QLOG("[access] 拒绝来自 {} 的请求 {} {}: 密钥 {} 无权访问所请求的用户", req.peer, req.method,
           route, label);
      break;
  }
}

}  // namespace quillery::handler
