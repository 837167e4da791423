// The router with the service's own route table. The first byte picks the method, the rest is
// the request target. Checks that cleaning is idempotent and yields a clean absolute path, that a
// redirect leads to a target that is neither redirected again nor refused, and that a routed
// path is the decoded target path under the route's pattern.

#include <array>
#include <string>

#include "fuzz_target.hpp"
#include "handler/api.hpp"
#include "platform/http/router.hpp"

namespace {

using quillery::http::Router;
using Kind = Router::Match::Kind;

// Routing only: no request is dispatched, so no store is needed.
const quillery::handler::Api& api() {
  static const quillery::handler::Api a(nullptr);
  return a;
}

bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  for (std::string_view bad : {"/./", "/../"}) {
    if (p.find(bad) != std::string_view::npos) return false;
  }
  for (std::string_view tail : {"/.", "/.."}) {
    if (p.size() >= tail.size() && p.substr(p.size() - tail.size()) == tail) return false;
  }
  return true;
}

}  // namespace

QUILLERY_FUZZ_TARGET(router) {
  static constexpr std::array<std::string_view, 6> kMethods = {"GET",    "POST",    "PUT",
                                                               "DELETE", "CONNECT", "OPTIONS"};
  if (input.empty()) return;
  const std::string_view method = kMethods[static_cast<unsigned char>(input[0]) % kMethods.size()];
  const std::string_view target = input.substr(1);

  const std::string cleaned = quillery::http::cleanPath(target);
  FUZZ_CHECK(IsClean(cleaned));
  FUZZ_CHECK(quillery::http::cleanPath(cleaned) == cleaned);
  FUZZ_CHECK(cleaned.size() <= target.size() + 1);
  if (!target.empty() && target.back() == '/') FUZZ_CHECK(cleaned.back() == '/');
  if (IsClean(target)) FUZZ_CHECK(cleaned == target);

  const Router& router = api().router();
  const quillery::handler::RouteTable& routes = api().routes();
  const Router::Match m = router.match(method, target);
  switch (m.kind) {
    case Kind::Redirect: {
      FUZZ_CHECK(method != "CONNECT");
      const std::string_view path = std::string_view(m.location).substr(0, m.location.find('?'));
      FUZZ_CHECK(IsClean(path));
      const Router::Match again = router.match(method, m.location);
      FUZZ_CHECK(again.kind == Kind::Route || again.kind == Kind::NotFound);
      break;
    }
    case Kind::Route: {
      FUZZ_CHECK(!routes.label(m.route).empty());
      FUZZ_CHECK(m.path.starts_with("/api/v1/"));
      if (routes.label(m.route) == "/api/v1/health") FUZZ_CHECK(m.path == "/api/v1/health");
      // The same request again gives the same answer.
      const Router::Match again = router.match(method, target);
      FUZZ_CHECK(again.kind == Kind::Route && again.route == m.route && again.path == m.path);
      break;
    }
    case Kind::Asterisk:
      FUZZ_CHECK(target == "*");
      break;
    case Kind::NotFound:
    case Kind::BadRequest:
      break;
  }
}
