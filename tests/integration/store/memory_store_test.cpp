// Memory statements of the store against a real PostgreSQL: what an insert writes and copies
// back, the single read and its background access count, listings and their filters, the keyword
// search, replace semantics of an update, category counts, and rows the store cannot read.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "model/instant.hpp"
#include "model/keywords.hpp"
#include "model/rules.hpp"
#include "store_fixture.hpp"

namespace quillery::storetest {
namespace {

using Lines = std::vector<std::string>;
using model::MemoryEntry;
using model::MemoryQuery;

// Reduces a listing to its contents in the order returned, so one vector comparison checks both
// which memories came back and how they were ordered.
std::vector<std::string> contentsOf(const std::vector<MemoryEntry>& mems) {
  std::vector<std::string> out;
  for (const MemoryEntry& m : mems) out.push_back(m.Content);
  return out;
}

// Helpers shared by the memory tests. They read the same row by two routes, through the store and
// by plain SQL, so a test can tell what is stored from what a store call reports.
class StoreMemoryTest : public ReadyStoreTest {
 protected:
  // The store under test, and two on the same database that search with the text search indexes:
  // one walks a short history itself before it would ask them, the other walks one memory only
  // and then asks them (the pairs index for one or two characters, the planned search otherwise).
  std::vector<std::shared_ptr<store::Store>> everySearch() {
    // One options object serves both extra stores. The first is created with only the indexes
    // switched on; headRows is lowered to 1 after that, so it applies to the second store alone.
    // Swapping these steps would leave the longer walk untested.
    store::StoreOptions o;
    o.reconnectInterval = kNoPass;
    o.textSearchIndexes = true;
    auto indexed = newStore(dbUrl(), o);
    EXPECT_TRUE(isReady(*indexed));
    o.headRows = 1;
    auto byIndexes = newStore(dbUrl(), o);
    EXPECT_TRUE(isReady(*byIndexes));
    // The plain store comes first, so a failure in all three points at the search itself and one
    // only in a later store at the index path.
    return {store_, indexed, byIndexes};
  }

  // Reads the column by SQL because GetByID would add an access of its own, and the tests poll
  // this while they wait for a count to land.
  std::string accessCount(const std::string& id) {
    return value("SELECT access_count FROM memory_entries WHERE id = '" + id + "'");
  }

  // Intake's listing, inside its transaction, each memory taken whole.
  static boost::asio::awaitable<Result<std::vector<MemoryEntry>>> candidatesOf(store::Store& s,
                                                                               std::string user) {
    Context ctx;  // named: g++ 12 destroys a temporary passed to an awaited coroutine twice
    // The scope stays alive in this coroutine until it returns, so the listing and every take
    // below run while intake's transaction is still open.
    auto scope = co_await s.BeginIntake(std::move(user));
    if (!scope) co_return std::unexpected(scope.error());
    auto candidates = co_await scope->Candidates(ctx);
    if (!candidates) co_return std::unexpected(candidates.error());
    std::vector<MemoryEntry> out;
    // compared() supplies the number of candidates and take(i) the full memory at that position.
    // The first one that cannot be taken ends the listing with its error, so a caller gets all of
    // them or none.
    for (size_t i = 0; i < candidates->compared().size(); ++i) {
      auto m = candidates->take(i);
      if (!m) co_return std::unexpected(m.error());
      out.push_back(std::move(*m));
    }
    co_return out;
  }

