// Access control over the built binary: every route against a service without keys and against
// keys of scope `*`, one user and a user-id prefix, each asked for its own user, another user,
// without a key and with a wrong one; scoped keys on listings long enough to be sent while read;
// the keys file reloaded on SIGHUP on a live connection; the new-key command; start-up with a
// broken file; what the log says of refusals; LISTEN_ADDR.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "access/digest.hpp"
#include "e2e/e2e_support.hpp"

namespace quillery::e2e {
namespace {

using quillery::testing::FreePort;

// The keys of these tests; a key is any bearer token, and these are not secrets.
constexpr std::string_view kStarKey = "qk_e2e-star-key-0000000000000000000000000000";
constexpr std::string_view kAliceKey = "qk_e2e-alice-key-000000000000000000000000000";
constexpr std::string_view kAcmeKey = "qk_e2e-acme-key-0000000000000000000000000000";
// Not written to a keys file by these tests, so a service with keys must refuse it. It starts with
// "qk_" like the other three keys, which lets one search for that prefix in a log cover them all.
constexpr std::string_view kWrongKey = "qk_e2e-wrong-key-000000000000000000000000000";

// One line of a keys file: label, SHA-256 of the key in hex, scope. The file holds the hash and
// not the key. The line ends in a newline, so several can be joined into a file with +.
std::string KeyLine(std::string_view label, std::string_view key, std::string_view scope) {
  return std::string(label) + " " + access::ToHex(access::Sha256(key)) + " " + std::string(scope) +
         "\n";
}

// A file of its own, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& text = "") {
    // mkstemp writes the name it picked over the X's, so this must be a writable array, and path_
    // can be taken from it only after the call. The file exists from then on, which keeps the name
    // from being given out twice.
    char name[] = "/tmp/quillery-e2e-keys-XXXXXX";
    int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    write(text);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  // Replaces the whole content. The stream is a temporary, closed at the end of the statement, so
  // the text is in the file before a caller goes on to send SIGHUP.
  void write(const std::string& text) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sends one request over a connection of its own. `auth` is the whole header value, scheme
// included; without one, no Authorization header is sent at all, which is a different case from a
// wrong key.
HttpReply Call(int port, std::string_view method, std::string_view target, std::string_view body,
               const std::optional<std::string>& auth) {
  HttpClient c(port);
  std::vector<std::pair<std::string, std::string>> headers;
  if (auth) headers.emplace_back("Authorization", *auth);
  return c.request(method, target, body, headers);
}

// Returns an optional to fit Call's `auth` and to stand beside std::nullopt in a conditional
// expression.
std::optional<std::string> Bearer(std::string_view key) {
  return "Bearer " + std::string(key);
}

const std::string kNoKey = "缺少 API 密钥";
// Also the ending by which the log test tells the refusals of a wrong key from the others, so the
// log and the answer must share this text.
const std::string kBadKey = "API 密钥无效";
const std::string kNotThisUser = "该 API 密钥无权访问此用户的数据";
const std::string kNotEveryone = "该 API 密钥无权访问所有用户的数据";

// What a request must get back: an exact error or health answer, or a JSON document compared after
// Normalize.
struct Expected {
  // Several answers fill these fields by position, as in {401, doc, false, "Bearer"}, so their
  // order matters. The defaults describe a plain 200 compared exactly.
  int status = 200;
  std::string doc;             // the JSON document without its newline, or the health body
  bool normalized = false;     // ids and instants written as <id> and <time>
  std::string challenge = {};  // WWW-Authenticate of a 401
  bool health = false;
};

// The message goes through Quote to become a JSON string; the document is compared exactly, not
// normalized.
Expected ErrorAnswer(int status, const std::string& message) {
  return {status, R"({"error":)" + Quote(message) + "}"};
}

// The first form that applies decides: health, then a challenge, then a normalized document, then
// an exact one. An answer with a challenge is therefore compared exactly whatever `normalized`
// says.
void Check(const HttpReply& r, const Expected& e) {
  if (e.health) {
    ExpectAnswer(r, 200, {{"Content-Type", "application/json"}, {"Content-Length", "36"}},
                 kHealthOk);
  } else if (!e.challenge.empty()) {
    // `doc` is kept without its newline, but the body on the wire has one and Content-Length
    // counts it.
    const std::string body = e.doc + "\n";
    ExpectAnswer(r, e.status,
                 {{"Content-Type", "application/json"},
                  {"WWW-Authenticate", e.challenge},
                  {"Content-Length", std::to_string(body.size())}},
                 body);
  } else if (e.normalized) {
    ExpectNormalizedJson(r, e.status, e.doc);
  } else {
    ExpectJson(r, e.status, e.doc);
  }
}

// `stored` is false for the answer to a create, where the last access and update times keep the
// defaults of MemoryView. For a record read back, both are instants, which normalizing turns into
// <time>.
std::string MemoryRecord(const std::string& user, const std::string& content,
                         long long importance = 5, bool stored = true) {
  MemoryView m{.user = user, .content = content, .importance = importance};
  if (stored) m.lastAccess = m.updatedAt = "<time>";
  return MemoryJson(m);
}

// The user and content are pasted into the JSON as they are, so they must hold nothing that needs
// escaping. The tool calls and content_length are those of a log created without them:
// content_length stays 0 however long the content is.
std::string LogRecord(const std::string& user, const std::string& content) {
  return R"({"id":"<id>","user_id":")" + user + R"(","content":")" + content +
         R"(","tool_calls":"[]","tool_call_count":0,"content_length":0,"created_at":"<time>"})";
}

