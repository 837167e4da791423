// The schema the store creates and upgrades on every connection, against a real PostgreSQL.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "store/statements.hpp"
#include "store_fixture.hpp"

namespace quillery::storetest {
namespace {

using Lines = std::vector<std::string>;

// name|type|not null|default, in column order.
std::string columnsOf(std::string_view table) {
  return "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
         "COALESCE(pg_get_expr(d.adbin, d.adrelid), '') FROM pg_attribute a "
         "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
         "WHERE a.attrelid = '" +
         std::string(table) + "'::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY " +
         "a.attnum";
}

const Lines kMemoryColumns = {
    "id|uuid|t|gen_random_uuid()",
    "user_id|character varying(64)|t|",
    "content|text|t|",
    "summary|text|f|''::text",
    "category|character varying(32)|f|'knowledge'::character varying",
    "priority|integer|f|1",
    "importance|integer|f|5",
    "keywords|text|f|'[]'::text",
    "session_id|character varying(64)|f|''::character varying",
    "source|text|f|'conversation'::text",
    "embedding|vector(1536)|f|",
    "access_count|integer|f|0",
    "last_access|timestamp with time zone|f|now()",
    "created_at|timestamp with time zone|f|now()",
    "updated_at|timestamp with time zone|f|now()",
    "expires_at|timestamp with time zone|f|",
};

const Lines kThinkingColumns = {
    "id|uuid|t|gen_random_uuid()",
    "user_id|character varying(64)|t|'admin_admin'::character varying",
    "content|text|t|",
    "tool_calls|text|f|'[]'::text",
    "tool_call_count|integer|f|0",
    "content_length|integer|f|0",
    "created_at|timestamp with time zone|f|now()",
};

constexpr std::string_view kIndexes =
    "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' "
    "ORDER BY indexname COLLATE \"C\"";

const Lines kExpectedIndexes = {
    "idx_me_category|CREATE INDEX idx_me_category ON public.memory_entries USING btree (category)",
    "idx_me_category_importance|CREATE INDEX idx_me_category_importance ON public.memory_entries "
    "USING btree (category, importance DESC)",
    "idx_me_importance|CREATE INDEX idx_me_importance ON public.memory_entries USING btree "
    "(importance)",
    "idx_me_priority|CREATE INDEX idx_me_priority ON public.memory_entries USING btree (priority)",
    "idx_me_source|CREATE INDEX idx_me_source ON public.memory_entries USING btree (source)",
    "idx_me_user_category_listing|CREATE INDEX idx_me_user_category_listing ON "
    "public.memory_entries USING btree (user_id, category, priority DESC, importance DESC, "
    "created_at DESC)",
    "idx_me_user_created|CREATE INDEX idx_me_user_created ON public.memory_entries USING btree "
    "(user_id, created_at, id)",
    "idx_me_user_id|CREATE INDEX idx_me_user_id ON public.memory_entries USING btree (user_id)",
    "idx_me_user_importance|CREATE INDEX idx_me_user_importance ON public.memory_entries USING "
    "btree (user_id, importance DESC)",
    "idx_me_user_listing|CREATE INDEX idx_me_user_listing ON public.memory_entries USING btree "
    "(user_id, priority DESC, importance DESC, created_at DESC)",
    "idx_me_user_priority|CREATE INDEX idx_me_user_priority ON public.memory_entries USING btree "
    "(user_id, priority DESC)",
    "idx_tl_created_at|CREATE INDEX idx_tl_created_at ON public.thinking_logs USING btree "
    "(created_at DESC)",
    "idx_tl_user_created|CREATE INDEX idx_tl_user_created ON public.thinking_logs USING btree "
    "(user_id, created_at, id)",
    "idx_tl_user_id|CREATE INDEX idx_tl_user_id ON public.thinking_logs USING btree (user_id)",
    "memory_entries_pkey|CREATE UNIQUE INDEX memory_entries_pkey ON public.memory_entries USING "
    "btree (id)",
    "thinking_logs_pkey|CREATE UNIQUE INDEX thinking_logs_pkey ON public.thinking_logs USING btree "
    "(id)",
};

constexpr std::string_view kRelations =
    "SELECT relname, relkind FROM pg_class WHERE relnamespace = 'public'::regnamespace "
    "AND relkind NOT IN ('i', 'S', 't') ORDER BY relname COLLATE \"C\"";

constexpr std::string_view kConstraints =
    "SELECT conrelid::regclass::text, contype, pg_get_constraintdef(oid) FROM pg_constraint "
    "WHERE connamespace = 'public'::regnamespace ORDER BY conrelid::regclass::text COLLATE \"C\", "
    "contype";

class StoreMigrationTest : public StoreTest {
 protected:
  // What the statements print, one line after another (a plan, for EXPLAIN).
  std::string printed(const std::string& statements) {
    std::string text;
    for (const std::string& line : lines(statements)) text += line + "\n";
    return text;
  }

