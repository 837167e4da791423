// The access check of the route table, without a database: which requests a key lets through to
// which rows (and with which owners for records by id), the 401 and 403 answers, what comes
// before the table's own 405 and 400, a table without a gate, and the log's throttle.

#include "handler/access.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "access/digest.hpp"
#include "handler/route_table.hpp"

namespace quillery::handler {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

std::string describe(const model::UserScope* owners) {
  if (owners == nullptr) return "everyone";
  std::string out;
  for (const std::string& u : owners->users) out += u + ",";
  for (const std::string& p : owners->prefixes) out += p + "*,";
  return out;
}

struct Stub {
  Task plain(Request&) { co_return Response{200, {}, "ran"}; }
  Task record(Request&, std::string id, const Caller& c) {
    co_return Response{200, {}, id + " for " + describe(c.owners())};
  }
  Task pathUser(Request&, std::string id) { co_return Response{200, {}, "user " + id}; }
};

// A keys file of its own, removed with the object.
class TempKeyFile {
 public:
  explicit TempKeyFile(const std::string& text) {
    char name[] = "/tmp/quillery-keys-XXXXXX";
    int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    path_ = name;
  }
  ~TempKeyFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string keyLine(std::string_view label, std::string_view key, std::string_view scope) {
  return std::string(label) + " " + access::ToHex(access::Sha256(key)) + " " + std::string(scope) +
         "\n";
}

Response Serve(const RouteTable& table, Request req) {
  const http::Router::Match m = table.router().match(req.method, req.target);
  EXPECT_EQ(m.kind, http::Router::Match::Kind::Route) << req.method << " " << req.target;
  req.path = m.path;
  if (size_t q = req.target.find('?'); q != std::string::npos)
    req.rawQuery = req.target.substr(q + 1);
  asio::io_context io;
  std::optional<Response> out;
  asio::co_spawn(io, table.dispatch(m.route, req), [&](std::exception_ptr e, Response r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return out.value_or(Response{0, {}, "no answer"});
}

class GateTest : public ::testing::Test {
 protected:
  GateTest()
      : file_(keyLine("all", "k-star", "*") + keyLine("alice-app", "k-alice", "alice") +
              keyLine("acme-app", "k-acme", "acme:*")),
        ring_(access::KeyRing::Open(file_.path()).value()),
        gate_(ring_),
        table_(
            {
                {"/open", kAnyMethod, stub_, &Stub::plain, kOpen},
                {"/q", kGet, stub_, &Stub::plain, kQueryUser},
                {"/b", kPost, stub_, &Stub::plain, kBodyUser},
                {"/t", kPost, stub_, &Stub::plain, BodyUserOr("admin")},
                {"/p/{id}", kGet, stub_, &Stub::pathUser, "no user", kPathUser},
                {"/r/{id}", kGet | kPut, stub_, &Stub::record, "no id", kOwnRecords},
                {"/l", kGet, stub_, &Stub::plain, kQueryUserOrEveryone},
                {"/all", kGet, stub_, &Stub::plain, kEveryone},
                {"/unsaid", kGet, stub_, &Stub::plain},
            },
            &gate_) {}

  Response call(std::string method, std::string target, std::optional<std::string> auth,
                std::string body = "") {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    req.authorization = std::move(auth);
    req.peer = "192.0.2.1";
    return Serve(table_, std::move(req));
  }

  TempKeyFile file_;
  std::shared_ptr<access::KeyRing> ring_;
  Gate gate_;
  Stub stub_;
  RouteTable table_;
};

const std::string kNoKey = "{\"error\":\"缺少 API 密钥\"}\n";
const std::string kBadKey = "{\"error\":\"API 密钥无效\"}\n";
const std::string kNotThisUser = "{\"error\":\"该 API 密钥无权访问此用户的数据\"}\n";
const std::string kNotEveryone = "{\"error\":\"该 API 密钥无权访问所有用户的数据\"}\n";

TEST_F(GateTest, EachKeyReachesItsUsersOnEveryKindOfRow) {
  const std::optional<std::string> none;
  const std::string star = "Bearer k-star", alice = "Bearer k-alice", acme = "Bearer k-acme";
  struct Case {
    std::string method, target;
    std::optional<std::string> auth;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      // Open rows ask for nothing and look at nothing.
      {"GET", "/open", none, "", 200, "ran"},
      {"DELETE", "/open", "Bearer wrong", "", 200, "ran"},
      // No key, no bearer token, an unknown key: 401 on every guarded row, before its 405 or 400.
      {"GET", "/q?user_id=alice", none, "", 401, kNoKey},
      {"GET", "/q?user_id=alice", "Basic azpr", "", 401, kNoKey},
      {"GET", "/q?user_id=alice", "Bearer k-alice, Bearer k-star", "", 401, kNoKey},
      {"GET", "/q?user_id=alice", "Bearer k-alicf", "", 401, kBadKey},
      {"GET", "/q?user_id=alice", "Bearer " + access::ToHex(access::Sha256("k-alice")), "", 401,
       kBadKey},
      {"PUT", "/q", none, "", 401, kNoKey},
      {"GET", "/r/", "Bearer nope", "", 401, kBadKey},
      {"PUT", "/q", star, "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/r/", alice, "", 400, "{\"error\":\"no id\"}\n"},
      // The user of the query.
      {"GET", "/q?user_id=alice", alice, "", 200, "ran"},
      {"GET", "/q?user_id=alice", "bearer   k-alice", "", 200, "ran"},
      {"GET", "/q?user_id=bob", alice, "", 403, kNotThisUser},
      {"GET", "/q?user_id=bob", star, "", 200, "ran"},
      {"GET", "/q?user_id=acme:x", acme, "", 200, "ran"},
      {"GET", "/q?user_id=acme%3Ax", acme, "", 200, "ran"},
      {"GET", "/q?user_id=acme", acme, "", 403, kNotThisUser},
      {"GET", "/q?user_id=ACME:x", acme, "", 403, kNotThisUser},
      {"GET", "/q?user_id=alice&user_id=bob", alice, "", 200,
       "ran"},  // the first, as handlers read
      {"GET", "/q?user_id=bob&user_id=alice", alice, "", 403, kNotThisUser},
      {"GET", "/q", alice, "", 200, "ran"},  // no user: the handler's own 400
      // The user of the body, read as the handler reads it.
      {"POST", "/b", alice, R"({"user_id":"alice","content":"x"})", 200, "ran"},
      {"POST", "/b", alice, R"({"user_id":"bob"})", 403, kNotThisUser},
      {"POST", "/b", alice, R"({"USER_ID":"bob"})", 403, kNotThisUser},
      {"POST", "/b", alice, R"({"user_id":"alice","user_id":"bob"})", 403, kNotThisUser},
      {"POST", "/b", alice, R"({"user_id":"bob","importance":"high"})", 403, kNotThisUser},
      {"POST", "/b", alice, R"({"user_id":"alice"} trailing)", 200, "ran"},
      {"POST", "/b", alice, R"({"user_id":)", 200, "ran"},  // the handler's 400
      {"POST", "/b", alice, "{}", 200, "ran"},
      {"POST", "/b", star, R"({"user_id":"anyone"})", 200, "ran"},
      {"POST", "/t", alice, "{}", 403, kNotThisUser},  // the fallback user
      {"POST", "/t", alice, R"({"user_id":""})", 403, kNotThisUser},
      {"POST", "/t", alice, R"({"user_id":"alice"})", 200, "ran"},
      {"POST", "/t", star, "{}", 200, "ran"},
      // The user of the path.
      {"GET", "/p/alice", alice, "", 200, "user alice"},
      {"GET", "/p/acme:z%2Fq", acme, "", 200, "user acme:z/q"},
      {"GET", "/p/bob", alice, "", 403, kNotThisUser},
      // Records by id: the handler gets the owners to give its statement.
      {"GET", "/r/m1", alice, "", 200, "m1 for alice,"},
      {"PUT", "/r/m1", acme, "", 200, "m1 for acme:*,"},
      {"GET", "/r/m1", star, "", 200, "m1 for everyone"},
      // A user, or every user for `*` keys only.
      {"GET", "/l?user_id=alice", alice, "", 200, "ran"},
      {"GET", "/l?user_id=bob", alice, "", 403, kNotThisUser},
      {"GET", "/l", alice, "", 403, kNotEveryone},
      {"GET", "/l?user_id=", acme, "", 403, kNotEveryone},
      {"GET", "/l", star, "", 200, "ran"},
      {"GET", "/all", acme, "", 403, kNotEveryone},
      {"GET", "/all?user_id=acme:x", acme, "", 403, kNotEveryone},
      {"GET", "/all", star, "", 200, "ran"},
      // A row that names no guard reaches every user.
      {"GET", "/unsaid", alice, "", 403, kNotEveryone},
      {"GET", "/unsaid", star, "", 200, "ran"},
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.auth.value_or("(no Authorization)") + " " +
                 c.body);
    const Response r = call(c.method, c.target, c.auth, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    Headers want;
    if (c.status >= 400) want.emplace_back("Content-Type", "application/json");
    if (c.answer == kNoKey) want.emplace_back("WWW-Authenticate", "Bearer");
    if (c.answer == kBadKey)
      want.emplace_back("WWW-Authenticate", R"(Bearer error="invalid_token")");
    EXPECT_EQ(r.headers, want);
  }
}

TEST_F(GateTest, AReloadTakesEffectForTheNextRequest) {
  EXPECT_EQ(call("GET", "/q?user_id=bob", "Bearer k-bob").status, 401u);
  {
    std::FILE* f = std::fopen(file_.path().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(keyLine("bob-app", "k-bob", "bob").c_str(), f);
    std::fclose(f);
  }
  ASSERT_TRUE(ring_->reload());
  EXPECT_EQ(call("GET", "/q?user_id=bob", "Bearer k-bob").status, 200u);
  EXPECT_EQ(call("GET", "/q?user_id=alice", "Bearer k-alice").status, 401u);
  // A broken file keeps the keys in force.
  {
    std::FILE* f = std::fopen(file_.path().c_str(), "w");
    std::fputs("bob-app not-a-hash bob\n", f);
    std::fclose(f);
  }
  auto broken = ring_->reload();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            file_.path() +
                ": 第 1 行: 第二列应为密钥的 SHA-256（64 位十六进制数），而不是密钥本身或其他内容");
  EXPECT_EQ(call("GET", "/q?user_id=bob", "Bearer k-bob").status, 200u);
}

TEST(RouteTableWithoutGate, RunsEveryRowWhateverTheRequestCarries) {
  Stub s;
  const RouteTable table({
      {"/all", kGet, s, &Stub::plain, kEveryone},
      {"/r/{id}", kGet, s, &Stub::record, "no id", kOwnRecords},
  });
  for (std::optional<std::string> auth :
       {std::optional<std::string>(), std::optional<std::string>("Bearer nonsense")}) {
    Request req;
    req.method = "GET";
    req.target = "/all";
    req.authorization = auth;
    EXPECT_EQ(Serve(table, req).body, "ran");
    req.target = "/r/7";
    EXPECT_EQ(Serve(table, req).body, "7 for everyone");
  }
}

TEST(RefusalLogThrottle, OneLinePerSourceAndSecond) {
  RefusalLogThrottle t;
  using namespace std::chrono_literals;
  const auto t0 = RefusalLogThrottle::Clock::time_point(1000s);
  struct Step {
    std::string source;
    std::chrono::milliseconds at;
    bool admitted;
  };
  const Step steps[] = {
      {"a", 0ms, true},    {"a", 10ms, false},  {"b", 20ms, true},    {"a", 999ms, false},
      {"a", 1000ms, true}, {"b", 1500ms, true}, {"b", 1999ms, false}, {"a", 5000ms, true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(t.admit(s.source, t0 + s.at), s.admitted) << s.source << " at " << s.at.count();
  }
  // Many sources within one second: a bounded number of lines.
  int admitted = 0;
  for (int i = 0; i < 10000; ++i) admitted += t.admit(std::to_string(i), t0 + 9s) ? 1 : 0;
  EXPECT_GT(admitted, 0);
  EXPECT_LT(admitted, 10000);
}

}  // namespace
}  // namespace quillery::handler