// What each user starts with: a memory to list, recall, read and replace, one to delete, and a
// thinking log.
struct Seeded {
  // Ids, as the service answered them. The memory to delete is a separate one, so that the other
  // is still there when the end of the matrix looks at its content and access count.
  std::string memory, doomed, log;
};

// Every route of the API, as one row of the matrix. `user` is the user the request is about
// (in its query or body), `seeded` that user's records.
struct Row {
  const char* name;
  // Decides what a key limited to some users gets. User: the request names the user. Record: it
  // names only an id, so a refusal must look like a missing record. Everyone: it covers all users'
  // logs. AdminLog: a log created without a user. Open: no key is looked at.
  enum class Reach { User, Record, Everyone, AdminLog, Open } reach;
  std::function<std::tuple<std::string, std::string, std::string>(const std::string& user,
                                                                  const Seeded&)>
      request;  // method, target, body
  // Gets the database's URL because some answers, such as the list of everyone's logs, depend on
  // all users seeded and are worked out from the tables.
  std::function<Expected(const std::string& user, const Seeded&, const std::string& dbUrl)> success;
};

// The order of the rows matters, since they all run against one database. The listings,
// categories, recall and read expect the seeded records, so they come before replace, delete and
// create; likewise the listings of thinking logs come before the rows that add logs.
const std::vector<Row>& Rows() {
  using R = Row::Reach;
  using T = std::tuple<std::string, std::string, std::string>;
  static const std::vector<Row> rows = {
      {"list", R::User,
       [](const std::string& u, const Seeded&) {
         // The category filter leaves out the memory to be deleted, which is seeded under
         // "doomed". The other one was created without a category and is listed under "knowledge",
         // hence a total of 1.
         return T{"GET", "/api/v1/memories?category=knowledge&user_id=" + u, ""};
       },
       [](const std::string& u, const Seeded&, const std::string&) {
         return Expected{200,
                         R"({"memories":[)" + MemoryRecord(u, "memory of " + u, 7) +
                             R"(],"total":1,"user_id":")" + u + R"("})",
                         true};
       }},
      {"categories", R::User,
       [](const std::string& u, const Seeded&) {
         return T{"GET", "/api/v1/memories/categories?user_id=" + u, ""};
       },
       [](const std::string& u, const Seeded&, const std::string&) {
         // Both seeded memories, one per category. This holds only until the delete and create
         // rows have run.
         return Expected{200,
                         R"({"categories":{"doomed":1,"knowledge":1},"user_id":")" + u + R"("})"};
       }},
      {"recall", R::User,
       [](const std::string& u, const Seeded&) {
         // The user has two memories, "memory of ..." and "obsolete"; with a limit of 1 the answer
         // must be the one that contains the query word.
         return T{"POST", "/api/v1/memories/query",
                  R"({"user_id":")" + u + R"(","query_text":"memory","limit":1})"};
       },
       [](const std::string& u, const Seeded&, const std::string&) {
         return Expected{200,
                         R"({"memories":[)" + MemoryRecord(u, "memory of " + u, 7) +
                             R"(],"query":"memory","total":1,"user_id":")" + u + R"("})",
                         true};
       }},
      {"read", R::Record,
       [](const std::string&, const Seeded& s) {
         return T{"GET", "/api/v1/memories/" + s.memory, ""};
       },
       [](const std::string& u, const Seeded&, const std::string&) {
         return Expected{200, R"({"memory":)" + MemoryRecord(u, "memory of " + u, 7) + "}", true};
       }},
      {"replace", R::Record,
       [](const std::string&, const Seeded& s) {
         // The new content is looked for in the table at the end of the matrix, where "replaced"
         // tells that this request went through.
         return T{"PUT", "/api/v1/memories/" + s.memory, R"({"content":"replaced"})"};
       },
       [](const std::string&, const Seeded& s, const std::string&) {
         return Expected{200, R"({"memory_id":")" + s.memory + R"(","status":"updated"})"};
       }},
      {"delete", R::Record,
       [](const std::string&, const Seeded& s) {
         return T{"DELETE", "/api/v1/memories/" + s.doomed, ""};
       },
       [](const std::string&, const Seeded& s, const std::string&) {
         return Expected{200, R"({"memory_id":")" + s.doomed + R"(","status":"deleted"})"};
       }},
      {"create", R::User,
       [](const std::string& u, const Seeded&) {
         return T{"POST", "/api/v1/memories", R"({"user_id":")" + u + R"(","content":"新的记忆"})"};
       },
       [](const std::string& u, const Seeded&, const std::string&) {
         // Created without an importance, so the record shows 5, and without last access and
         // update times, hence the `false`.
         return Expected{
             201, R"({"memory":)" + MemoryRecord(u, "新的记忆", 5, false) + R"(,"status":"saved"})",
             true};
       }},
      {"consolidate", R::User,
       [](const std::string& u, const Seeded&) {
         return T{"POST", "/api/v1/memories/consolidate", R"({"user_id":")" + u + R"("})"};
       },
       [](const std::string& u, const Seeded&, const std::string&) {
         // By now the user's memories are "replaced" and the one the create row added; they have
         // too little in common to be merged.
         return Expected{200, R"({"merged":0,"message":"记忆整理完成","status":"consolidated",)"
                              R"("user_id":")" +
                                  u + R"("})"};
       }},
      {"decay", R::User,
       [](const std::string& u, const Seeded&) {
         return T{"POST", "/api/v1/memories/decay", R"({"user_id":")" + u + R"("})"};
       },
       [](const std::string& u, const Seeded&, const std::string&) {
         return Expected{200, R"({"decayed":0,"deleted":0,"message":"记忆衰减完成",)"
                              R"("status":"decayed","user_id":")" +
                                  u + R"("})"};
       }},
      {"thinking list of a user", R::User,
       [](const std::string& u, const Seeded&) {
         return T{"GET", "/api/v1/thinking?user_id=" + u, ""};
       },
       [](const std::string& u, const Seeded&, const std::string&) {
         return Expected{200, R"({"logs":[)" + LogRecord(u, "log of " + u) + R"(],"total":1})",
                         true};
       }},
      {"thinking list of everyone", R::Everyone,
       [](const std::string&, const Seeded&) {
         return T{"GET", "/api/v1/thinking", ""};
       },
       [](const std::string&, const Seeded&, const std::string& db) {
         // Newest first, the order the service lists them in. For the service without keys the
         // users were seeded as own, other, missing, wrong, so the expected list runs from
         // "n-wrong" back to "n-own" with a total of 4.
         const std::vector<testsupport::SqlRow> users =
             testsupport::runSql(db, "SELECT user_id FROM thinking_logs ORDER BY created_at DESC");
         std::string logs;
         for (const testsupport::SqlRow& row : users) {
           if (!logs.empty()) logs += ",";
           // Rebuilds each log's content from its user, which works only while the table holds
           // nothing but seeded logs, with one per user.
           logs += LogRecord(*row[0], "log of " + *row[0]);
         }
         return Expected{
             200, R"({"logs":[)" + logs + R"(],"total":)" + std::to_string(users.size()) + "}",
             true};
       }},
      {"thinking stats", R::Everyone,
       [](const std::string&, const Seeded&) {
         return T{"GET", "/api/v1/thinking/stats", ""};
       },
       [](const std::string&, const Seeded&, const std::string& db) {
         // Compared exactly and not normalized, so the count and the latest time must be read when
         // no log is being written. Want runs this just before the request is sent.
         std::string n = *testsupport::sqlValue(db, "SELECT count(*) FROM thinking_logs");
         std::string latest =
             *testsupport::sqlValue(db, "SELECT max(created_at)::text FROM thinking_logs");
         return Expected{200, R"({"stats":{"total_logs":)" + n +
                                  R"(,"total_tool_calls":0,"avg_content_length":0,"latest_at":")" +
                                  latest + R"("}})"};
       }},
      {"thinking log", R::Record,
       [](const std::string&, const Seeded& s) {
         return T{"GET", "/api/v1/thinking/" + s.log, ""};
       },
       [](const std::string& u, const Seeded&, const std::string&) {
         return Expected{200, R"({"thinking":)" + LogRecord(u, "log of " + u) + "}", true};
       }},
      {"thinking create", R::User,
       [](const std::string& u, const Seeded&) {
         return T{"POST", "/api/v1/thinking", R"({"user_id":")" + u + R"(","content":"new log"})"};
       },
       [](const std::string& u, const Seeded&, const std::string&) {
         return Expected{201, R"({"status":"saved","thinking":)" + LogRecord(u, "new log") + "}",
                         true};
       }},
      {"thinking create without a user", R::AdminLog,
       [](const std::string&, const Seeded&) {
         // The body names no user; the log is filed under "admin_admin", so creating it takes a
         // key that reaches that user.
         return T{"POST", "/api/v1/thinking", R"({"content":"admin log"})"};
       },
       [](const std::string&, const Seeded&, const std::string&) {
         return Expected{
             201, R"({"status":"saved","thinking":)" + LogRecord("admin_admin", "admin log") + "}",
             true};
       }},
      {"health", R::Open,
       [](const std::string&, const Seeded&) {
         return T{"GET", "/api/v1/health", ""};
       },
       [](const std::string&, const Seeded&, const std::string&) {
         return Expected{.health = true};
       }},
  };
  return rows;
}