  // Every read of the user's only memory `id` that goes through readMemory, named: the pool's reads
  // and intake's listing inside its transaction, all of which ask for binary rows.
  std::vector<std::pair<std::string, MemoryEntry>> everyRead(store::Store& s, const std::string& id,
                                                             const std::string& user,
                                                             const std::string& keyword) {
    // Each read adds its record only when it succeeded and gave exactly one memory, so the keyword
    // must match that memory and the user must own no other.
    std::vector<std::pair<std::string, MemoryEntry>> out;
    MemoryQuery q;
    q.UserID = user;
    auto listed = run(s.Query(Context(), q));
    if (listed && listed->size() == 1) out.emplace_back("Query", (*listed)[0]);
    std::vector<MemoryEntry> streamed;
    // The sink appends to a local by reference, which works because run() gives the final status
    // back before `streamed` is looked at.
    store::Store::MemorySink sink = [&](const MemoryEntry& m) -> boost::asio::awaitable<Status> {
      streamed.push_back(m);
      co_return Status{};
    };
    Status st = run(s.StreamQuery(Context(), q, std::move(sink)));
    if (st && streamed.size() == 1) out.emplace_back("StreamQuery", streamed[0]);
    auto found = run(s.SearchByKeyword(Context(), user, keyword, 0));
    if (found && found->size() == 1) out.emplace_back("SearchByKeyword", (*found)[0]);
    auto candidates = run(candidatesOf(s, user));
    if (candidates && candidates->size() == 1) out.emplace_back("Candidates", (*candidates)[0]);
    // Last: it counts the access afterwards, which changes the row.
    auto one = run(s.GetByID(Context(), id));
    if (one && one->has_value()) out.emplace_back("GetByID", **one);
    // A read that failed is reported here without stopping the test, so the caller still compares
    // the records that did arrive. Five is the number of reads above; adding a read means raising
    // it.
    if (out.size() != 5) ADD_FAILURE() << "only " << out.size() << " of the reads gave the memory";
    return out;
  }
};

// Pins the exact text of the join: no brackets, no spaces, six decimals even for whole numbers,
// and no exponent for large values. A tiny negative keeps its sign, so -1e-7 becomes -0.000000,
// and an empty list gives an empty string.
TEST(StoreJoinFloatsTest, SixFixedDecimalsJoinedByCommas) {
  struct Case {
    std::vector<float> in;
    std::string out;
  };
  const Case cases[] = {
      {{}, ""},
      {{0.5f, -1.0f, 0.25f}, "0.500000,-1.000000,0.250000"},
      {{-1e-7f}, "-0.000000"},
      {{1e10f}, "10000000000.000000"},
      // Rounded to the nearest at the sixth decimal.
      {{0.125f, 2.0f / 3.0f, -0.0000015f}, "0.125000,0.666667,-0.000002"},
  };
  for (const Case& c : cases) EXPECT_EQ(store::joinFloats(c.in), c.out);
}

// Save fills in a source of "conversation" and an importance of 5, and does so in the caller's
// record as well as in the row. Only zero counts as an importance left out: -3 is stored as it is.
TEST_F(StoreMemoryTest, SaveAppliesItsTwoDefaultsAndCopiesBackOnlyIdAndCreationTime) {
  struct Case {
    const char* source;
    int64_t importance;
    const char* storedSource;
    int64_t storedImportance;
  };
  const Case cases[] = {
      {"", 0, "conversation", 5},
      {"", -3, "conversation", -3},
      {"manual", 7, "manual", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + "/" + std::to_string(c.importance));
    MemoryEntry m = memory("saver", "a memory", 2, c.importance);
    m.Source = c.source;
    // The record is passed as an lvalue and inspected afterwards, since Save reports the new id
    // and creation time by writing them into it.
    Status st = run(store_->Save(Context(), m));
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_TRUE(isCanonicalUuid(m.ID)) << m.ID;
    EXPECT_FALSE(m.CreatedAt.isZero());
    EXPECT_EQ(m.Source, c.storedSource);
    EXPECT_EQ(m.Importance, c.storedImportance);
    // The row holds the insert time in these, but they are not read back.
    EXPECT_TRUE(m.LastAccess.isZero());
    EXPECT_TRUE(m.UpdatedAt.isZero());
    EXPECT_EQ(m.AccessCount, 0);

    // Compares the row in one go, with columns joined by '|' and booleans shown as t. For the
    // first case the line is conversation|5|[]|t|t|0|t|t; the last two flags show that all three
    // timestamps start out equal.
    EXPECT_EQ(lines("SELECT source, importance, keywords, embedding IS NULL, expires_at IS NULL, "
                    "access_count, last_access = created_at, updated_at = created_at FROM "
                    "memory_entries WHERE id = '" +
                    m.ID + "'"),
              (Lines{std::string(c.storedSource) + "|" + std::to_string(c.storedImportance) +
                     "|[]|t|t|0|t|t"}));
    auto got = get(m.ID);
    ASSERT_TRUE(got);
    // The copied-back creation time has to equal the one a later read gives, not merely come
    // close, so callers can use the saved record without reading it again.
    EXPECT_EQ(got->CreatedAt, m.CreatedAt);
    EXPECT_EQ(got->LastAccess, m.CreatedAt);
    EXPECT_EQ(got->UpdatedAt, m.CreatedAt);
    EXPECT_FALSE(got->Keywords.has_value()) << "stored \"[]\" reads back absent";
  }
}

// Gives each text column a value of its own, so that two columns swapped in the insert or in the
// read would show up as a mismatch.
TEST_F(StoreMemoryTest, EveryWrittenFieldReadsBack) {
  MemoryEntry m = memory("reader", "full content", 3, 8);
  m.Summary = "sum";
  m.Category = "work";
  // The list holds a character that gets escaped, a duplicate and an empty string. All of them
  // must come back in the same order: keywords are neither deduplicated nor filtered.
  m.Keywords = std::vector<std::string>{"a<b", "x", "x", ""};
  m.SessionID = "session-1";
  m.Source = "manual";
  m.ExpiresAt = model::ParseInstant("2030-01-02 03:04:05.123456+08");
  ASSERT_TRUE(m.ExpiresAt);
  std::string id = save(*store_, m);
  ASSERT_FALSE(id.empty());

  EXPECT_EQ(value("SELECT keywords FROM memory_entries WHERE id = '" + id + "'"),
            R"(["a\u003cb","x","x",""])");
  auto got = get(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, id);
  EXPECT_EQ(got->UserID, "reader");
  EXPECT_EQ(got->Content, "full content");
  EXPECT_EQ(got->Summary, "sum");
  EXPECT_EQ(got->Category, "work");
  EXPECT_EQ(got->Priority, 3);
  EXPECT_EQ(got->Importance, 8);
  EXPECT_EQ(got->Keywords, m.Keywords);
  EXPECT_EQ(got->SessionID, "session-1");
  EXPECT_EQ(got->Source, "manual");
  EXPECT_TRUE(got->Embedding.empty());
  ASSERT_TRUE(got->ExpiresAt);
  // The same instant, reported in the session's zone (UTC here).
  EXPECT_EQ(got->ExpiresAt->utcMicros, m.ExpiresAt->utcMicros);
  // 03:04:05 at +08 less eight hours is 19:04:05 on the previous day, and the microseconds survive
  // unchanged.
  EXPECT_EQ(model::FormatRFC3339(*got->ExpiresAt), "2030-01-01T19:04:05.123456Z");

  // A present but empty list is stored like an absent one and reads back absent.
  MemoryEntry empty = memory("reader", "no keywords");
  empty.Keywords = std::vector<std::string>{};
  std::string emptyID = save(*store_, empty);
  EXPECT_EQ(value("SELECT keywords FROM memory_entries WHERE id = '" + emptyID + "'"), "[]");
  auto gotEmpty = get(emptyID);
  ASSERT_TRUE(gotEmpty);
  EXPECT_FALSE(gotEmpty->Keywords.has_value());
}

// The embedding is write-only for the store: it can be checked by SQL alone, and a read leaves the
// field empty even when the column is filled.
TEST_F(StoreMemoryTest, EmbeddingIsStoredInTheVectorColumn) {
  MemoryEntry m = memory("vec", "with an embedding");
  std::string expected = "[";
  // These four values are exact in binary floating point, so the text the database prints for them
  // does not depend on rounding.
  const float pattern[] = {0.5f, -1.0f, 0.25f, 0.0f};
  const char* const shown[] = {"0.5", "-1", "0.25", "0"};
  // The column takes exactly 1536 components, so the four values are repeated 384 times. The
  // expected text is built in the same loop to keep both in step.
  for (int i = 0; i < 1536; ++i) {
    m.Embedding.push_back(pattern[i % 4]);
    if (i > 0) expected += ",";
    expected += shown[i % 4];
  }
  expected += "]";
  std::string id = save(*store_, m);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(value("SELECT embedding::text FROM memory_entries WHERE id = '" + id + "'"), expected);
  auto got = get(id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Embedding.empty()) << "the column is never read";
}

// The store does no checking of its own for these inputs; the column types decide. The two integer
// cases lie one past either end of the 32-bit range, which shows that a 64-bit field is refused
// and not wrapped into a valid number.
TEST_F(StoreMemoryTest, SaveOfWhatTheColumnsRefuseFailsWithTheDatabaseErrorAndStoresNothing) {
  struct Case {
    const char* name;
    void (*change)(MemoryEntry&);
    const char* errorHas;
  };
  const Case cases[] = {
      {"user id of 65 characters", [](MemoryEntry& m) { m.UserID = std::string(65, 'u'); },
       "too long"},
      {"session id of 65 characters", [](MemoryEntry& m) { m.SessionID = std::string(65, 's'); },
       "too long"},
      {"category of 33 characters", [](MemoryEntry& m) { m.Category = std::string(33, 'c'); },
       "too long"},
      {"priority beyond 32 bits", [](MemoryEntry& m) { m.Priority = 2147483648LL; },
       "out of range"},
      {"importance beyond 32 bits", [](MemoryEntry& m) { m.Importance = -2147483649LL; },
       "out of range"},
      {"embedding of 3 components",
       [](MemoryEntry& m) {
         m.Embedding = {0.5f, -1.0f, 0.25f};
       },
       "1536"},
      {"embedding with a NaN",
       [](MemoryEntry& m) {
         m.Embedding.assign(1536, 0.5f);
         // The vector has the right length here, so the refusal must come from the NaN itself and
         // not from the dimension check of the case before.
         m.Embedding[7] = std::numeric_limits<float>::quiet_NaN();
       },
       "ERROR: "},
      // Never stored cut short at the byte 0.
      {"content holding U+0000",
       [](MemoryEntry& m) { m.Content = std::string("before\0after", 12); }, "0x00"},
      {"summary holding U+0000", [](MemoryEntry& m) { m.Summary = std::string("s\0", 2); }, "0x00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryEntry m = memory("refused", "content");
    // Every case starts from a record that would be accepted and spoils one field, so the error
    // can have only that cause.
    c.change(m);
    std::string user = m.UserID;
    Status st = run(store_->Save(Context(), m));
    ASSERT_FALSE(st);
    // Unchanged: the database's own text, no prefix of the store.
    EXPECT_TRUE(st.error().message().starts_with("ERROR: ")) << st.error().message();
    EXPECT_NE(st.error().message().find(c.errorHas), std::string::npos) << st.error().message();
    // A failed save must leave the record looking unsaved, or a caller could take the id for that
    // of a stored row.
    EXPECT_TRUE(m.ID.empty());
    EXPECT_TRUE(m.CreatedAt.isZero());
  }
  // Counts the whole table after all cases, because some of them change the user id and a count
  // for one user would overlook those rows.
  EXPECT_EQ(value("SELECT count(*) FROM memory_entries"), "0");
}

// An unknown id and a malformed one are different outcomes: the first is a success holding no
// memory, the second an error raised when the database cannot read the text as a uuid.
TEST_F(StoreMemoryTest, GetByIDOfAnUnknownOrMalformedId) {
  auto none = run(store_->GetByID(Context(), "5f3e6a0c-0000-4000-8000-000000000000"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  auto bad = run(store_->GetByID(Context(), "abc"));
  ASSERT_FALSE(bad);
  const Error& err = bad.error();
  ASSERT_NE(err.cause(), nullptr);
  // The message is the store's prefix followed by the cause's own text, and the cause stays
  // reachable as a separate error for callers that need the original.
  EXPECT_EQ(err.message(), "查询记忆失败: " + err.cause()->message());
  EXPECT_NE(err.cause()->message().find("uuid"), std::string::npos) << err.message();
}

// The access is counted after the read has been answered, so each step waits for the count before
// going on. Without the wait, the second read could see 0 or 1.
TEST_F(StoreMemoryTest, SingleReadCountsTheAccessInTheBackgroundEvenWhenTheCallerCancels) {
  std::string id = save(*store_, memory("counted", "read me"));
  ASSERT_FALSE(id.empty());

  Context ctx;
  auto first = run(store_->GetByID(ctx, id));
  ctx.cancel();  // the request is over; its count must still land
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->AccessCount, 0) << "a read shows the count from before itself";
  EXPECT_EQ((*first)->LastAccess, (*first)->CreatedAt);
  // The count is polled because nothing returned by GetByID tells when the background write has
  // finished.
  ASSERT_TRUE(runUntil([&] { return accessCount(id) == "1"; }));

  auto second = get(id);
  // This read shows the state left by the first one: a count of 1 and an access time later than
  // the creation. Its own access then brings the stored count to 2.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->AccessCount, 1);
  EXPECT_GT(second->LastAccess.utcMicros, second->CreatedAt.utcMicros);
  ASSERT_TRUE(runUntil([&] { return accessCount(id) == "2"; }));
  // Only the access columns move.
  EXPECT_EQ(value("SELECT updated_at = created_at FROM memory_entries WHERE id = '" + id + "'"),
            "t");
}

TEST_F(StoreMemoryTest, ConcurrentReadsAreEachCountedOnce) {
  // Reads that come in while a count is being written are summed per memory and written together;
  // none may be lost or counted twice, whatever form of the id the reader used.
  const std::vector<std::string> ids = {save(*store_, memory("many", "a")),
                                        save(*store_, memory("many", "b")),
                                        save(*store_, memory("many", "c"))};
  // The uneven numbers make the rows distinguishable: a count added to the wrong memory would
  // disturb two totals. Together they make the 166 answers awaited below.
  const int reads[] = {120, 45, 1};
  std::string upper = ids[0];
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  int answered = 0;
  for (size_t m = 0; m < ids.size(); ++m) {
    for (int i = 0; i < reads[m]; ++i) {
      // Every second read of the first memory uses the upper-case id, so 60 of its 120 reads come
      // in each spelling. Both name the same row, and a sum kept per spelling must still add up to
      // 120.
      const std::string id = (m == 0 && i % 2 == 1) ? upper : ids[m];
      // Starting the reads without awaiting them lets them overlap, which is what makes counts
      // pile up behind a write in progress. The id is captured by value because the loop variable
      // is gone by the time the read runs.
      boost::asio::co_spawn(
          *io_,
          [&answered, s = store_, id]() -> boost::asio::awaitable<void> {
            auto r = co_await s->GetByID(Context(), id);
            if (r && r->has_value()) ++answered;
          },
          boost::asio::detached);
    }
  }
  // Waits for the answers as well as the counts: a total that matches while reads are still open
  // would prove nothing.
  ASSERT_TRUE(runUntil([&] {
    return answered == 166 && accessCount(ids[0]) == "120" && accessCount(ids[1]) == "45" &&
           accessCount(ids[2]) == "1";
  })) << answered
      << " " << accessCount(ids[0]) << " " << accessCount(ids[1]) << " " << accessCount(ids[2]);
  // Nothing more arrives afterwards.
  runUntil([] { return false; }, std::chrono::milliseconds(300));
  // The 300 ms run just before gives a duplicate write time to arrive. Checking only at the moment
  // the totals first match would miss a count that overshoots later.
  EXPECT_EQ(accessCount(ids[0]), "120");
  EXPECT_EQ(accessCount(ids[1]), "45");
}

TEST_F(StoreMemoryTest, CloseWritesTheCountsOfReadsAlreadyAnswered) {
  // A read is answered before its access is written; the service stopping right after must not
  // lose the count.
  const std::string id = save(*store_, memory("closing", "read then stop"));
  int answered = 0;
  for (int i = 0; i < 60; ++i) {
    boost::asio::co_spawn(
        *io_,
        [&answered, s = store_, id]() -> boost::asio::awaitable<void> {
          auto r = co_await s->GetByID(Context(), id);
          if (r && r->has_value()) ++answered;
        },
        boost::asio::detached);
  }
  // Waits for the answers only and deliberately not for the counts, so that some accesses may
  // still be unwritten when Close is called.
  ASSERT_TRUE(runUntil([&] { return answered == 60; }));
  // Close has to finish the pending counts before it completes, since the check that follows reads
  // the row once and does not poll.
  ASSERT_TRUE(run(store_->Close()));
  EXPECT_EQ(accessCount(id), "60");
}

// Listings go by higher priority, then higher importance, then the newer memory. With no filters
// that gives D (3), A and B (2), C and G (1), E (0); F has priority -1 and stays out, because a
// priority bound of 0 means "at least 0".
TEST_F(StoreMemoryTest, QueryFiltersInClauseOrderAndOrdersByPriorityImportanceAndAge) {
  // content: category, priority, importance, minutes ago
  seed(
      [] {
        MemoryEntry m = memory("q", "A", 2, 5);
        m.Category = "work";
        return m;
      }(),
      1);
  // B differs from A only in being a minute older, so their order is decided by age alone.
  seed(
      [] {
        MemoryEntry m = memory("q", "B", 2, 5);
        m.Category = "work";
        return m;
      }(),
      2);
  // C has a higher importance than A and B but a lower priority, and so shows that priority is
  // compared first.
  seed(
      [] {
        MemoryEntry m = memory("q", "C", 1, 9);
        m.Category = "work";
        return m;
      }(),
      3);
  seed(
      [] {
        MemoryEntry m = memory("q", "D", 3, 1);
        m.Category = "home";
        return m;
      }(),
      4);
  seed(
      [] {
        MemoryEntry m = memory("q", "E", 0, 7);
        m.Category = "home";
        return m;
      }(),
      5);
  // F appears only in the cases whose priority bound is negative, as that bound is then left out
  // of the query.
  seed(
      [] {
        MemoryEntry m = memory("q", "F", -1, 9);
        m.Category = "work";
        return m;
      }(),
      6);
  // G's category differs from "work" in case only; the category filter compares exact text, so
  // neither spelling finds the other.
  seed(
      [] {
        MemoryEntry m = memory("q", "G", 1, 3);
        m.Category = "Work";
        return m;
      }(),
      7);
  // Would be listed first of all if the user filter were lost: priority 3 as D has, but with
  // importance 9 against 1.
  seed(
      [] {
        MemoryEntry m = memory("someone else", "X", 3, 9);
        m.Category = "work";
        return m;
      }(),
      8);

  // Priority and minImportance are lower bounds. With priority 2 the result is D, A, B, and with
  // minImportance 6 it is C (9) and E (7). A limit of 0 asks for the default, so offset 5 alone
  // still returns the sixth memory, E.
  struct Case {
    const char* category;
    int64_t priority;
    int64_t minImportance;
    int64_t limit;
    int64_t offset;
    std::vector<std::string> contents;
  };
  const Case cases[] = {
      {"", 0, 0, 0, 0, {"D", "A", "B", "C", "G", "E"}},
      {"work", 0, 0, 0, 0, {"A", "B", "C"}},
      {"Work", 0, 0, 0, 0, {"G"}},
      {"", 2, 0, 0, 0, {"D", "A", "B"}},
      {"", 0, 6, 0, 0, {"C", "E"}},
      {"work", 1, 6, 0, 0, {"C"}},
      {"work", 0, 3, 0, 0, {"A", "B", "C"}},
      // A negative bound adds no clause: the negative priority shows, and later numbers shift.
      {"", -1, 0, 0, 0, {"D", "A", "B", "C", "G", "E", "F"}},
      {"home", -1, 5, 0, 0, {"E"}},
      {"", -1, 8, 0, 0, {"C", "F"}},
      {"", 0, 0, 2, 1, {"A", "B"}},
      {"", 0, 0, 0, 5, {"E"}},
      {"nothing", 0, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "category '" << c.category << "' priority " << c.priority << " importance "
                 << c.minImportance << " limit " << c.limit << " offset " << c.offset);
    MemoryQuery q;
    q.UserID = "q";
    q.Category = c.category;
    q.Priority = c.priority;
    q.MinImportance = c.minImportance;
    q.Limit = c.limit;
    q.Offset = c.offset;
    auto r = run(store_->Query(Context(), q));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(contentsOf(*r), c.contents);
  }
}

// The seeder and the tests predict listings with the model's order; the database must agree.
TEST_F(StoreMemoryTest, TheDatabaseListsInTheModelsListingOrder) {
  // As 37 and 60 share no factor, the 60 ages are all different and no two rows tie completely.
  // Priorities 0 to 2 and importances 1 to 4 form twelve groups of five rows, so each of the three
  // sort keys has to decide some pairs. Row 1, for example, has priority 1, importance 4 and an
  // age of 37 minutes.
  sql("INSERT INTO memory_entries (user_id, content, priority, importance, created_at) SELECT "
      "'order', 'memory ' || n, n % 3, (n * 7) % 4 + 1, NOW() - ((n * 37) % 60) * INTERVAL '1 "
      "minute' FROM generate_series(0, 59) AS n");
  // The limit of 100 lies above the 60 rows, so the listing is complete and not cut at a default.
  auto listed = run(store_->Query(Context(), model::UserListing("order", 100)));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 60u);
  // Comparing neighbours is enough for an ordering, and with no complete ties each pair must be
  // strictly in order.
  for (size_t k = 0; k + 1 < listed->size(); ++k) {
    EXPECT_TRUE(model::ListedBefore((*listed)[k], (*listed)[k + 1]))
        << (*listed)[k].Content << " listed before " << (*listed)[k + 1].Content;
  }
}

TEST_F(StoreMemoryTest, ListingLimitsDefaultWhenZeroOrNegative) {
  sql("INSERT INTO memory_entries (user_id, content) SELECT 'many', 'memory ' || n "
      "FROM generate_series(1, 25) AS n");
  struct Case {
    int64_t limit;
    size_t query;
    size_t search;
  };
  // A listing defaults to 10 and a search to 20, and a negative limit counts as none given. The 25
  // rows exceed both defaults, so a default is visible as a cut; a limit of 30 then returns all
  // 25.
  const Case cases[] = {{0, 10, 20}, {-5, 10, 20}, {11, 11, 11}, {30, 25, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    MemoryQuery q;
    q.UserID = "many";
    q.Limit = c.limit;
    auto listed = run(store_->Query(Context(), q));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->size(), c.query);
    auto found = run(store_->SearchByKeyword(Context(), "many", "memory", c.limit));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->size(), c.search);
  }
}

// No two of this user's memories share both priority and importance, so the expected order does
// not depend on when each was saved.
TEST_F(StoreMemoryTest, KeywordSearchMatchesContentSummaryAndKeywordTextCaseInsensitively) {
  auto with = [](const char* content, int64_t priority, int64_t importance,
                 model::Keywords keywords = std::nullopt, const char* summary = "") {
    MemoryEntry m = memory("s", content, priority, importance);
    m.Keywords = std::move(keywords);
    m.Summary = summary;
    return m;
  };
  save(*store_, with("Green TEA in the morning", 1, 5));
  save(*store_, with("bought 50 apples", 2, 5));
  // Holds 50 in its summary only, so finding it for "50%" proves that the summary is searched too.
  save(*store_, with("sale", 1, 6, std::nullopt, "discount 50% off"));
  save(*store_, with("x<y holds", 1, 4, std::vector<std::string>{"a<b"}));
  // Matches "tea" through its keywords alone and has a negative priority: a search, unlike a
  // listing with priority bound 0, does not hide such memories.
  save(*store_, with("negative one", -1, 5, std::vector<std::string>{"tea"}));
  save(*store_, with("drinks", 1, 3, std::vector<std::string>{"Beverage"}));
  save(*store_, memory("someone else", "tea for another user"));

  struct Case {
    const char* keyword;
    int64_t limit;
    std::vector<std::string> contents;
  };
  const Case cases[] = {
      {"tea", 0, {"Green TEA in the morning", "negative one"}},
      {"TeA", 0, {"Green TEA in the morning", "negative one"}},
      // The percent sign is a wildcard: any text holding 50.
      {"50%", 0, {"bought 50 apples", "sale"}},
      // The keyword column is matched as its stored text.
      {"[]", 0, {"bought 50 apples", "sale", "Green TEA in the morning"}},
      {"beverage", 0, {"drinks"}},
      {"<", 0, {"x<y holds"}},
      {"a<b", 0, {}},
      {"u003c", 0, {"x<y holds"}},
      {"", 3, {"bought 50 apples", "sale", "Green TEA in the morning"}},
      {"",
       0,
       {"bought 50 apples", "sale", "Green TEA in the morning", "x<y holds", "drinks",
        "negative one"}},
      {"no such text", 0, {}},
  };
  // All three stores must give the same contents in the same order, so switching on the indexes
  // may change the speed of a search but not its result.
  for (const auto& searching : everySearch()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "keyword '" << c.keyword << "' limit " << c.limit);
      auto r = run(searching->SearchByKeyword(Context(), "s", c.keyword, c.limit));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(contentsOf(*r), c.contents);
    }
  }
}