  static store::StoreOptions withSearchIndexes() {
    store::StoreOptions o;
    o.reconnectInterval = kNoPass;
    o.textSearchIndexes = true;
    return o;
  }

  // Everything the schema statements could touch, with the identity of each object so that a
  // dropped and re-created one shows.
  Lines snapshot() {
    Lines out;
    for (const auto& part :
         {lines(columnsOf("memory_entries")), lines(columnsOf("thinking_logs")), lines(kIndexes),
          lines(kConstraints),
          lines("SELECT relname, oid, relfilenode FROM pg_class WHERE relnamespace = "
                "'public'::regnamespace ORDER BY relname COLLATE \"C\""),
          lines("SELECT extname, oid, extversion FROM pg_extension ORDER BY extname")}) {
      out.insert(out.end(), part.begin(), part.end());
      out.push_back("--");
    }
    return out;
  }
};

TEST_F(StoreMigrationTest, FreshDatabaseGetsTheExtensionBothTablesAndTheIndexes) {
  readyStore();
  EXPECT_EQ(lines("SELECT extname FROM pg_extension ORDER BY extname"),
            (Lines{"plpgsql", "vector"}));
  EXPECT_EQ(lines(kRelations), (Lines{"memory_entries|r", "thinking_logs|r"}));
  EXPECT_EQ(lines(columnsOf("memory_entries")), kMemoryColumns);
  EXPECT_EQ(lines(columnsOf("thinking_logs")), kThinkingColumns);
  EXPECT_EQ(lines(kIndexes), kExpectedIndexes);
  EXPECT_EQ(lines(kConstraints),
            (Lines{"memory_entries|p|PRIMARY KEY (id)", "thinking_logs|p|PRIMARY KEY (id)"}));

  // The column defaults at work on rows written by other means.
  EXPECT_EQ(lines("INSERT INTO memory_entries (user_id, content) VALUES ('u', 'c') RETURNING "
                  "summary, category, priority, importance, keywords, session_id, source, "
                  "embedding IS NULL, access_count, last_access = created_at, "
                  "updated_at = created_at, expires_at IS NULL"),
            (Lines{"|knowledge|1|5|[]||conversation|t|0|t|t|t"}));
  EXPECT_EQ(lines("INSERT INTO thinking_logs (content) VALUES ('c') RETURNING user_id, "
                  "tool_calls, tool_call_count, content_length, created_at IS NOT NULL"),
            (Lines{"admin_admin|[]|0|0|t"}));
}

TEST_F(StoreMigrationTest, RunningAgainChangesNothing) {
  auto s = readyStore();
  std::string id = save(*s, memory("u", "survives the second run"));
  Lines before = snapshot();

  auto second = readyStore();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(lines("SELECT id, content FROM memory_entries"),
            (Lines{id + "|survives the second run"}));
}

TEST_F(StoreMigrationTest, TablesWithOnlyTheBaseColumnsAreUpgradedWithDefaults) {
  sql("CREATE EXTENSION vector");
  sql("CREATE TABLE memory_entries (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
      "user_id VARCHAR(64) NOT NULL, content TEXT NOT NULL, category VARCHAR(32) DEFAULT "
      "'knowledge', priority INT DEFAULT 1, embedding vector(1536), created_at TIMESTAMPTZ "
      "DEFAULT NOW())");
  sql("CREATE TABLE thinking_logs (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
      "user_id VARCHAR(64) NOT NULL DEFAULT 'admin_admin', content TEXT NOT NULL, "
      "created_at TIMESTAMPTZ DEFAULT NOW())");
  std::string memoryID = value(
      "INSERT INTO memory_entries (user_id, content, priority) VALUES ('u', 'old memory', 2) "
      "RETURNING id");
  std::string logID =
      value("INSERT INTO thinking_logs (user_id, content) VALUES ('u', 'old log') RETURNING id");

  auto s = readyStore();

  // Same columns as a fresh schema, in the order the upgrade added them.
  auto sorted = [](Lines l) {
    std::sort(l.begin(), l.end());
    return l;
  };
  EXPECT_EQ(sorted(lines(columnsOf("memory_entries"))), sorted(kMemoryColumns));
  EXPECT_EQ(sorted(lines(columnsOf("thinking_logs"))), sorted(kThinkingColumns));
  EXPECT_EQ(lines(kIndexes), kExpectedIndexes);

  // Existing rows take the defaults of the added columns.
  EXPECT_EQ(lines("SELECT summary, importance, keywords, session_id, source, access_count, "
                  "last_access IS NOT NULL, updated_at IS NOT NULL, expires_at IS NULL "
                  "FROM memory_entries"),
            (Lines{"|5|[]||conversation|0|t|t|t"}));
  EXPECT_EQ(lines("SELECT tool_calls, tool_call_count, content_length FROM thinking_logs"),
            (Lines{"[]|0|0"}));

  auto m = run(s->GetByID(Context(), memoryID));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->Content, "old memory");
  EXPECT_EQ((*m)->Priority, 2);
  EXPECT_EQ((*m)->Importance, 5);
  EXPECT_EQ((*m)->Source, "conversation");
  EXPECT_FALSE((*m)->Keywords.has_value());
  auto t = run(s->GetThinkingLogByID(Context(), logID));
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ((*t)->ToolCalls, "[]");
}

// A statement that fails stops the run; the store logs two lines and stays without a pool.
struct FailingStatementCase {
  const char* name;
  const char* setup;       // run on the fresh database as admin; nullptr: connect as a plain role
  std::string_view shown;  // the statement's text as the error quotes it
  const char* absent;      // a relation that a later statement would have made
};

class StoreMigrationFailureTest : public StoreMigrationTest,
                                  public ::testing::WithParamInterface<FailingStatementCase> {};

TEST_P(StoreMigrationFailureTest, StopsAtTheStatementAndQuotesItsFirstFiftyBytes) {
  const FailingStatementCase& c = GetParam();
  std::string url = dbUrl();
  if (c.setup != nullptr) {
    sql(c.setup);
  } else {
    // No CREATE privilege on the database: the extension cannot be created.
    url = urlFor(createRole(), dbName());
  }

  StderrCapture log;
  auto s = newStore(url);
  EXPECT_FALSE(isReady(*s));

  // A direct attempt gives the error itself, with its causes.
  Status again = run(s->Reconnect());
  ASSERT_FALSE(again);
  const Error& err = again.error();
  std::string prefix = "数据库迁移失败: 执行迁移 '" + std::string(c.shown) + "' 失败: ";
  ASSERT_TRUE(err.message().starts_with(prefix)) << err.message();
  ASSERT_NE(err.cause(), nullptr);
  const Error& runner = *err.cause();
  EXPECT_EQ("数据库迁移失败: " + runner.message(), err.message());
  ASSERT_NE(runner.cause(), nullptr);
  const std::string& dbError = runner.cause()->message();
  EXPECT_EQ(err.message(), prefix + dbError);
  EXPECT_TRUE(dbError.starts_with("ERROR: ")) << dbError;

  // The first attempt, in NewStore, wrote the runner's line, then its own.
  auto logged = log.messages();
  ASSERT_GE(logged.size(), 2u) << log.text();
  EXPECT_EQ(logged[0], "[quillery] ⚠ 数据库迁移失败: " + runner.message());
  EXPECT_EQ(logged[1], "[quillery] ⚠ 记忆存储初始化: 数据库连接失败 (" + err.message() +
                           ")，将在后台每30秒重试");
  // And the direct attempt only the runner's line.
  EXPECT_EQ(logged.size(), 3u) << log.text();
  EXPECT_FALSE(isReady(*s));

  EXPECT_EQ(value(std::string("SELECT count(*) FROM pg_class WHERE relname = '") + c.absent + "'"),
            "0");
  // The failed pools were closed: nothing of the store stays connected.
  EXPECT_TRUE(runUntil([&] {
    return value(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
               "pid <> pg_backend_pid()") == "0";
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Statements, StoreMigrationFailureTest,
    ::testing::Values(
        // Shorter than 50 bytes: quoted whole.
        FailingStatementCase{"ExtensionNotAllowed", nullptr,
                             "CREATE EXTENSION IF NOT EXISTS vector", "memory_entries"},
        // A type of that name keeps the table from being created.
        FailingStatementCase{"MemoryTableBlocked", "CREATE DOMAIN memory_entries AS int",
                             "CREATE TABLE IF NOT EXISTS memory_entries ( id UUI",
                             "idx_me_user_id"},
        // A view passes for the table, but columns cannot be added to it.
        FailingStatementCase{"MemoryColumnsRefused", "CREATE VIEW memory_entries AS SELECT 1 AS x",
                             "ALTER TABLE memory_entries ADD COLUMN IF NOT EXIST",
                             "idx_me_user_id"},
        FailingStatementCase{"ThinkingColumnsRefused", "CREATE VIEW thinking_logs AS SELECT 1 AS x",
                             "ALTER TABLE thinking_logs ADD COLUMN IF NOT EXISTS",
                             "idx_tl_user_id"}),
    [](const ::testing::TestParamInfo<FailingStatementCase>& p) { return p.param.name; });

TEST_F(StoreMigrationTest, FailingMigrationIsRetriedByEveryPassUntilItSucceeds) {
  sql("CREATE VIEW thinking_logs AS SELECT 1 AS x");
  StderrCapture log;
  auto s = newStore(dbUrl(), kShortPass);
  ASSERT_FALSE(isReady(*s));

  const std::string retryFailed =
      "[quillery] ⚠ 数据库重连失败: 数据库迁移失败: 执行迁移 'ALTER TABLE thinking_logs ADD "
      "COLUMN IF NOT EXISTS' 失败: ";
  ASSERT_TRUE(runUntil([&] { return log.messagesStartingWith(retryFailed).size() >= 2; }))
      << log.text();
  EXPECT_FALSE(isReady(*s));
  // Each pass: the runner's line, then the pass's.
  EXPECT_GE(log.messagesStartingWith("[quillery] ⚠ 数据库迁移失败: ").size(), 3u);

  sql("DROP VIEW thinking_logs");
  ASSERT_TRUE(waitReady(*s, true)) << log.text();
  EXPECT_EQ(log.messages().back(), "[quillery] ✅ 数据库重连成功，记忆系统已就绪");
  EXPECT_EQ(lines(columnsOf("thinking_logs")), kThinkingColumns);
}

// With the text search indexes asked for, a role that may make tables but not extensions, on a
// database where the vector type is already there: the store is ready without them, says so once,
// and its text search still finds what ILIKE finds.
TEST_F(StoreMigrationTest, WithoutTheSearchExtensionsTheStoreServesAndSaysSo) {
  const std::string role = createRole();
  sql("CREATE EXTENSION vector");
  sql("GRANT CREATE ON SCHEMA public TO " + role);

  StderrCapture log;
  // Past the walk at once, so that the search would take the indexes' ways if it had them.
  store::StoreOptions o = withSearchIndexes();
  o.headRows = 1;
  auto s = newStore(urlFor(role, dbName()), o);
  ASSERT_TRUE(isReady(*s)) << log.text();
  const auto warned = log.messagesStartingWith(
      "[quillery] ⚠ 文本搜索索引未建立: 执行迁移 'CREATE EXTENSION IF NOT EXISTS pg_trgm' 失败: "
      "ERROR: ");
  EXPECT_EQ(warned.size(), 1u) << log.text();
  EXPECT_TRUE(warned.empty() || warned[0].ends_with("，回忆的文本搜索将逐行匹配")) << log.text();
  EXPECT_EQ(lines("SELECT extname FROM pg_extension ORDER BY extname"),
            (Lines{"plpgsql", "vector"}));
  EXPECT_EQ(value("SELECT count(*) FROM pg_indexes WHERE indexname LIKE '%trgm'"), "0");

  save(*s, memory("u", "Coffee at nine"));
  save(*s, memory("u", "Tea at ten"));
  for (const char* keyword : {"COFFEE", "co"}) {
    auto found = run(s->SearchByKeyword(Context::Background(), "u", keyword, 10));
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].Content, "Coffee at nine");
  }
}

// With the text search indexes: recall's text search as the store sends it (planned for its values
// on every run), for one of ten users with a long history: a pattern that few rows hold is found
// through them, one that most rows hold by walking the listing index until the limit, and one of
// two characters, which has no trigram, by the walk as well. One or two characters that the walk
// does not find enough of are looked up in the pairs index, with one plan for every pattern.
TEST_F(StoreMigrationTest, TextSearchPlansFollowThePattern) {
  auto s = newStore(dbUrl(), withSearchIndexes());
  ASSERT_TRUE(isReady(*s));
  EXPECT_EQ(lines("SELECT extname FROM pg_extension ORDER BY extname"),
            (Lines{"btree_gin", "pg_trgm", "plpgsql", "vector"}));
  EXPECT_EQ(lines("SELECT indexdef FROM pg_indexes WHERE indexname LIKE '%trgm' ORDER BY 1"),
            (Lines{"CREATE INDEX idx_me_user_content_trgm ON public.memory_entries USING gin "
                   "(user_id, content gin_trgm_ops)",
                   "CREATE INDEX idx_me_user_keywords_trgm ON public.memory_entries USING gin "
                   "(user_id, keywords gin_trgm_ops)",
                   "CREATE INDEX idx_me_user_summary_trgm ON public.memory_entries USING gin "
                   "(user_id, summary gin_trgm_ops)"}));
  EXPECT_EQ(value("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_me_user_text_pairs'"),
            "1");
  // Ten users with 5,000 memories each; ten of u's hold a rare pair.
  sql("INSERT INTO memory_entries (user_id, content, summary, priority, importance) "
      "SELECT CASE WHEN g % 10 = 0 THEN 'u' ELSE 'other ' || g % 10 END, "
      "'memory ' || g || ' 咖啡 ' || repeat('many words of a long history ', 10) || "
      "CASE WHEN g % 4990 = 0 THEN ' 茶壶 Qz' ELSE '' END, "
      "CASE WHEN g % 2 = 0 THEN 'summary ' || g ELSE '' END, g % 4, 1 + g * 7 % 10 "
      "FROM generate_series(1, 50000) g");
  // The rows leave the indexes' pending lists, as they do in the background.
  sql("VACUUM ANALYZE memory_entries");

  const std::string statement =
      "EXPLAIN (COSTS OFF) SELECT id, user_id, content, summary, category, priority, importance, "
      "keywords, session_id, source, access_count, last_access, created_at, updated_at, "
      "expires_at FROM memory_entries WHERE user_id = 'u' AND (content ILIKE $1 OR summary ILIKE "
      "$1 OR keywords ILIKE $1) ORDER BY priority DESC, importance DESC LIMIT 20";
  struct Case {
    const char* pattern;
    const char* expected;
  };
  for (const Case& c : {Case{"%ory 1234%", "Bitmap Index Scan on idx_me_user_content_trgm"},
                        Case{"%MEMORY%", "Index Scan using idx_me_user_listing"},
                        Case{"%咖啡%", "Index Scan using idx_me_user_listing"}}) {
    std::string planned = statement;
    for (size_t at; (at = planned.find("$1")) != std::string::npos;)
      planned.replace(at, 2, std::string("'") + c.pattern + "'");
    const std::string text = printed(planned);
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.pattern << "\n" << text;
  }

  // What the store's search answers: the rows ILIKE finds, in the order's keys (which of the rows
  // that tie come is open), whether the walk through the user's first memories finds enough of them
  // (the first three), finds too few and leaves the search to the indexes (the fourth), or is
  // skipped for a user it found to have a long history (the next three); and one or two characters,
  // which the walk finds enough of (咖啡) or leaves to the pairs index (the rest).
  struct Search {
    const char* keyword;
    int64_t limit;
  };
  for (const Search& c :
       {Search{"MEMORY", 20}, Search{"咖啡", 20}, Search{"summary 4", 20},
        Search{"summary 4", 1200}, Search{"ory 1234", 20}, Search{"no such words", 20},
        Search{"MEMORY", 20}, Search{"茶壶", 20}, Search{"壶", 5}, Search{"qZ", 20},
        Search{"咖啡", 20}, Search{"zq", 20}}) {
    SCOPED_TRACE(::testing::Message() << c.keyword << " limit " << c.limit);
    auto found = run(s->SearchByKeyword(Context::Background(), "u", c.keyword, c.limit));
    ASSERT_TRUE(found) << found.error().message();
    const std::string where = std::string("user_id = 'u' AND (content ILIKE '%") + c.keyword +
                              "%' OR summary ILIKE '%" + c.keyword + "%' OR keywords ILIKE '%" +
                              c.keyword + "%')";
    Lines keys;
    std::set<std::string> ids;
    for (const model::MemoryEntry& m : *found) {
      keys.push_back(std::to_string(m.Priority) + "|" + std::to_string(m.Importance));
      ids.insert(m.ID);
    }
    EXPECT_EQ(keys,
              lines("SELECT priority, importance FROM memory_entries WHERE " + where +
                    " ORDER BY priority DESC, importance DESC LIMIT " + std::to_string(c.limit)));
    EXPECT_EQ(ids.size(), found->size());
    std::string idList;
    for (const std::string& id : ids) idList += (idList.empty() ? "'" : ", '") + id + "'";
    if (!ids.empty()) {
      EXPECT_EQ(
          value("SELECT count(*) FROM memory_entries WHERE id IN (" + idList + ") AND " + where),
          std::to_string(ids.size()));
    }
  }
  // The walk keeps one plan for every pattern: the listing index in its order, stopped at its
  // limit, nothing sorted.
  std::string text = printed(
      "SET plan_cache_mode = force_generic_plan; PREPARE walk(text, text, bigint, bigint) AS "
      "SELECT id, pos, hit FROM (SELECT id, priority, importance, created_at, row_number() OVER "
      "(ORDER BY priority DESC, importance DESC, created_at DESC) AS pos, COALESCE(content ILIKE "
      "$2 OR summary ILIKE $2 OR keywords ILIKE $2, false)::int AS hit FROM memory_entries WHERE "
      "user_id = $1 ORDER BY priority DESC, importance DESC, created_at DESC LIMIT $4) AS head "
      "WHERE hit = 1 OR pos = $4 ORDER BY priority DESC, importance DESC LIMIT $3; EXPLAIN (COSTS "
      "OFF) EXECUTE walk('u', '%x%', 20, 1000)");
  EXPECT_NE(text.find("Index Scan using idx_me_user_listing"), std::string::npos) << text;
  EXPECT_EQ(text.find("Sort"), std::string::npos) << text;

  // The pairs' lookup, one plan for every pattern, common or rare: through the pairs index.
  text = printed(
      "SET plan_cache_mode = force_generic_plan; PREPARE pairs(text, text, bigint, text) AS "
      "SELECT id FROM memory_entries WHERE user_id = $1 AND " +
      std::string(store::kRowTextPairs) +
      " @> quillery_text_pairs($1, lower($4)) AND (content ILIKE $2 OR summary ILIKE $2 OR "
      "keywords ILIKE $2) ORDER BY priority DESC, importance DESC LIMIT $3; EXPLAIN (COSTS OFF) "
      "EXECUTE pairs('u', '%咖啡%', 20, '咖啡')");
  EXPECT_NE(text.find("Bitmap Index Scan on idx_me_user_text_pairs"), std::string::npos) << text;
}

// The listings as the store sends them (the listing's columns, its conditions as the request has
// them, its order, LIMIT and OFFSET), planned for one user with a long history: each must walk an
// index in the listing order and stop at its limit, never read and sort all the user's rows.
struct ListingPlanCase {
  const char* name;
  const char* conditions;  // after "WHERE user_id = $1"
  const char* values;      // EXECUTE's arguments
  const char* index;
};

class StoreListingPlanTest : public StoreMigrationTest,
                             public ::testing::WithParamInterface<ListingPlanCase> {};

TEST_P(StoreListingPlanTest, WalksAnIndexInTheListingOrder) {
  const ListingPlanCase& c = GetParam();
  readyStore();
  // 20,000 memories of one user and a few of others, with every priority, importance and category
  // and distinct creation times.
  sql("INSERT INTO memory_entries (user_id, content, category, priority, importance, created_at) "
      "SELECT CASE WHEN g % 50 = 0 THEN 'other' ELSE 'u' END, 'memory ' || g, "
      "(ARRAY['knowledge','preference','event','task','fact'])[1 + g % 5], g % 4, 1 + g * 7 % 10, "
      "now() - g * interval '1 minute' FROM generate_series(1, 20400) g");
  sql("ANALYZE memory_entries");

  const std::string statement =
      std::string(
          "PREPARE listing AS SELECT id, user_id, content, summary, category, priority, "
          "importance, "
          "keywords, session_id, source, access_count, last_access, created_at, updated_at, "
          "expires_at FROM memory_entries WHERE user_id = $1") +
      c.conditions;
  const std::string text =
      printed(statement + "; EXPLAIN (COSTS OFF) EXECUTE listing(" + c.values + ")");
  EXPECT_NE(text.find(std::string("Index Scan using ") + c.index + " on memory_entries"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Sort"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Listings, StoreListingPlanTest,
    ::testing::Values(
        ListingPlanCase{"List",
                        " AND priority >= $2 ORDER BY priority DESC, importance DESC, "
                        "created_at DESC LIMIT $3 OFFSET $4",
                        "'u', '0', '50', '0'", "idx_me_user_listing"},
        ListingPlanCase{"ListFurtherOn",
                        " AND priority >= $2 ORDER BY priority DESC, "
                        "importance DESC, created_at DESC LIMIT $3 OFFSET $4",
                        "'u', '0', '50', '200'", "idx_me_user_listing"},
        ListingPlanCase{"IntakeWindow",
                        " AND priority >= $2 ORDER BY priority DESC, "
                        "importance DESC, created_at DESC LIMIT $3 OFFSET $4",
                        "'u', '0', '100', '0'", "idx_me_user_listing"},
        ListingPlanCase{"MinImportance",
                        " AND priority >= $2 AND importance >= $3 ORDER BY "
                        "priority DESC, importance DESC, created_at DESC LIMIT "
                        "$4 OFFSET $5",
                        "'u', '0', '8', '50', '0'", "idx_me_user_listing"},
        ListingPlanCase{"Category",
                        " AND category = $2 AND priority >= $3 ORDER BY priority "
                        "DESC, importance DESC, created_at DESC LIMIT $4 OFFSET $5",
                        "'u', 'event', '0', '50', '0'", "idx_me_user_category_listing"},
        ListingPlanCase{"CategoryAndMinImportance",
                        " AND category = $2 AND priority >= $3 AND importance >= $4 ORDER BY "
                        "priority DESC, importance DESC, created_at DESC LIMIT $5 OFFSET $6",
                        "'u', 'event', '0', '7', '10', '0'", "idx_me_user_category_listing"}),
    [](const ::testing::TestParamInfo<ListingPlanCase>& p) { return p.param.name; });

}  // namespace
}  // namespace quillery::storetest