// Who asks. Own and Other carry the scope's key and differ in the user asked about; Missing sends
// no header; Wrong sends a key the file does not hold. For a service without keys all four must
// succeed.
enum class Ask { Own, Other, Missing, Wrong };
const char* Name(Ask a) {
  switch (a) {
    case Ask::Own:
      return "own user";
    case Ask::Other:
      return "other user";
    case Ask::Missing:
      return "no key";
    case Ask::Wrong:
      return "wrong key";
  }
  return "";
}

// One service set-up of the matrix, with the key under test and the users its requests are about.
struct Scope {
  const char* name;
  std::optional<std::string_view> key;  // none: a service without keys
  bool everyone;                        // the key reaches every user
  std::string own, other;
  // Users the other cases ask about: for a service without keys, users of their own (they change
  // things); with keys, the own user (they are refused before anything happens).
  std::string missingUser, wrongUser;
};

// Each other user is one the key must not reach. For the prefix scope "acme:*" it is "acme", a
// near miss: it has the letters of the prefix but not the colon.
const Scope kScopes[] = {
    {"no keys", std::nullopt, true, "n-own", "n-other", "n-missing", "n-wrong"},
    {"key of scope *", kStarKey, true, "s-one", "s-two", "s-one", "s-one"},
    {"key of one user", kAliceKey, false, "alice", "bob", "alice", "alice"},
    {"key of a prefix", kAcmeKey, false, "acme:carol", "acme", "acme:carol", "acme:carol"},
};