// Patterns whose characters have no case are matched with LIKE, the rest with ILIKE: either way the
// search finds what ILIKE finds.
TEST_F(StoreMemoryTest, KeywordSearchFindsWhatIlikeFindsWhateverThePatternsCharacters) {
  // Mixes scripts without case with ones that have it, including full-width letters, and
  // characters whose case mapping is irregular, such as ß and İ. These are where a wrong choice
  // between LIKE and ILIKE would lose a match.
  const char* const texts[] = {"我爱喝咖啡", "咖啡馆在ＡＢ大楼", "ａｂ小写", "Café au lait",
                               "CAFÉ",       "１００％满意",     "テスト中", "中_文",
                               "中x文",      "咖啡和茶",         "Straße",   "İstanbul"};
  for (const char* t : texts) save(*store_, memory("w", t));
  // Wildcards are part of the patterns: 中_文 matches both 中_文 and 中x文, while the escaped 中\_文
  // matches only the text with a real underscore. A lone % or _ matches every text here.
  const char* const patterns[] = {
      "咖啡",    "咖啡%茶",      "ＡＢ",    "ａｂ",     "café", "É",  "１００％", "テスト", "中_文",
      "中\\_文", "咖啡馆在ａｂ", "STRASSE", "i̇stanbul", "ß",    "、", "％",       "%",      "_",
      "x_"};
  for (const auto& searching : everySearch()) {
    for (const char* p : patterns) {
      SCOPED_TRACE(p);
      // The limit of 100 exceeds the twelve texts, so a difference from the expected set cannot
      // come from cutting the result.
      auto r = run(searching->SearchByKeyword(Context(), "w", p, 100));
      ASSERT_TRUE(r) << r.error().message();
      std::vector<std::string> found = contentsOf(*r);
      // The search returns its listing order and the SQL below another one. Both sides are sorted
      // by bytes here, so only the sets are compared.
      std::sort(found.begin(), found.end());
      std::string quoted;
      // Doubles single quotes so the pattern can stand inside an SQL literal. Percent signs,
      // underscores and backslashes are left alone, because both sides must receive the same
      // pattern.
      for (const char* c = p; *c; ++c)
        quoted += *c == '\'' ? std::string("''") : std::string(1, *c);
      // The expected set is asked of the database and not written out, since how ILIKE folds
      // characters such as ß or İ depends on the database's locale.
      std::vector<std::string> want =
          lines("SELECT content FROM memory_entries WHERE user_id = 'w' AND (content ILIKE '%" +
                quoted + "%' OR summary ILIKE '%" + quoted + "%' OR keywords ILIKE '%" + quoted +
                "%') ORDER BY content COLLATE \"C\"");
      std::sort(want.begin(), want.end());
      EXPECT_EQ(found, want);
    }
  }
}

