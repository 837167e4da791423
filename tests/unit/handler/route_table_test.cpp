// The route table: which row answers, the table's own 405 and missing-id 400, labels, the tables
// it refuses to build, and the API's own table (numbering and the methods each route takes).

#include "handler/route_table.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "handler/answers.hpp"
#include "handler/api.hpp"

namespace quillery::handler {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

struct Stub {
  Task readA(Request& req) { co_return Response{200, {}, "readA " + req.method}; }
  Task writeA(Request& req) { co_return Response{201, {}, "writeA " + req.method}; }
  Task item(Request&, std::string id) { co_return Response{200, {}, "item " + id}; }
  Task dropItem(Request&, std::string id) { co_return Response{200, {}, "drop " + id}; }
  Task postB(Request&) { co_return Response{200, {}, "postB"}; }
  Task any(Request& req) { co_return Response{200, {}, "any " + req.method}; }
  Task owned(Request&, std::string id, const Caller&) { co_return Response{200, {}, "own " + id}; }
};

// Routes the request as the server does and runs the row's answer to completion.
Response Serve(const RouteTable& table, const std::string& method, const std::string& target) {
  const http::Router::Match m = table.router().match(method, target);
  EXPECT_EQ(m.kind, http::Router::Match::Kind::Route) << method << " " << target;
  Request req;
  req.method = method;
  req.target = target;
  req.path = m.path;
  asio::io_context io;
  std::optional<Response> out;
  asio::co_spawn(io, table.dispatch(m.route, req), [&](std::exception_ptr e, Response r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return out.value_or(Response{0, {}, "no answer"});
}

const std::string kJson = "application/json";
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(RouteTable, PicksTheRowOrAnswersForTheTable) {
  Stub s;
  const RouteTable table({
      {"/a", kGet, s, &Stub::readA},
      {"/a", kPost | kPut, s, &Stub::writeA},
      {"/a/{id}", kGet, s, &Stub::item, "no id"},
      {"/a/{id}", kDelete, s, &Stub::dropItem, "no id"},
      {"/a/b", kPost, s, &Stub::postB},
      {"/any", kAnyMethod, s, &Stub::any},
  });
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
    std::string contentType = {};  // only the table's own answers have one
  };
  const std::string notAllowed = "{\"error\":\"method not allowed\"}\n";
  const Case cases[] = {
      {"GET", "/a", 200, "readA GET"},
      {"POST", "/a?x=1", 201, "writeA POST"},
      {"PUT", "/a", 201, "writeA PUT"},
      {"DELETE", "/a", 405, notAllowed, kJson},
      {"HEAD", "/a", 405, notAllowed, kJson},
      {"get", "/a", 405, notAllowed, kJson},
      // By id: the decoded rest of the path, slashes included.
      {"GET", "/a/x%2Fy/z%20", 200, "item x/y/z "},
      {"DELETE", "/a/1", 200, "drop 1"},
      {"PUT", "/a/1", 405, notAllowed, kJson},
      // Nothing after the slash: 400 before the method is looked at.
      {"GET", "/a/", 400, "{\"error\":\"no id\"}\n", kJson},
      {"PATCH", "/a/", 400, "{\"error\":\"no id\"}\n", kJson},
      // An exact pattern wins over the by-id one, whatever its methods.
      {"POST", "/a/b", 200, "postB"},
      {"GET", "/a/b", 405, notAllowed, kJson},
      {"GET", "/a/b/", 200, "item b/"},
      {"BREW", "/any", 200, "any BREW"},
      {"HEAD", "/any", 200, "any HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response r = Serve(table, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    const Headers want = c.contentType.empty() ? Headers{} : Headers{{"Content-Type", kJson}};
    EXPECT_EQ(r.headers, want);
  }

  // Patterns are numbered as they first appear, and labelled as the table writes them.
  const std::vector<std::string> labels = {"/a", "/a/{id}", "/a/b", "/any"};
  for (size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(table.label(static_cast<int>(i)), labels[i]);
  EXPECT_EQ(table.label(4), "");
  EXPECT_EQ(table.label(-1), "");
  EXPECT_EQ(table.router().match("GET", "/a/7").route, 1);

  // A route number the table never handed out.
  Request req;
  req.method = "GET";
  asio::io_context io;
  std::optional<Response> out;
  asio::co_spawn(io, table.dispatch(9, req), [&](std::exception_ptr, Response r) { out = r; });
  io.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 404u);
  EXPECT_EQ(out->body, "{\"error\":\"not found\"}\n");
}

TEST(RouteTable, RefusesTablesThatCannotBeMeant) {
  Stub s;
  struct Case {
    const char* why;
    std::vector<Route> rows;
  };
  const Case cases[] = {
      {"no leading slash", {{"a", kGet, s, &Stub::readA}}},
      {"a bare subtree", {{"/a/", kGet, s, &Stub::readA}}},
      {"a placeholder other than a trailing id", {{"/a/{x}", kGet, s, &Stub::readA}}},
      {"an id before the end", {{"/{id}/b", kGet, s, &Stub::readA}}},
      {"an id pattern without an id function", {{"/a/{id}", kGet, s, &Stub::readA}}},
      {"an id function on an exact pattern", {{"/a", kGet, s, &Stub::item, "no id"}}},
      {"no text for a missing id", {{"/a/{id}", kGet, s, &Stub::item, ""}}},
      {"two texts for one pattern",
       {{"/a/{id}", kGet, s, &Stub::item, "x"}, {"/a/{id}", kPut, s, &Stub::item, "y"}}},
      {"a method twice", {{"/a", kGet, s, &Stub::readA}, {"/a", kPost | kGet, s, &Stub::writeA}}},
      {"any method beside another row",
       {{"/a", kAnyMethod, s, &Stub::any}, {"/a", kPost, s, &Stub::writeA}}},
      {"an open row beside a guarded one",
       {{"/a", kGet, s, &Stub::readA, kOpen}, {"/a", kPost, s, &Stub::writeA, kBodyUser}}},
      {"records by id for a handler that never sees the caller",
       {{"/a/{id}", kGet, s, &Stub::item, "no id", kOwnRecords}}},
      {"a check left to a handler that never sees the caller",
       {{"/a", kGet, s, &Stub::readA, kInHandler}}},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(RouteTable{c.rows}, std::logic_error) << c.why;
  }
  EXPECT_NO_THROW(RouteTable({{"/a/{id}", kGet, s, &Stub::owned, "no id", kOwnRecords}}));
}

TEST(ErrorStatus, OnlyRequestFaultsAndAbsentRecordsLeave500) {
  const std::pair<ErrorKind, unsigned> cases[] = {
      {ErrorKind::InvalidInput, 400}, {ErrorKind::NotFound, 404}, {ErrorKind::NotAllowed, 405},
      {ErrorKind::Internal, 500},     {ErrorKind::NotReady, 500}, {ErrorKind::Cancelled, 500},
      {ErrorKind::Closed, 500},       {ErrorKind::Database, 500}, {ErrorKind::Unauthenticated, 401},
      {ErrorKind::Forbidden, 403},    {ErrorKind::Busy, 503},
  };
  for (const auto& [kind, status] : cases) {
    EXPECT_EQ(httpStatus(kind), status) << make_error_code(kind).message();
    EXPECT_NE(make_error_code(kind).message(), "unknown error");
  }
}

// The API's own table, routed without a store: only answers no handler gives are looked at. The
// numbers are the ones the router's own test expects for these patterns.
TEST(ApiRoutes, NumberingAndTheMethodsEachRouteTakes) {
  const Api api(nullptr);
  const std::vector<std::string> labels = {"/api/v1/memories",       "/api/v1/memories/{id}",
                                           "/api/v1/memories/query", "/api/v1/memories/consolidate",
                                           "/api/v1/memories/decay", "/api/v1/memories/categories",
                                           "/api/v1/thinking",       "/api/v1/thinking/{id}",
                                           "/api/v1/thinking/stats", "/api/v1/health"};
  for (size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(api.routes().label(static_cast<int>(i)), labels[i]);
  }

  struct Case {
    std::string target;
    std::vector<std::string> methods;  // those the route takes
  };
  const Case cases[] = {
      {"/api/v1/memories", {"GET", "POST"}}, {"/api/v1/memories/m1", {"GET", "PUT", "DELETE"}},
      {"/api/v1/memories/query", {"POST"}},  {"/api/v1/memories/consolidate", {"POST"}},
      {"/api/v1/memories/decay", {"POST"}},  {"/api/v1/memories/categories", {"GET"}},
      {"/api/v1/thinking", {"GET", "POST"}}, {"/api/v1/thinking/t1", {"GET"}},
      {"/api/v1/thinking/stats", {"GET"}},
  };
  const std::string notAllowed = "{\"error\":\"method not allowed\"}\n";
  for (const Case& c : cases) {
    for (std::string method :
         {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "CONNECT", "get"}) {
      if (std::find(c.methods.begin(), c.methods.end(), method) != c.methods.end()) continue;
      SCOPED_TRACE(method + " " + c.target);
      const Response r = Serve(api.routes(), method, c.target);
      EXPECT_EQ(r.status, 405u);
      EXPECT_EQ(r.body, notAllowed);
    }
  }
  for (std::string method : {"GET", "PUT", "POST", "OPTIONS"}) {
    EXPECT_EQ(Serve(api.routes(), method, "/api/v1/memories/").body,
              "{\"error\":\"缺少记忆 ID\"}\n");
    EXPECT_EQ(Serve(api.routes(), method, "/api/v1/thinking/").body,
              "{\"error\":\"缺少思考日志 ID\"}\n");
  }
}

}  // namespace
}  // namespace quillery::handler