// The answer a cell of the matrix must get. The tests run from the broadest to the narrowest: an
// open route, then the key itself (401), then a caller who reaches everyone, then the route's
// reach (403 or 404). For example, alice's key reading bob's memory passes the first three and
// ends at Record with a 404.
Expected Want(const Scope& s, const Row& row, Ask ask, const std::string& user, const Seeded& seed,
              const std::string& db) {
  const bool keys = s.key.has_value();
  // Comes before the key checks, because the health route answers even a request with a missing or
  // wrong key.
  if (row.reach == Row::Reach::Open) return row.success(user, seed, db);
  // The bare challenge says that a key is needed; the one for a wrong key below adds an error
  // code, so a client can tell the two apart.
  if (keys && ask == Ask::Missing) return {401, ErrorAnswer(401, kNoKey).doc, false, "Bearer"};
  if (keys && ask == Ask::Wrong) {
    return {401, ErrorAnswer(401, kBadKey).doc, false, R"(Bearer error="invalid_token")"};
  }
  // Also the way out for the service without keys, where a missing or wrong key changes nothing.
  if (s.everyone) return row.success(user, seed, db);
  switch (row.reach) {
    case Row::Reach::Everyone:
      return ErrorAnswer(403, kNotEveryone);
    case Row::Reach::AdminLog:
      // Refused even when asked as Own: the log would belong to "admin_admin", which neither
      // alice's key nor the prefix key reaches.
      return ErrorAnswer(403, kNotThisUser);
    case Row::Reach::User:
      // The request itself names the user, so a 403 reveals nothing about which records exist.
      return ask == Ask::Own ? row.success(user, seed, db) : ErrorAnswer(403, kNotThisUser);
    case Row::Reach::Record:
      // Rows are told apart by name below, so a row renamed in Rows() must be renamed here too. A
      // new Record row gets the success answer for another user unless it is given a case.
      if (ask == Ask::Own) return row.success(user, seed, db);
      // Another user's record: the answer to an id that does not exist.
      if (std::string_view(row.name) == "read") return ErrorAnswer(404, "记忆不存在");
      if (std::string_view(row.name) == "thinking log") return ErrorAnswer(404, "思考日志不存在");
      // The answer alone cannot show that nothing was changed. The test checks that in the table
      // after the matrix has run.
      return row.success(user, seed, db);  // replace and delete answer alike for a missing id
    case Row::Reach::Open:
      break;
  }
  return {};
}

// The service is given the file's path, not its content, and reads it again on SIGHUP, so `keys`
// must outlive the service.
std::unique_ptr<RunningService> StartWithKeys(const TempFile& keys) {
  return RunningService::WithFreshDatabase({{"API_KEYS_FILE", keys.path()}});
}

// Starts with a comment line, so the matrix also depends on such lines being skipped.
std::string KeysForTheMatrix() {
  return "# the matrix's keys\n" + KeyLine("star", kStarKey, "*") +
         KeyLine("alice-app", kAliceKey, "alice") + KeyLine("acme-app", kAcmeKey, "acme:*");
}

// Creates the records through the API, so `auth` must be allowed to write for `user`.
Seeded Seed(RunningService& s, const std::optional<std::string>& auth, const std::string& user) {
  Seeded out;
  auto create = [&](std::string_view target, const std::string& body) {
    HttpReply r = Call(s.port(), "POST", target, body, auth);
    // An EXPECT and not an ASSERT: a fatal assertion returns without a value, which this lambda,
    // returning the id, cannot do.
    EXPECT_EQ(r.status, 201) << r.body;
    return FirstId(r.body);
  };
  // The importance of 7 is the one the list, recall and read rows expect back; the default would
  // be 5.
  out.memory = create("/api/v1/memories", R"({"user_id":")" + user + R"(","content":"memory of )" +
                                              user + R"(","importance":7})");
  out.doomed = create("/api/v1/memories",
                      R"({"user_id":")" + user + R"(","content":"obsolete","category":"doomed"})");
  out.log = create("/api/v1/thinking",
                   R"({"user_id":")" + user + R"(","content":"log of )" + user + R"("})");
  return out;
}