// Memories of tens of thousands of keywords each: reading their rows into records takes as long as
// the client made them large, so the store does it on the worker, and the thread that serves every
// other request goes on turning meanwhile (here, a timer every millisecond). Read on that thread,
// as they once were, they held it for as long as reading them takes (measured below).
TEST_F(StoreMemoryTest, LargeRowsAreReadOffTheServingThread) {
  // The database builds the 40 JSON arrays itself, so the setup does not have to send 800,000
  // keywords. Each entry carries its row number, as in k1_1, so the rows differ.
  sql("INSERT INTO memory_entries (user_id, content, keywords) SELECT 'kw', 'memory ' || g, "
      "(SELECT '[' || string_agg('\"k' || g || '_' || i || '\"', ',') || ']' FROM "
      "generate_series(1, 20000) i) FROM generate_series(1, 40) g");

  using Clock = std::chrono::steady_clock;
  // Shared with the ticker, which outlives this body (the io_context runs on at the end).
  struct Ticks {
    bool on = true;
    Clock::duration longestGap{};
  };
  // Shared ownership keeps the flag and the measurement alive for as long as either this body or
  // the ticker still uses them.
  auto ticks = std::make_shared<Ticks>();
  boost::asio::co_spawn(
      *io_,
      [ticks]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        Clock::time_point last = Clock::now();
        while (ticks->on) {
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(boost::asio::use_awaitable);
          // The gap covers the timer's own millisecond plus any time the thread was busy with
          // something else, so one long block shows up as one long gap. Keeping the maximum, not
          // an average, is what makes it visible.
          ticks->longestGap = std::max(ticks->longestGap, Clock::now() - last);
          last = Clock::now();
        }
      },
      boost::asio::detached);
  MemoryQuery q;
  q.UserID = "kw";
  q.Limit = 40;
  auto listed = run(store_->Query(Context(), q));
  auto found = run(store_->SearchByKeyword(Context(), "kw", "memory", 40));
  // Stops the ticker before the assertions, so that an early return from a failed one does not
  // leave it running. It ends after its current wait.
  ticks->on = false;
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(listed->size(), 40u);
  ASSERT_EQ(found->size(), 40u);
  EXPECT_EQ((*found)[0].Keywords->size(), 20000u);

  // What reading the 40 keyword lists costs on one thread.
  const std::vector<std::string> texts =
      lines("SELECT keywords FROM memory_entries WHERE user_id = 'kw'");
  // The same lists are parsed here on the test's thread to get a baseline from this very machine.
  // A fixed limit in milliseconds would fail on slow machines and prove little on fast ones.
  const Clock::time_point readStart = Clock::now();
  size_t keywords = 0;
  // Summing the sizes uses each parsed result, and the total confirms that the baseline covered
  // all 40 lists of 20,000.
  for (const std::string& t : texts) keywords += model::ParseKeywords(t)->size();
  const Clock::duration reading = Clock::now() - readStart;
  EXPECT_EQ(keywords, 40u * 20000u);
  // The longest gap over both calls must stay under half the cost of parsing the lists once.
  // Parsing them in one go on the serving thread would by itself exceed that.
  EXPECT_LT(ticks->longestGap, reading / 2)
      << std::chrono::duration_cast<std::chrono::milliseconds>(ticks->longestGap).count()
      << " ms without a turn; reading takes "
      << std::chrono::duration_cast<std::chrono::milliseconds>(reading).count() << " ms";
}

