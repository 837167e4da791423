#pragma once
// A table of routes, one row per pattern and method(s) with the function that answers them, and
// the one place that answers for the table: 405 when no row of a matched pattern takes the
// request's method, 400 when a by-id pattern is reached with nothing after its slash. Which
// pattern a path reaches (and the 404, redirect and 400 of unroutable targets) is the generic
// router's business; the table registers its patterns there.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "handler/access.hpp"
#include "platform/http/message.hpp"
#include "platform/http/router.hpp"

namespace quillery::handler {

using Task = boost::asio::awaitable<http::Response>;

// A set of request methods. Methods are compared as sent, so "get" is none of them, and HEAD is
// not GET.
struct Methods {
  unsigned bits = 0;

  bool has(std::string_view method) const;
  friend constexpr Methods operator|(Methods a, Methods b) { return {a.bits | b.bits}; }
};
inline constexpr Methods kGet{1};
inline constexpr Methods kPost{2};
inline constexpr Methods kPut{4};
inline constexpr Methods kDelete{8};
// Every method, whatever its name.
inline constexpr Methods kAnyMethod{~0u};

// A row of the table. `guard` says whose data the row's requests reach, for the access check that
// runs before the handler when keys are configured (handler/access.hpp); a row that names none
// reaches every user's data at once. A handler may take the Caller as its last argument.
struct Route {
  // `exact` is a path answered on its own ("/api/v1/memories/query").
  template <class Handler>
  Route(std::string_view exact, Methods accepted, Handler& handler,
        Task (Handler::*fn)(http::Request&), Guard reach = kEveryone)
      : pattern(exact),
        methods(accepted),
        guard(reach),
        run([&handler, fn](http::Request& req, std::string, const Caller&) {
          return (handler.*fn)(req);
        }) {}
  template <class Handler>
  Route(std::string_view exact, Methods accepted, Handler& handler,
        Task (Handler::*fn)(http::Request&, const Caller&), Guard reach = kEveryone)
      : pattern(exact),
        methods(accepted),
        guard(reach),
        takesCaller(true),
        run([&handler, fn](http::Request& req, std::string, const Caller& caller) {
          return (handler.*fn)(req, caller);
        }) {}

  // `byID` ends in "/{id}" ("/api/v1/memories/{id}"): it takes every path below its slash, and
  // `fn` gets the decoded rest of the path, slashes included. That rest is never empty: the
  // request is answered 400 with the text `missing` instead.
  template <class Handler>
  Route(std::string_view byID, Methods accepted, Handler& handler,
        Task (Handler::*fn)(http::Request&, std::string id), std::string_view missing,
        Guard reach = kEveryone)
      : pattern(byID),
        methods(accepted),
        noID(missing),
        guard(reach),
        run([&handler, fn](http::Request& req, std::string id, const Caller&) {
          return (handler.*fn)(req, std::move(id));
        }) {}
  template <class Handler>
  Route(std::string_view byID, Methods accepted, Handler& handler,
        Task (Handler::*fn)(http::Request&, std::string id, const Caller&),
        std::string_view missing, Guard reach = kEveryone)
      : pattern(byID),
        methods(accepted),
        noID(missing),
        guard(reach),
        takesCaller(true),
        run([&handler, fn](http::Request& req, std::string id, const Caller& caller) {
          return (handler.*fn)(req, std::move(id), caller);
        }) {}

  std::string pattern;
  Methods methods;
  std::string noID;  // by-id patterns only
  Guard guard;
  bool takesCaller = false;
  std::function<Task(http::Request&, std::string id, const Caller&)> run;
};

class RouteTable {
 public:
  // Registers the rows' patterns on the table's router in the order they first appear. A table
  // that cannot be meant throws std::logic_error: a pattern that does not start with "/", ends in
  // "/" or holds "{" other than in a trailing "/{id}"; a by-id row without its 400 text, or two
  // texts for one pattern; an id function on an exact pattern or the other way round; two rows
  // of one pattern sharing a method; a pattern with open rows and guarded ones (a key is asked
  // for before the method is looked at); a row whose guard leaves the check to a handler that
  // never sees the caller. With a gate, requests are checked by it; without, nothing is.
  explicit RouteTable(std::vector<Route> rows, const Gate* gate = nullptr);
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  const http::Router& router() const { return router_; }
  // The table's pattern of a route number the router hands out ("/api/v1/memories/{id}"): the
  // label of a route, where the raw path would be one label per record.
  std::string_view label(int route) const;
  // Answers a request the router matched to `route`.
  Task dispatch(int route, http::Request& req) const;

 private:
  struct Pattern {
    std::string label;
    size_t idAt = 0;  // for a by-id pattern, where the id starts in the decoded path; else 0
    std::string noID;
    std::vector<const Route*> rows;
    bool open = false;  // no key asked for (every row kOpen)
  };

  std::vector<Route> rows_;
  const Gate* gate_ = nullptr;
  std::vector<Pattern> patterns_;  // indexed by the router's route numbers
  http::Router router_;
};

}  // namespace quillery::handler