TEST(AccessMatrix, EveryRouteForEveryScopeAndCaller) {
  if (!testsupport::adminConnString()) GTEST_SKIP() << "QUILLERY_TEST_PG is not set";
  // Outlives the loop, since the services of three scopes read it.
  TempFile keys(KeysForTheMatrix());
  for (const Scope& scope : kScopes) {
    SCOPED_TRACE(scope.name);
    // A service and a database per scope: every scope starts from the same records.
    auto svc = scope.key ? StartWithKeys(keys) : RunningService::WithFreshDatabase();
    ASSERT_NE(svc, nullptr);
    // Seeding uses the `*` key even when another scope is under test, because that scope's key
    // could not create the other user's records.
    const std::optional<std::string> seeder = scope.key ? Bearer(kStarKey) : std::nullopt;
    std::map<std::string, Seeded> seeded;
    for (const std::string& u : {scope.own, scope.other, scope.missingUser, scope.wrongUser}) {
      // With keys, the own user is also the missing and the wrong one. Seeding it three times
      // would leave three memories under "knowledge", and the list row's total of 1 would fail.
      if (!seeded.contains(u)) seeded[u] = Seed(*svc, seeder, u);
    }

    // All callers of one row come before the next row, so each user meets the routes in the order
    // of Rows(), which the expected answers rely on.
    for (const Row& row : Rows()) {
      for (Ask ask : {Ask::Own, Ask::Other, Ask::Missing, Ask::Wrong}) {
        // These routes carry no user, so Own and Other would send the same request. One of the two
        // is left out.
        const bool userless = row.reach == Row::Reach::Everyone ||
                              row.reach == Row::Reach::AdminLog || row.reach == Row::Reach::Open;
        if (userless && ask == Ask::Other) continue;  // no user to be another one
        const std::string& user = ask == Ask::Own       ? scope.own
                                  : ask == Ask::Other   ? scope.other
                                  : ask == Ask::Missing ? scope.missingUser
                                                        : scope.wrongUser;
        std::optional<std::string> auth;
        // Sent to the service without keys as well, which must ignore it and serve the request.
        if (ask == Ask::Wrong) auth = Bearer(kWrongKey);
        // Without keys in the scope, `auth` stays empty and the request goes out with no
        // Authorization header.
        if ((ask == Ask::Own || ask == Ask::Other) && scope.key) auth = Bearer(*scope.key);
        const auto [method, target, body] = row.request(user, seeded[user]);
        SCOPED_TRACE(std::string(row.name) + ", " + Name(ask) + ": " + method + " " + target + " " +
                     body);
        // Worked out before the request is sent: some rows read the expected values from the
        // database, and they must see it as the request will find it.
        const Expected want = Want(scope, row, ask, user, seeded[user], svc->dbUrl());
        Check(Call(svc->port(), method, target, body, auth), want);
      }
    }

    // What the refused requests did not do: the other user's memory is as it was, still there,
    // never counted as read; the own user's was read once and replaced.
    const std::string db = svc->dbUrl();
    const Seeded& own = seeded[scope.own];
    const Seeded& other = seeded[scope.other];
    // Content and access count as one string, such as "replaced 1", or "gone" when no row has the
    // id.
    auto memoryState = [&](const std::string& id) {
      return testsupport::sqlValue(
                 db, "SELECT content || ' ' || access_count FROM memory_entries WHERE id = '" + id +
                         "'")
          .value_or("gone");
    };
    // Polled, so that an access count written after its request was answered still has time to
    // arrive.
    ASSERT_TRUE(WaitFor([&] { return memoryState(own.memory) == "replaced 1"; }))
        << memoryState(own.memory);
    EXPECT_EQ(memoryState(own.doomed), "gone");
    if (scope.everyone) {
      // A key that reaches everyone, or a service without keys, served the same requests for the
      // other user too, so its records end in the same state.
      EXPECT_EQ(memoryState(other.memory), "replaced 1");
      EXPECT_EQ(memoryState(other.doomed), "gone");
    } else {
      // The 0 shows that no refused request counted as an access, not even the read answered with
      // a 404.
      EXPECT_EQ(memoryState(other.memory), "memory of " + scope.other + " 0");
      EXPECT_EQ(memoryState(other.doomed), "obsolete 0");
      // The two seeded memories: the refused create added none, and the delete that was answered
      // as done removed none.
      EXPECT_EQ(testsupport::sqlValue(db, "SELECT count(*) FROM memory_entries WHERE user_id = '" +
                                              scope.other + "'"),
                "2");
    }
  }
}

// The keys on a connection that stays open: one added and one removed take effect at the next
// request, and a broken file keeps the keys in force.
TEST(AccessKeys, SighupReloadsTheFileWithoutDroppingConnections) {
  if (!testsupport::adminConnString()) GTEST_SKIP() << "QUILLERY_TEST_PG is not set";
  // Starts with alice's key alone; bob's is added by the reload below.
  TempFile keys(KeyLine("alice-app", kAliceKey, "alice"));
  auto svc = StartWithKeys(keys);
  ASSERT_NE(svc, nullptr);
  const std::string aliceList = "/api/v1/memories?user_id=alice";
  const std::string bobList = "/api/v1/memories?user_id=bob";

  // A key made by the command the operators use.
  std::FILE* cmd = ::popen(QUILLERY_BINARY " new-key bob-app 'bob' 2>/dev/null", "r");
  ASSERT_NE(cmd, nullptr);
  char buf[512];
  std::string out;
  while (std::fgets(buf, sizeof buf, cmd)) out += buf;
  // Zero only if the command exited normally with status 0.
  ASSERT_EQ(::pclose(cmd), 0);
  std::vector<std::string> printed = SplitLines(out);
  // Standard output is exactly the key and then its line for the keys file. What the command
  // writes to standard error is dropped by the redirection.
  ASSERT_EQ(printed.size(), 2u) << out;
  const std::string bobKey = printed[0];
  EXPECT_EQ(printed[1], "bob-app " + access::ToHex(access::Sha256(bobKey)) + " bob");

  // This one client makes all the requests below, so that the reloads happen while its connection
  // is open.
  HttpClient c(svc->port());
  auto ask = [&](const std::string& target, std::string_view key) {
    return c.request("GET", target, "", {{"Authorization", "Bearer " + std::string(key)}});
  };
  // Sends SIGHUP and waits until the log shows `line`. The reload runs on its own time, so without
  // the wait the next request could still be judged by the old keys.
  auto hangUp = [&](std::string_view line) {
    // Taken before the signal, so that only lines of this reload can match and none is missed.
    size_t mark = LogMark(*svc);
    svc->process().signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] {
      for (const std::string& l : svc->linesSince(mark)) {
        if (MessageOf(l) == line) return true;
      }
      return false;
    })) << svc->process().log().substr(mark);
  };
  // The database is fresh, so an allowed listing is empty; the status and user_id show that it was
  // allowed.
  ExpectJson(ask(aliceList, kAliceKey), 200, R"({"memories":[],"total":0,"user_id":"alice"})");
  ExpectError(ask(bobList, kAliceKey), 403, kNotThisUser);
  // A key sent twice is no bearer credential: the fields read as one list.
  Check(c.request("GET", aliceList, "",
                  {{"Authorization", "Bearer " + std::string(kAliceKey)},
                   {"authorization", "Bearer " + std::string(kAliceKey)}}),
        {401, ErrorAnswer(401, kNoKey).doc, false, "Bearer"});
  // Bob's key exists by now but is not in the file, so it is as unknown as any wrong key.
  Check(ask(bobList, bobKey),
        {401, ErrorAnswer(401, kBadKey).doc, false, R"(Bearer error="invalid_token")"});

  // Swaps the keys in one step: alice's goes and bob's comes. The comment line does not count, so
  // the service reports 1 key.
  keys.write("# alice's key withdrawn\n" + printed[1] + "\n");
  hangUp("🔑 API 密钥已重新载入: 1 个");
  ExpectJson(ask(bobList, bobKey), 200, R"({"memories":[],"total":0,"user_id":"bob"})");
  Check(ask(aliceList, kAliceKey),
        {401, ErrorAnswer(401, kBadKey).doc, false, R"(Bearer error="invalid_token")"});

  // The second line holds a key where its hash belongs. The message must name that line without
  // quoting it, which the search for alice's key in the log checks further down. Bob's line is
  // valid, but the file is refused as a whole.
  keys.write(printed[1] + "\n" + "broken " + std::string(kAliceKey) + " alice\n");
  hangUp("重新载入 API 密钥失败，继续使用原有的 1 个密钥: " + keys.path() +
         ": 第 2 行: 第二列应为密钥的 SHA-256（64 位十六进制数），而不是密钥本身或其他内容");
  // Bob's key still works, so the failed reload left the earlier set in force.
  ExpectJson(ask(bobList, bobKey), 200, R"({"memories":[],"total":0,"user_id":"bob"})");
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(svc->process().log().find(bobKey), std::string::npos);
  EXPECT_EQ(svc->process().log().find(kAliceKey), std::string::npos);
  // With no time to wait, -1 means that the process has not exited: SIGHUP, which ends a process
  // by default, was handled each time.
  EXPECT_EQ(svc->process().waitExit(std::chrono::milliseconds(0)), -1) << "still running";
}