TEST_F(StoreMemoryTest, UpdateReplacesTheEditableColumnsFromTheRecordAsItIs) {
  MemoryEntry m = memory("updater", "original", 3, 8);
  m.Summary = "sum";
  m.Category = "work";
  m.Keywords = std::vector<std::string>{"k"};
  m.SessionID = "sess";
  m.Source = "manual";
  std::string id = save(*store_, m);
  ASSERT_FALSE(id.empty());
  // Moves the columns that an update must leave alone away from their insert values, so that
  // resetting any of them would show. The old updated_at likewise makes its refresh visible.
  sql("UPDATE memory_entries SET access_count = 4, created_at = NOW() - INTERVAL '1 hour', "
      "last_access = NOW() - INTERVAL '1 hour', updated_at = NOW() - INTERVAL '1 hour', "
      "expires_at = NOW() + INTERVAL '1 day' WHERE id = '" +
      id + "'");
  // Taken after the preparation and before either update; the comparison at the end therefore
  // covers the refused update as well as the successful one.
  Lines untouched = lines(
      "SELECT user_id, session_id, access_count, last_access, created_at, expires_at FROM "
      "memory_entries WHERE id = '" +
      id + "'");

  // A text holding U+0000 is refused whole; the row keeps what it had.
  MemoryEntry nul = m;
  nul.ID = id;
  // The explicit length of 8 is needed because building the string from the literal alone would
  // stop at the zero byte and give just "cut".
  nul.Content = std::string("cut\0here", 8);
  Status refused = run(store_->Update(Context(), nul));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("ERROR: ")) << refused.error().message();
  EXPECT_EQ(value("SELECT content FROM memory_entries WHERE id = '" + id + "'"), "original");

  // Only the id and the importance are set, so the update must write everything else as empty. It
  // is a replacement, not a merge: a caller wanting to change one field has to read the record
  // first.
  MemoryEntry replacement;
  replacement.ID = id;
  replacement.Importance = 9;
  Status st = run(store_->Update(Context(), replacement));
  ASSERT_TRUE(st) << st.error().message();

  // The expected line reads as empty content, summary and category, priority 0, importance 9, no
  // keywords and an empty source. Unlike Save, Update does not turn the empty source into
  // "conversation".
  EXPECT_EQ(lines("SELECT content, summary, category, priority, importance, keywords, source, "
                  "updated_at > NOW() - INTERVAL '1 minute' FROM memory_entries WHERE id = '" +
                  id + "'"),
            (Lines{"|||0|9|[]||t"}));
  EXPECT_EQ(lines("SELECT user_id, session_id, access_count, last_access, created_at, expires_at "
                  "FROM memory_entries WHERE id = '" +
                  id + "'"),
            untouched);
}

