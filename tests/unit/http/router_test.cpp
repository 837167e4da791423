/*
 * Checks the HTTP router in three ways: cleanPath alone, the route table that the API handler
 * registers, and small routers built inside a test. A match takes a method and a raw target and
 * gives back a kind, a route number, a redirect location and a decoded path, and the big table
 * compares all four. Route numbers follow the order of the add calls, so the numbers expected for
 * the service hold only while its registration order stays the same.
 */
#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include <string>

#include "handler/api.hpp"

namespace quillery::http {
namespace {

using Kind = Router::Match::Kind;

TEST(CleanPath, Table) {
  struct Case {
    std::string in, out;
  };
  // cleanPath works on the text as sent: empty and dot segments go, .. removes the segment before
  // it and stops at the root, and a missing leading slash is added. Below the root, the result
  // ends in a slash only if the input does, so /a/b/../ gives /a/ but /a/b/.. gives /a. Escapes
  // are not decoded, which is why %2e%2e is an ordinary segment here.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a//b///", "/a/b/"},
      {"/./", "/"},
      {"/a/./b/.", "/a/b"},
      {"/a/../../b", "/b"},
      {"/../../a", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/..", "/a"},
      {"/..", "/"},
      {"/...", "/..."},
      {"/.a/..b/", "/.a/..b/"},
      {"a/b", "/a/b"},
      {"/a%2F..//b", "/a%2F../b"},
      {"/%2e%2e/b", "/%2e%2e/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << "path: " << c.in;
}

// The service's own router, as the application registers it.
class RouterTest : public ::testing::Test {
 protected:
  // Must be declared before router: members are initialised in declaration order, and router is
  // bound to what this object returns.
  const handler::Api api{nullptr};
  const Router& router = api.router();
};

TEST_F(RouterTest, Table) {
  struct Case {
    std::string method, target;
    Kind kind;
    // Stays at -1 in rows that expect no route, so the comparison below also checks that match
    // reports -1 for them.
    int route = -1;
    std::string location;  // for Redirect
    std::string path;      // for Route
  };
  // The rows fix the order of the steps. A bad escape wins over cleaning, so /api/v1//memories/%g1
  // is a bad request and not a redirect. Cleaning redirects before a pattern is looked up, so
  // /nowhere//x redirects although nothing answers there. Decoding comes after cleaning, so %2e%2e
  // reaches the route as .. and is not resolved.
  const Case cases[] = {
      // Exact and subtree, exact winning.
      {"GET", "/api/v1/memories", Kind::Route, 0, "", "/api/v1/memories"},
      {"POST", "/api/v1/memories?user_id=u1&x=%zz", Kind::Route, 0, "", "/api/v1/memories"},
      {"GET", "/api/v1/memories/", Kind::Route, 1, "", "/api/v1/memories/"},
      {"GET", "/api/v1/memories/abc", Kind::Route, 1, "", "/api/v1/memories/abc"},
      {"GET", "/api/v1/memories/a/b", Kind::Route, 1, "", "/api/v1/memories/a/b"},
      {"GET", "/api/v1/memories/abc%20def", Kind::Route, 1, "", "/api/v1/memories/abc def"},
      {"GET", "/api/v1/memories/a%2Fb", Kind::Route, 1, "", "/api/v1/memories/a/b"},
      {"GET", "/api/v1/memories/a+b%2b", Kind::Route, 1, "", "/api/v1/memories/a+b+"},
      {"GET", "/api/v1/memories/query", Kind::Route, 2, "", "/api/v1/memories/query"},
      {"PUT", "/api/v1/memories/query/", Kind::Route, 1, "", "/api/v1/memories/query/"},
      {"GET", "/api/v1/memories/query/x", Kind::Route, 1, "", "/api/v1/memories/query/x"},
      {"GET", "/api/v1/memories/consolidate", Kind::Route, 3, "", "/api/v1/memories/consolidate"},
      {"GET", "/api/v1/memories/decay", Kind::Route, 4, "", "/api/v1/memories/decay"},
      {"GET", "/api/v1/memories/categories", Kind::Route, 5, "", "/api/v1/memories/categories"},
      {"GET", "/api/v1/thinking", Kind::Route, 6, "", "/api/v1/thinking"},
      {"GET", "/api/v1/thinking/t1", Kind::Route, 7, "", "/api/v1/thinking/t1"},
      {"GET", "/api/v1/thinking/stats", Kind::Route, 8, "", "/api/v1/thinking/stats"},
      {"HEAD", "/api/v1/health", Kind::Route, 9, "", "/api/v1/health"},
      // Segments compare decoded, each on its own.
      {"GET", "/api/v1/memories/%71uery", Kind::Route, 2, "", "/api/v1/memories/query"},
      {"GET", "/api/v1/memories%2Fquery", Kind::NotFound},
      {"GET", "/api%2Fv1/memories", Kind::NotFound},
      {"GET", "/api/v1/memories/%2e%2e/x", Kind::Route, 1, "", "/api/v1/memories/../x"},
      // No pattern.
      {"GET", "/api/v1/other", Kind::NotFound},
      {"GET", "/api/v1", Kind::NotFound},
      {"GET", "/api/v1/", Kind::NotFound},
      {"GET", "/", Kind::NotFound},
      {"GET", "/api/v1/healthz", Kind::NotFound},
      {"GET", "/API/v1/health", Kind::NotFound},
      {"GET", "/api/v1/health/", Kind::NotFound},
      // Cleaning, whatever the method; the query as sent follows when it is not empty.
      {"GET", "/api/v1//memories?user_id=u1", Kind::Redirect, -1, "/api/v1/memories?user_id=u1"},
      {"GET", "/api/v1/x/../memories?user_id=u1", Kind::Redirect, -1,
       "/api/v1/memories?user_id=u1"},
      {"POST", "/api/v1/./memories", Kind::Redirect, -1, "/api/v1/memories"},
      {"DELETE", "//api/v1/memories/", Kind::Redirect, -1, "/api/v1/memories/"},
      {"GET", "/api/v1/memories/a//b/", Kind::Redirect, -1, "/api/v1/memories/a/b/"},
      {"GET", "/../../api/v1/health", Kind::Redirect, -1, "/api/v1/health"},
      {"GET", "/api/v1/health/..", Kind::Redirect, -1, "/api/v1"},
      {"GET", "/api/v1/health/.", Kind::Redirect, -1, "/api/v1/health"},
      {"GET", "/api/v1//health?", Kind::Redirect, -1, "/api/v1/health"},
      {"GET", "/api//v1/health?a=%20b&c", Kind::Redirect, -1, "/api/v1/health?a=%20b&c"},
      {"GET", "/nowhere//x", Kind::Redirect, -1, "/nowhere/x"},
      {"GET", "/a%2F..//b", Kind::Redirect, -1, "/a%2F../b"},
      // Absolute form: the host plays no part.
      {"GET", "http://example.com/api/v1/health?x=1", Kind::Route, 9, "", "/api/v1/health"},
      {"GET", "https://h:8080//api/v1/health", Kind::Redirect, -1, "/api/v1/health"},
      {"GET", "http://example.com", Kind::Redirect, -1, "/"},
      {"GET", "http://example.com?q=1", Kind::Redirect, -1, "/?q=1"},
      // CONNECT paths are taken as sent.
      {"CONNECT", "/api/v1/health", Kind::Route, 9, "", "/api/v1/health"},
      {"CONNECT", "/api/v1//health", Kind::NotFound},
      {"CONNECT", "example.com:443", Kind::NotFound},
      // The asterisk, whatever the method.
      {"OPTIONS", "*", Kind::Asterisk},
      {"GET", "*", Kind::Asterisk},
      // Malformed escapes in the path (checked before cleaning), and targets that are no path.
      {"GET", "/api/v1/memories/%zz", Kind::BadRequest},
      {"GET", "/api/v1/memories/%", Kind::BadRequest},
      {"GET", "/api/v1/memories/%4", Kind::BadRequest},
      {"GET", "/api/v1//memories/%g1", Kind::BadRequest},
      {"GET", "api/v1/health", Kind::BadRequest},
      {"GET", "", Kind::BadRequest},
  };
  for (const auto& c : cases) {
    // Names the row in the failures of the four checks below.
    SCOPED_TRACE(c.method + " " + c.target);
    Router::Match m = router.match(c.method, c.target);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.route, c.route);
    EXPECT_EQ(m.location, c.location);
    EXPECT_EQ(m.path, c.path);
  }
}

// add returns the index of the new pattern, counted from 0, which is the number that match later
// reports.
TEST(Router, NumbersRoutesInOrder) {
  Router r;
  EXPECT_EQ(r.add("/a"), 0);
  EXPECT_EQ(r.add("/a/"), 1);
  EXPECT_EQ(r.add("/b"), 2);
}

TEST(Router, LongestSubtreeWinsAndExactBeatsSubtree) {
  Router r;
  const int root = r.add("/");
  const int a = r.add("/a/");
  const int ab = r.add("/a/b/");
  const int abExact = r.add("/a/b");
  // The four patterns above have the indexes 0 to 3, and the repeated /a/b still takes 4, so a
  // repeat shifts the numbers of routes added after it. The /a/b row below expects 3, the first
  // registration.
  EXPECT_EQ(r.add("/a/b"), abExact + 1);  // a second registration never answers
  struct Case {
    const char* target;
    int route;
  };
  // /a goes to the root pattern because /a/ covers only paths that begin with /a/, slash included,
  // and no redirect to /a/ is made. /a/b/ goes to the subtree since the exact pattern has no
  // trailing slash.
  const Case cases[] = {
      {"/a/b/c/d", ab}, {"/a/b/", ab}, {"/a/b", abExact}, {"/a/x", a},
      {"/a/", a},       {"/a", root},  {"/z/y", root},    {"/", root},
  };
  for (const auto& c : cases) {
    Router::Match m = r.match("GET", c.target);
    EXPECT_EQ(m.kind, Kind::Route) << c.target;
    EXPECT_EQ(m.route, c.route) << c.target;
  }
}

}  // namespace
}  // namespace quillery::http