TEST(AccessKeys, StartUpStopsAtABrokenKeysFile) {
  TempFile bad("ok " + access::ToHex(access::Sha256("k")) + " *\n\n" + "two fields\n");
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {bad.path(), bad.path() + ": 第 3 行: 应为三列或更多：标签、密钥的 SHA-256、范围"},
      {"/nonexistent/keys", "/nonexistent/keys: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The database cannot be reached, yet the error must be about the keys file, so the file is
    // checked without needing a database.
    ServiceProcess p({{"DB_URL", UnreachableDbUrl()}, {"API_KEYS_FILE", c.path}});
    EXPECT_EQ(p.waitExit(), 1);
    std::vector<std::string> lines = SplitLines(p.log());
    // Fatal, because lines[0] and lines[2] are read next. The line between them is not checked.
    ASSERT_EQ(lines.size(), 3u) << p.log();
    EXPECT_EQ(MessageOf(lines[0]), kStartLine);
    EXPECT_EQ(MessageOf(lines[2]), "API 密钥文件有误，服务未启动: " + c.error);
  }
}

TEST(AccessKeys, NewKeyRefusesWhatTheFileCouldNotHold) {
  // In turn: no arguments, no scope, a label with a space, a `*` inside a scope, and `*` next to
  // another user. The shell reads these, so the quotes keep 'a b' one argument and stop `*` from
  // expanding to file names.
  for (const char* args : {"", " app", " 'a b' '*'", " app 'x*y'", " app '*' bob"}) {
    SCOPED_TRACE(args);
    std::string command = std::string(QUILLERY_BINARY) + " new-key" + args + " 2>/dev/null";
    std::FILE* cmd = ::popen(command.c_str(), "r");
    ASSERT_NE(cmd, nullptr);
    char buf[256];
    // End of file at once: a refused command must print no key that someone could go on to use.
    EXPECT_EQ(std::fgets(buf, sizeof buf, cmd), nullptr) << "nothing on standard output";
    int status = ::pclose(cmd);
    // pclose gives a wait status, not the exit code, so it has to be taken apart before it is
    // compared with 2.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  }
}

// Refusals are logged with the client's address and the key's label, never a key, and at most
// once per address and second however many come.
TEST(AccessKeys, RefusalsAreLoggedOncePerSourceAndSecondWithoutKeys) {
  TempFile keys(KeyLine("alice-app", kAliceKey, "alice"));
  // No test database is needed: a refusal is answered before any statement is run.
  auto svc =
      RunningService::WithEnv({{"DB_URL", UnreachableDbUrl()}, {"API_KEYS_FILE", keys.path()}});
  ASSERT_NE(svc, nullptr);
  size_t mark = LogMark(*svc);
  const auto start = std::chrono::steady_clock::now();
  // All from one address and far more than may be logged, so most of these refusals must leave no
  // line.
  for (int i = 0; i < 40; ++i) {
    HttpReply r = Call(svc->port(), "GET", "/api/v1/thinking/stats", "", Bearer(kWrongKey));
    ASSERT_EQ(r.status, 401);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Longer than a second, so that the next refusal, from the same address, falls into a new second
  // and is logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ExpectError(Call(svc->port(), "GET", "/api/v1/memories?user_id=bob", "", Bearer(kAliceKey)), 403,
              kNotThisUser);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The third kind of refusal, without any key. The 401 comes before the empty body is judged for
  // its missing user.
  ASSERT_EQ(Call(svc->port(), "POST", "/api/v1/memories/decay", "{}", std::nullopt).status, 401);

  std::vector<std::string> wrong, other;
  ASSERT_TRUE(WaitFor([&] {
    // Cleared on every try, since each one reads all lines since the mark again and would
    // otherwise add them twice.
    wrong.clear();
    other.clear();
    for (const std::string& line : svc->linesSince(mark)) {
      std::string m = MessageOf(line);
      (m.ends_with(kBadKey) ? wrong : other).push_back(m);
    }
    // The two refusals logged last are the ones waited for; those of the wrong key came before
    // them.
    return other.size() >= 2;
  })) << svc->process().log().substr(mark);
  EXPECT_GE(wrong.size(), 1u);
  // An interval of d seconds touches at most d + 2 whole seconds.
  EXPECT_LE(wrong.size(), static_cast<size_t>(elapsed.count() / 1000) + 2);
  for (const std::string& m : wrong) {
    EXPECT_EQ(m, "[access] 拒绝来自 127.0.0.1 的请求 GET /api/v1/thinking/stats: API 密钥无效");
  }
  // The first line names the key by its label and shows the path without its query, so the user
  // asked about is not in it.
  EXPECT_EQ(other,
            (std::vector<std::string>{
                "[access] 拒绝来自 127.0.0.1 的请求 GET /api/v1/memories: 密钥 alice-app "
                "无权访问所请求的用户",
                "[access] 拒绝来自 127.0.0.1 的请求 POST /api/v1/memories/decay: 缺少 API 密钥",
            }));
  EXPECT_EQ(svc->process().log().find("qk_"), std::string::npos) << "no key in the log";
}

// Listings long enough to go out while the database sends them: a scoped key gets its own users'
// rows and nothing else, the same refusals as a short listing (sent whole, before any row is
// read), and a target that names a user twice or in disguise never lets another user's rows
// through. A `*` key streams every user's logs.
TEST(AccessStreamed, AScopedKeyGetsOnlyItsUsersRowsFromAListingSentWhileRead) {
  if (!testsupport::adminConnString()) GTEST_SKIP() << "QUILLERY_TEST_PG is not set";
  TempFile keys(KeysForTheMatrix());
  auto svc = StartWithKeys(keys);
  ASSERT_NE(svc, nullptr);
  // 150 memories and logs of about 900 bytes per user: each listing is well past the 64 KiB an
  // answer is sent whole within. Memories of random CJK characters, so that recall merges none.
  const std::vector<std::string> users = {"alice", "bob", "acme:carol", "acmex"};
  {
    // Written straight to the tables and not through the API, with a session that closes at the
    // end of this block, before the first request.
    PgSession db(svc->dbUrl());
    for (const std::string& u : users) {
      // Each character comes from a hash of user, row and position, so the text differs between
      // rows but is the same on every run. 300 characters of three bytes each make the 900 bytes.
      // The creation times lie one second apart, which gives the rows a definite order.
      db.exec(
          "INSERT INTO memory_entries (user_id, content, summary, category, priority, "
          "importance, keywords, session_id, source, created_at) SELECT '" +
          u + "', (SELECT string_agg(chr(19968 + abs(hashtext('" + u +
          "' || g || ':' || i)) % 20000), '') FROM generate_series(1, 300) i), '', "
          "'knowledge', 1, 5, '[]', '', 'manual', now() - g * interval '1 second' "
          "FROM generate_series(1, 150) g");
      // 150 logs of 300 three-byte characters are 135,000 bytes of content, about twice the 65,536
      // an answer may have when sent whole.
      db.exec(
          "INSERT INTO thinking_logs (user_id, content, created_at) SELECT '" + u +
          "', repeat('想', 300), now() - g * interval '1 second' FROM generate_series(1, 150) g");
    }
  }

  // No Content-Length: the answer starts before its length is known.
  const Headers chunked = {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}};
  // A streamed answer of `total` rows, all of them (and the answer's own "user_id") of `owners`.
  auto expectStreamedOf = [&](const HttpReply& r, const std::set<std::string>& owners,
                              long long total) {
    // The body is compared with itself, so this checks only the status and headers; the lines
    // below look at the body.
    ExpectAnswer(r, 200, chunked, r.body);
    EXPECT_TRUE(r.chunked);
    // The end of the document must be there: a listing broken off halfway would not have it.
    EXPECT_TRUE(r.body.ends_with("}\n"));
    EXPECT_EQ(TotalOf(r.body), total);
    const std::vector<std::string> seen = StringValues(r.body, "user_id");
    // At least and not exactly: a memory listing has a "user_id" of its own besides those of its
    // rows, so 150 rows give 151 values.
    EXPECT_GE(seen.size(), static_cast<size_t>(total));
    for (const std::string& u : std::set<std::string>(seen.begin(), seen.end())) {
      EXPECT_TRUE(owners.contains(u)) << "a row of " << u;
    }
  };
  // The rest of a recall body, starting with the quote that closes the user id: {"user_id":"alice
  // plus this is a complete document. The limit of 200 is above the 150 memories of a user, so all
  // of them come back.
  const std::string recallOf = R"(","query_text":"","limit":200})";

  struct Case {
    std::string_view key;
    const char* method;
    std::string target, body;
    std::string refusal;           // the whole 403 message; "" for a streamed answer
    std::set<std::string> owners;  // whose rows a streamed answer holds
    long long total = 150;
  };
  // Each limit is above the number of rows there are, so a total shows every row that was let
  // through: 150 for one user, 600 for the four users of the `*` key. "acmex" tests the prefix
  // scope with an id that continues the letters without the colon, and an empty user_id counts as
  // asking for everyone.
  const Case cases[] = {
      {kAliceKey, "GET", "/api/v1/memories?user_id=alice&limit=1000", "", "", {"alice"}},
      {kAliceKey, "GET", "/api/v1/memories?user_id=bob&limit=1000", "", kNotThisUser},
      {kAliceKey, "GET", "/api/v1/thinking?user_id=alice&limit=1000", "", "", {"alice"}},
      {kAliceKey, "GET", "/api/v1/thinking?user_id=bob&limit=1000", "", kNotThisUser},
      {kAliceKey, "GET", "/api/v1/thinking?limit=1000", "", kNotEveryone},
      {kAliceKey, "GET", "/api/v1/thinking?user_id=&limit=1000", "", kNotEveryone},
      {kAliceKey,
       "POST",
       "/api/v1/memories/query",
       R"({"user_id":"alice)" + recallOf,
       "",
       {"alice"}},
      {kAliceKey, "POST", "/api/v1/memories/query", R"({"user_id":"bob)" + recallOf, kNotThisUser},
      // The check and the listing read the same (first, decoded) value of the query.
      {kAliceKey,
       "GET",
       "/api/v1/memories?user_id=alice&user_id=bob&limit=1000",
       "",
       "",
       {"alice"}},
      {kAliceKey, "GET", "/api/v1/memories?user_id=bob&user_id=alice&limit=1000", "", kNotThisUser},
      {kAliceKey, "GET", "/api/v1/memories?user_id=%62ob&limit=1000", "", kNotThisUser},
      {kAliceKey, "GET", "/api/v1/thinking?user_id=%zz&user_id=bob&limit=1000", "", kNotThisUser},
      {kAcmeKey, "GET", "/api/v1/memories?user_id=acme:carol&limit=1000", "", "", {"acme:carol"}},
      {kAcmeKey, "GET", "/api/v1/thinking?user_id=acme%3Acarol&limit=1000", "", "", {"acme:carol"}},
      {kAcmeKey, "GET", "/api/v1/memories?user_id=acmex&limit=1000", "", kNotThisUser},
      {kAcmeKey, "GET", "/api/v1/thinking?limit=1000", "", kNotEveryone},
      {kStarKey, "GET", "/api/v1/thinking?limit=1000", "", "", {users.begin(), users.end()}, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    HttpReply r = Call(svc->port(), c.method, c.target, c.body, Bearer(c.key));
    if (c.refusal.empty()) {
      expectStreamedOf(r, c.owners, c.total);
    } else {
      ExpectError(r, 403, c.refusal);
      // A refusal is sent whole, with its own status, which would be impossible once a streamed
      // 200 had begun.
      EXPECT_FALSE(r.chunked);
    }
  }

  // A body that names a user twice: whichever the decoder keeps, the check saw the same one.
  for (const std::string& body : {R"({"user_id":"alice","user_id":"bob)" + recallOf,
                                  R"({"user_id":"bob","user_id":"alice)" + recallOf}) {
    SCOPED_TRACE(body);
    HttpReply r = Call(svc->port(), "POST", "/api/v1/memories/query", body, Bearer(kAliceKey));
    // Possible only if alice was the user the check saw, so all 150 rows must be hers.
    if (r.status == 200) {
      expectStreamedOf(r, {"alice"}, 150);
    } else if (r.status == 400) {
      ExpectError(r, 400, ErrorText(r.body));  // a decoder that refuses the body refuses it alike
    } else {
      // The check saw bob, whom alice's key does not reach.
      ExpectError(r, 403, kNotThisUser);
    }
  }
}