TEST_F(StoreMemoryTest, UpdateAndDeleteOfUnknownIdsSucceedAndMalformedIdsFailUnwrapped) {
  std::string id = save(*store_, memory("deleter", "stays"));
  const std::string unknown = "5f3e6a0c-0000-4000-8000-000000000000";
  MemoryEntry m = memory("deleter", "never written");
  m.ID = unknown;
  // Matching no row counts as success for both calls, so a caller cannot tell from the status
  // whether the memory existed.
  EXPECT_TRUE(run(store_->Update(Context(), m)));
  EXPECT_TRUE(run(store_->Delete(Context(), unknown)));
  // Also shows that an update of an unknown id does not insert the record.
  EXPECT_EQ(lines("SELECT content FROM memory_entries"), (Lines{"stays"}));

  // A malformed id is refused by the database, and its text is passed on as it is. GetByID, in
  // contrast, puts the store's own prefix in front.
  m.ID = "abc";
  Status updated = run(store_->Update(Context(), m));
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().message().starts_with("ERROR: ")) << updated.error().message();
  Status deleted = run(store_->Delete(Context(), "abc"));
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().message().starts_with("ERROR: ")) << deleted.error().message();

  EXPECT_TRUE(run(store_->Delete(Context(), id)));
  EXPECT_EQ(value("SELECT count(*) FROM memory_entries"), "0");
  // After the delete the id behaves like one that never existed: a successful read without a
  // memory.
  auto gone = run(store_->GetByID(Context(), id));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(StoreMemoryTest, CategoriesAreCountedByExactTextOverEveryPriority) {
  // A user without memories gets an empty map and not an error.
  auto empty = run(store_->GetCategories(Context(), "nobody"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // "Work" is saved with priorities 1 and 0 and must count as 2, "work" stays a category of its
  // own, and "knowledge" is counted even though its priority of -1 would keep it out of a default
  // listing.
  for (auto [category, priority] : std::vector<std::pair<const char*, int64_t>>{
           {"Work", 1}, {"Work", 0}, {"work", 1}, {"knowledge", -1}}) {
    MemoryEntry m = memory("counter", "m", priority);
    m.Category = category;
    save(*store_, m);
  }
  save(*store_, memory("someone else", "m"));
  auto counts = run(store_->GetCategories(Context(), "counter"));
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"Work", 2}, {"knowledge", 1}, {"work", 1}}));
}