// Tells whether this machine has the IPv6 loopback address. A socket may be had even where the
// address is not configured, so the bind is the real test. The port stays 0, which lets the system
// pick a free one.
bool HasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// LISTEN_ADDR: one address only, an IPv6 one without brackets, and one the machine does not have.
TEST(ListenAddress, ListensOnTheAddressGivenOnly) {
  // Whether a TCP connection to the address can be made; no request is sent. The colon tells an
  // IPv6 address from an IPv4 one, and sockaddr_storage has room for either.
  auto connects = [](const char* address, int port) {
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    if (std::string_view(address).find(':') != std::string_view::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof *a;
      family = AF_INET6;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof *a;
      family = AF_INET;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  };

  {
    const int port = FreePort();
    ServiceProcess p({{"PORT", std::to_string(port)},
                      {"LISTEN_ADDR", "127.0.0.2"},
                      {"DB_URL", UnreachableDbUrl()}});
    ASSERT_TRUE(p.waitForLog(ListeningLine(port))) << p.log();
    // Polled even after the log line, so the test does not depend on the socket accepting
    // connections at the moment the line is written.
    ASSERT_TRUE(WaitFor([&] { return connects("127.0.0.2", port); })) << p.log();
    // Means something only after the connection above succeeded: a service that was not listening
    // at all would fail here too.
    EXPECT_FALSE(connects("127.0.0.1", port));
  }
  // Left out on a machine without IPv6, where the service could not bind this address either.
  if (HasIpv6Loopback()) {
    const int port = FreePort();
    ServiceProcess p(
        {{"PORT", std::to_string(port)}, {"LISTEN_ADDR", "::1"}, {"DB_URL", UnreachableDbUrl()}});
    ASSERT_TRUE(p.waitForLog(ListeningLine(port))) << p.log();
    ASSERT_TRUE(WaitFor([&] { return connects("::1", port); })) << p.log();
    // The IPv6 listener must not take IPv4 connections as well.
    EXPECT_FALSE(connects("127.0.0.1", port));
  }
  {
    const int port = FreePort();
    // This address belongs to a range reserved for documentation, so the machine is not expected
    // to have it, and the bind must fail.
    ServiceProcess p({{"PORT", std::to_string(port)},
                      {"LISTEN_ADDR", "192.0.2.1"},
                      {"DB_URL", UnreachableDbUrl()}});
    EXPECT_EQ(p.waitExit(), 1);
    std::vector<std::string> lines = SplitLines(p.log());
    ASSERT_FALSE(lines.empty());
    // The reason must be the last thing logged before the exit; what comes before it is left open.
    EXPECT_EQ(MessageOf(lines.back()),
              "服务启动失败: 监听地址 \"192.0.2.1:" + std::to_string(port) +
                  "\" 失败: bind: Cannot assign requested address");
  }
}

}  // namespace
}  // namespace quillery::e2e