TEST_F(StoreMemoryTest, ARowWithANullWhereTextIsExpectedFailsEveryReadThatMeetsIt) {
  save(*store_, memory("nulls", "readable"));
  // Inserted by SQL because a record's summary is a plain string: saved through the store, it
  // would be written as empty text and not as NULL.
  std::string id = value(
      "INSERT INTO memory_entries (user_id, content, summary) VALUES ('nulls', 'no "
      "summary', NULL) RETURNING id");

  MemoryQuery q;
  q.UserID = "nulls";
  // The user's other memory is readable, yet the listing fails as a whole: a row that cannot be
  // read is not dropped silently from the result.
  auto listed = run(store_->Query(Context(), q));
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with("扫描记忆行失败: ")) << listed.error().message();
  ASSERT_NE(listed.error().cause(), nullptr);

  // The empty keyword matches every memory of the user, so the search has to read the broken row
  // too.
  auto found = run(store_->SearchByKeyword(Context(), "nulls", "", 0));
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message().starts_with("扫描记忆行失败: ")) << found.error().message();

  // For a single read the message begins with the query prefix; the scan prefix belongs to reads
  // that return several rows.
  auto one = run(store_->GetByID(Context(), id));
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().message().starts_with("查询记忆失败: ")) << one.error().message();

  // The consolidation pass lists through the same read and wraps its failure.
  auto consolidated = run(store_->ConsolidateMemories(Context(), "nulls"));
  // Both prefixes appear, outermost first: the pass adds its own in front of the one the listing
  // already gave.
  ASSERT_FALSE(consolidated);
  EXPECT_TRUE(consolidated.error().message().starts_with("查询记忆失败: 扫描记忆行失败: "))
      << consolidated.error().message();

  // Categories read only the category, so a NULL there is what breaks them.
  auto counts = run(store_->GetCategories(Context(), "nulls"));
  ASSERT_TRUE(counts) << counts.error().message();
  sql("UPDATE memory_entries SET category = NULL WHERE id = '" + id + "'");
  // The same call succeeded a moment ago with the NULL summary in place; only the NULL category
  // makes it fail.
  counts = run(store_->GetCategories(Context(), "nulls"));
  ASSERT_FALSE(counts);
  EXPECT_TRUE(counts.error().message().starts_with("扫描分类统计失败: "))
      << counts.error().message();
}

// A search fails on an unreadable row only when the row is one it finds. The search with the
// trigram indexes walks a long history's first 1,000 memories, whose last comes back matched or
// not: unmatched, it is not read.
TEST_F(StoreMemoryTest, ASearchPassesOverAnUnreadableRowItDoesNotFind) {
  // With priority 5 these 999 rows come first in the listing order. The broken row of priority 3
  // is therefore exactly the 1,000th, the last one of the walk, and the needle of priority 1 lies
  // just beyond it.
  sql("INSERT INTO memory_entries (user_id, content, priority) SELECT 'long', 'memory ' || g, 5 "
      "FROM generate_series(1, 999) g");
  sql("INSERT INTO memory_entries (user_id, content, summary, priority) VALUES ('long', 'no "
      "summary', NULL, 3), ('long', 'the needle', '', 1)");
  // Two characters go to the pairs index: the row without a summary is still found by its content.
  for (const auto& searching : everySearch()) {
    // "needle" and "ed" both occur in the last memory only. The two lengths matter because the
    // store that relies on its indexes takes a different path for each.
    for (const char* keyword : {"needle", "ed"}) {
      auto found = run(searching->SearchByKeyword(Context(), "long", keyword, 0));
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(contentsOf(*found), std::vector<std::string>{"the needle"});
    }
    // Both words occur in the content of the broken row, so this time it is a match, has to be
    // read, and fails the search in all three stores.
    for (const char* keyword : {"summary", "no"}) {
      auto failed = run(searching->SearchByKeyword(Context(), "long", keyword, 0));
      ASSERT_FALSE(failed) << keyword;
      EXPECT_TRUE(failed.error().message().starts_with("扫描记忆行失败: "))
          << failed.error().message();
    }
  }
}

TEST_F(StoreMemoryTest, EveryReadOfAMemoryGivesTheSameRecordInAUtcSession) {
  // Every column filled, timestamps with and without a fraction and before 2000, so that the
  // binary reads, on the pool and inside a transaction, meet every kind of value.
  MemoryEntry m = memory("same-everywhere", "binary or text", 2, 9);
  m.Summary = "总结";
  m.Category = "work";
  m.Keywords = std::vector<std::string>{"k1", "关键词"};
  m.SessionID = "s-1";
  m.Source = "manual";
  m.ExpiresAt = model::ParseInstant("2031-05-06 07:08:09.000001+00");
  std::string id = save(*store_, m);
  ASSERT_FALSE(id.empty());
  // Timestamps travel in binary as a distance from 2000-01-01, so both of these are negative
  // there, and the second lies before 1970 as well. The count is close to the 32-bit maximum but
  // leaves 647 to spare for the access that GetByID adds.
  sql("UPDATE memory_entries SET access_count = 2147483000, created_at = '1999-12-31 "
      "23:59:59.5+00', last_access = '1969-07-20 20:17:40+00' WHERE id = '" +
      id + "'");

  auto reads = everyRead(*store_, id, "same-everywhere", "binary");
  // Guards reads[0] below, since a read that failed adds no record to the list.
  ASSERT_FALSE(reads.empty());
  const MemoryEntry& first = reads[0].second;
  EXPECT_EQ(first.ID, id);
  EXPECT_EQ(first.Summary, "总结");
  EXPECT_EQ(first.AccessCount, 2147483000);
  EXPECT_EQ(model::FormatRFC3339(first.CreatedAt), "1999-12-31T23:59:59.5Z");
  EXPECT_EQ(model::FormatRFC3339(first.LastAccess), "1969-07-20T20:17:40Z");
  ASSERT_TRUE(first.ExpiresAt);
  EXPECT_EQ(model::FormatRFC3339(*first.ExpiresAt), "2031-05-06T07:08:09.000001Z");
  // Compares whole records, so a field added to the memory is covered as soon as its equality
  // includes it. GetByID agrees with the others because it shows the count from before its own
  // access.
  for (const auto& [how, got] : reads) {
    SCOPED_TRACE(how);
    EXPECT_EQ(got, first);
  }
}

TEST_F(StoreMemoryTest, EveryReadOfAMemoryKeepsTheOffsetOfAnotherZone) {
  // A session whose zone is not UTC gets text rows: a binary timestamp would lose the offset.
  sql("ALTER DATABASE " + dbName() + " SET timezone = 'Asia/Shanghai'");
  // The new zone applies only to sessions opened after the change, so a second store is needed;
  // connections that are already open keep the zone they started with.
  auto shanghai = readyStore();
  MemoryEntry m = memory("east", "read in Shanghai");
  m.ExpiresAt = model::ParseInstant("2030-01-02 03:04:05.123456+00");
  std::string id = save(*shanghai, m);
  ASSERT_FALSE(id.empty());
  // The expected instant is parsed from the database's own text, offset included. The check of 8 *
  // 3600 seconds makes sure that the zone change has taken effect before the reads are judged by
  // it.
  auto created = model::ParseInstant(
      value("SELECT created_at::text FROM memory_entries WHERE id = '" + id + "'"));
  ASSERT_TRUE(created);
  ASSERT_EQ(created->offsetSeconds, 8 * 3600);

  // The keyword has to occur in the content saved above, or the search would be missing from the
  // reads.
  for (const auto& [how, got] : everyRead(*shanghai, id, "east", "Shanghai")) {
    SCOPED_TRACE(how);
    EXPECT_EQ(got.CreatedAt, *created);
    EXPECT_EQ(got.LastAccess.offsetSeconds, 8 * 3600);
    EXPECT_EQ(got.UpdatedAt.offsetSeconds, 8 * 3600);
    ASSERT_TRUE(got.ExpiresAt);
    // The expiry was given in UTC: 03:04:05 plus eight hours is 11:04:05 at +08:00, the same
    // instant shown in the session's zone.
    EXPECT_EQ(model::FormatRFC3339(*got.ExpiresAt), "2030-01-02T11:04:05.123456+08:00");
  }
}

}  // namespace
}  // namespace quillery::storetest
