// Consolidation and decay of one user's memories against a real PostgreSQL.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <optional>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace quillery::storetest {
namespace {

using Lines = std::vector<std::string>;
using model::MemoryEntry;

// A connection of the test's own, beside the store's pool: it holds row locks a consolidation
// then waits on, until its transaction ends.
class OutsideConnection {
 public:
  // PQconnectdb returns a connection object even when connecting fails, so nothing is reported
  // here; a test has to ask ok() before it relies on the locks.
  explicit OutsideConnection(const std::string& url) : conn_(PQconnectdb(url.c_str())) {}
  // Closing the session makes the server roll back an open transaction, so the row locks go away
  // even when a failed ASSERT leaves the test before COMMIT.
  ~OutsideConnection() { PQfinish(conn_); }
  // The connection has one owner; a copy would call PQfinish on it a second time.
  OutsideConnection(const OutsideConnection&) = delete;
  OutsideConnection& operator=(const OutsideConnection&) = delete;

  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  // Blocks the calling thread until the server answers, so it suits only statements that do not
  // themselves wait on the store: the rows must be locked before the consolidation starts.
  bool exec(const char* statement) {
    PGresult* r = PQexec(conn_, statement);
    // BEGIN and COMMIT answer with a command status, SELECT ... FOR UPDATE with tuples; both count
    // as done.
    const bool done =
        PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    // Each result is freed by hand, after its status has been read.
    PQclear(r);
    return done;
  }

 private:
  PGconn* conn_;
};

class StoreMaintenanceTest : public ReadyStoreTest {
 protected:
  // Returns the number of memories merged away. ASSERT cannot be used in a function that returns a
  // value, so a failure is recorded with ADD_FAILURE and -1 is returned, which matches no expected
  // count.
  int64_t consolidate(const std::string& user) {
    auto r = run(store_->ConsolidateMemories(Context(), user));
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return -1;
    }
    return *r;
  }

  // Reads the table directly, past the store, and gives the number as text, so callers compare
  // with "2" and not 2.
  std::string count(const std::string& user) {
    return value("SELECT count(*) FROM memory_entries WHERE user_id = '" + user + "'");
  }
};

// Builds the expected log line: the survivor's id comes first, the removed one after the arrow,
// each cut to eight characters.
std::string mergedLine(const std::string& kept, const std::string& discarded, int percent) {
  return "[quillery] 合并相似记忆: " + kept.substr(0, 8) + " <- " + discarded.substr(0, 8) +
         " (相似度 " + std::to_string(percent) + "%)";
}

MemoryEntry withKeywords(MemoryEntry m, std::vector<std::string> keywords) {
  m.Keywords = std::move(keywords);
  return m;
}

TEST_F(StoreMaintenanceTest, FewerThanTwoOrNoSimilarMemoriesMergeNothing) {
  // Three users cover the cases: "nobody" has no memory, "one" has a single one, and "apart" has
  // two whose texts are unlike.
  save(*store_, memory("one", "the only memory"));
  save(*store_, memory("apart", "I drink green tea every morning"));
  save(*store_, memory("apart", "The deployment runs on Fridays"));
  StderrCapture log;
  EXPECT_EQ(consolidate("nobody"), 0);
  EXPECT_EQ(consolidate("one"), 0);
  EXPECT_EQ(consolidate("apart"), 0);
  // A consolidation that merges nothing prints no summary line either.
  EXPECT_TRUE(log.messages().empty()) << log.text();
  EXPECT_EQ(count("apart"), "2");
}

TEST_F(StoreMaintenanceTest, SameContentEqualRankTheNewerSurvivesEnriched) {
  MemoryEntry older = withKeywords(memory("u", "I drink green tea every morning", 1, 5), {"tea"});
  older.Summary = "older summary";
  // The second argument of seed is an age, a larger one meaning older. Priority and importance are
  // equal, so age alone decides which of the two survives.
  std::string olderID = seed(older, 10);
  MemoryEntry newer =
      withKeywords(memory("u", "I drink green tea every morning", 1, 5), {"green", "tea"});
  newer.Summary = "newer summary";
  newer.Category = "habit";
  std::string newerID = seed(newer, 5);

  StderrCapture log;
  EXPECT_EQ(consolidate("u"), 1);
  EXPECT_EQ(log.messages(), (Lines{mergedLine(newerID, olderID, 100),
                                   "[quillery] 记忆整理完成: 用户 u 合并 1 条相似记忆"}));

  EXPECT_EQ(lines("SELECT id FROM memory_entries"), (Lines{newerID}));
  auto kept = get(newerID);
  ASSERT_TRUE(kept);
  // The survivor gains one point of importance for the memory it absorbed: 5 becomes 6. Its
  // priority stays as it was.
  EXPECT_EQ(kept->Importance, 6);
  EXPECT_EQ(kept->Priority, 1);
  EXPECT_EQ(kept->Source, "consolidated");
  // The survivor had a summary of its own, so the older one is not taken over.
  EXPECT_EQ(kept->Summary, "newer summary");
  EXPECT_EQ(kept->Category, "habit");
  ASSERT_TRUE(kept->Keywords);
  std::vector<std::string> keywords = *kept->Keywords;
  // Sorted because the test does not fix the order of the merged keywords. "tea" was in both
  // memories and must appear once.
  std::sort(keywords.begin(), keywords.end());
  EXPECT_EQ(keywords, (std::vector<std::string>{"green", "tea"}));
}

TEST_F(StoreMaintenanceTest, TheLaterMemorySurvivesWhenMoreImportantDespiteLowerPriority) {
  // Priority 2 lists this one first, but the other has importance 7 against 5 and survives. It
  // keeps its own priority 1 and its importance rises to 8.
  std::string first = seed(memory("u", "Meeting with the design team on Monday", 2, 5), 1);
  std::string second = seed(memory("u", "Meeting with the design team on Monday.", 1, 7), 2);

  StderrCapture log;
  EXPECT_EQ(consolidate("u"), 1);
  EXPECT_EQ(lines("SELECT id, priority, importance, source FROM memory_entries"),
            (Lines{second + "|1|8|consolidated"}));
  ASSERT_EQ(log.messages().size(), 2u) << log.text();
  // The texts differ by a final full stop, so the test leaves the percentage open and checks the
  // line only up to it.
  EXPECT_TRUE(log.messages()[0].starts_with("[quillery] 合并相似记忆: " + second.substr(0, 8) +
                                            " <- " + first.substr(0, 8) + " (相似度 "))
      << log.messages()[0];
}

TEST_F(StoreMaintenanceTest, TheFirstAbsorbsEveryDuplicateAndImportanceStopsRisingAtTen) {
  struct Case {
    int64_t first;
    int64_t after;
  };
  // Two duplicates are absorbed, one point each, up to ten: 6 goes to 7 and 8, while 9 goes to 10
  // and stays. A value already above ten is left alone and not cut down, so 12 stays 12.
  const Case cases[] = {{6, 8}, {9, 10}, {10, 10}, {12, 12}};
  for (const Case& c : cases) {
    // Each case has a user of its own, so rows left by earlier cases take no part.
    std::string user = "dup" + std::to_string(c.first);
    SCOPED_TRACE(user);
    // The oldest of the three, yet the survivor: even the smallest starting importance, 6, is
    // above the 5 and 4 of the duplicates.
    std::string keeper =
        seed(withKeywords(memory(user, "Project Falcon ships in May", 1, c.first), {"a"}), 3);
    seed(withKeywords(memory(user, "Project Falcon ships in May", 1, 5), {"b"}), 2);
    seed(withKeywords(memory(user, "Project Falcon ships in May", 1, 4), {"a", "c"}), 1);

    StderrCapture log;
    EXPECT_EQ(consolidate(user), 2);
    // Only the last line is checked, because the two lines for the single merges come before it.
    EXPECT_EQ(log.messages().back(),
              "[quillery] 记忆整理完成: 用户 " + user + " 合并 2 条相似记忆");
    EXPECT_EQ(lines("SELECT id, importance FROM memory_entries WHERE user_id = '" + user + "'"),
              (Lines{keeper + "|" + std::to_string(c.after)}));
    auto kept = get(keeper);
    ASSERT_TRUE(kept && kept->Keywords);
    std::vector<std::string> keywords = *kept->Keywords;
    std::sort(keywords.begin(), keywords.end());
    // The keywords of all three are joined, with the shared "a" kept once.
    EXPECT_EQ(keywords, (std::vector<std::string>{"a", "b", "c"}));
  }
}

TEST_F(StoreMaintenanceTest, OnlyTheFirstFiveHundredInListingOrderTakePart) {
  // 500 unlike memories at priority 1 fill the window; a duplicate pair at priority 0 sits
  // just past it.
  sql("INSERT INTO memory_entries (user_id, content, priority) SELECT 'crowd', md5(n::text) || "
      "md5((n * 7919)::text), 1 FROM generate_series(1, 500) AS n");
  // The contents are identical, so only their place in the listing can keep these two from
  // merging.
  seed(memory("crowd", "the pair beyond the window", 0, 5), 2);
  seed(memory("crowd", "the pair beyond the window", 0, 5), 1);

  EXPECT_EQ(consolidate("crowd"), 0);
  // Nothing was removed: 500 of the crowd and the pair.
  EXPECT_EQ(count("crowd"), "502");

  // With two of the crowd gone the pair is inside the window, and merges.
  sql("DELETE FROM memory_entries WHERE id IN (SELECT id FROM memory_entries WHERE user_id = "
      "'crowd' AND priority = 1 LIMIT 2)");
  // 498 of the crowd remain, so the pair takes places 499 and 500, the last two in the window.
  EXPECT_EQ(consolidate("crowd"), 1);
  EXPECT_EQ(value("SELECT count(*) FROM memory_entries WHERE content = 'the pair beyond the "
                  "window'"),
            "1");
}

// Decay, each case a user of its own with one memory prepared directly in the database.
struct DecayCase {
  // Also serves as the user id and as the trace label of the case.
  const char* name;
  const char* category;
  int priority;
  int importance;
  int accessCount;
  // Sets only the last access; creation and update are 50 days back in each case.
  int daysSinceAccess;
  // This and the next field are the counts the pass must report. Both can be 1 for the same
  // memory.
  int64_t demoted;
  int64_t deleted;
  const char* priorityAfter;  // "gone" when deleted
};

TEST_F(StoreMaintenanceTest, ConsolidationsTakeTurnsAndOneWhoseCallerLeftWhileWaitingNeverRuns) {
  store::StoreOptions options;
  // With a single turn, the second user's consolidations have to queue even though they touch
  // other rows.
  options.consolidations = 1;
  auto one = newStore(dbUrl(), options);
  ASSERT_TRUE(waitReady(*one, true));
  // A pair of equal memories per user gives each consolidation exactly one merge, and so a write
  // that a row lock can stop.
  for (const char* user : {"first", "second"}) {
    save(*one, memory(user, "I drink green tea every morning"));
    save(*one, memory(user, "I drink green tea every morning"));
  }
  // The first consolidation gets the turn and then waits on a row lock held outside, at its merge.
  OutsideConnection holder(dbUrl());
  ASSERT_TRUE(holder.ok());
  auto exec = [&](const char* statement) { return holder.exec(statement); };
  ASSERT_TRUE(exec("BEGIN"));
  // FOR UPDATE does not block plain reads, so the consolidation can still list the memories and
  // stops only when it changes the locked rows.
  ASSERT_TRUE(exec("SELECT id FROM memory_entries WHERE user_id = 'first' FOR UPDATE"));

  // An empty optional means the coroutine has not ended yet; the result inside then says whether
  // it succeeded.
  std::optional<Result<int64_t>> first, leaving, second;
  // The completion handler writes through the reference to out, so the optional passed in must
  // still exist when the coroutine ends.
  auto consolidate = [this, one](Context ctx, std::string user,
                                 std::optional<Result<int64_t>>& out) {
    boost::asio::co_spawn(*io_, one->ConsolidateMemories(std::move(ctx), std::move(user)),
                          [&out](std::exception_ptr, Result<int64_t> r) { out = std::move(r); });
  };
  consolidate(Context(), "first", first);
  // One session waiting on a lock shows that the first consolidation has the turn and has reached
  // its merge. Starting the others earlier would leave open who got the turn.
  ASSERT_TRUE(runUntil([&] {
    return value(
               "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
               "current_database()") == "1";
  }));
  Context gone;
  // Queued ahead of the one that stays, so the test also shows that a caller who leaves does not
  // block those behind it.
  consolidate(gone, "second", leaving);
  consolidate(Context(), "second", second);
  // The condition is never true: the call just keeps the event loop running for 200 ms, time in
  // which a wrongly admitted consolidation could end.
  runUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(leaving || second) << "they wait while the first holds the only turn";
  gone.cancel();
  // The lock is still held here, so the cancelled caller is answered while waiting, not when its
  // turn comes.
  ASSERT_TRUE(runUntil([&] { return leaving.has_value(); }));
  ASSERT_FALSE(*leaving);
  EXPECT_TRUE(leaving->error().is(pg::errCancelled()));
  EXPECT_EQ(count("second"), "2") << "the one that left never ran";

  // Ends the row locks: the first merge finishes, its turn passes on, and the second consolidation
  // can run.
  ASSERT_TRUE(exec("COMMIT"));
  ASSERT_TRUE(runUntil([&] { return first.has_value() && second.has_value(); }));
  ASSERT_TRUE(*first && *second);
  EXPECT_EQ(**first, 1);
  // One merge for this call also means the cancelled one had not already done the work.
  EXPECT_EQ(**second, 1);
  EXPECT_EQ(count("first"), "1");
  EXPECT_EQ(count("second"), "1");
}

// Long text searches and consolidations share their places: each costs about a core, and with
// one of each always running (clients that start them and leave) nothing was left of two cores.
TEST_F(StoreMaintenanceTest, ALongSearchAndAConsolidationNeverRunTogether) {
  store::StoreOptions options;
  // Two turns for consolidations and just one here at a time, so it is the single place shared
  // with long searches that makes one wait.
  options.consolidations = 2;
  options.longPatternSearches = 1;
  options.longSearchWait = std::chrono::milliseconds(0);  // refused at once, not after a wait
  auto one = newStore(dbUrl(), options);
  ASSERT_TRUE(waitReady(*one, true));
  save(*one, memory("pair", "I drink green tea every morning"));
  save(*one, memory("pair", "I drink green tea every morning"));
  // A pattern past the long-search bound that matches nothing, over a text it costs the database
  // a second or so to scan.
  ASSERT_EQ(value("INSERT INTO memory_entries (user_id, content) VALUES ('costly', repeat('a', "
                  "1048576)) RETURNING 1"),
            "1");
  // A thousand characters ending in a "b" that the stored text of only "a" never has: almost a
  // match everywhere, and a match nowhere.
  const std::string longPattern = std::string(999, 'a') + "b";
  using Found = Result<std::vector<MemoryEntry>>;
  auto search = [&](std::optional<Found>& out) {
    boost::asio::co_spawn(*io_, one->SearchByKeyword(Context(), "costly", longPattern, 10),
                          [&out](std::exception_ptr, Found r) { out = std::move(r); });
  };
  auto consolidate = [&](std::string user, std::optional<Result<int64_t>>& out) {
    boost::asio::co_spawn(*io_, one->ConsolidateMemories(Context(), std::move(user)),
                          [&out](std::exception_ptr, Result<int64_t> r) { out = std::move(r); });
  };
  // Takes the optional and not the result, so a search that has not ended fails the check before
  // its value is read.
  auto expectBusy = [&](const std::optional<Found>& r) {
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::Busy);
    EXPECT_EQ(r->error().message(), "服务器繁忙，请稍后重试");
  };

  // A running consolidation (held at its merge by a row lock taken outside) refuses a long search.
  OutsideConnection holder(dbUrl());
  ASSERT_TRUE(holder.ok());
  auto exec = [&](const char* statement) { return holder.exec(statement); };
  ASSERT_TRUE(exec("BEGIN"));
  ASSERT_TRUE(exec("SELECT id FROM memory_entries WHERE user_id = 'pair' FOR UPDATE"));
  std::optional<Result<int64_t>> merged;
  consolidate("pair", merged);
  // The search may start only once the consolidation is known to hold the place, which its wait at
  // the row lock shows.
  ASSERT_TRUE(runUntil([&] {
    return value(
               "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
               "current_database()") == "1";
  }));
  std::optional<Found> refused;
  search(refused);
  ASSERT_TRUE(runUntil([&] { return refused.has_value(); }));
  expectBusy(refused);
  // The place must be free again before the second half, so the test lets the merge finish and
  // waits for its result.
  ASSERT_TRUE(exec("COMMIT"));
  ASSERT_TRUE(runUntil([&] { return merged.has_value(); }));
  ASSERT_TRUE(*merged) << merged->error().message();
  EXPECT_EQ(**merged, 1);

  // A running long search makes a consolidation wait for it, and refuses a second long search.
  std::optional<Found> searched, second;
  std::optional<Result<int64_t>> waited;
  // Whether the search had already ended when the consolidation's result was first seen.
  bool searchedFirst = false;
  search(searched);
  // Waits until the database is really running the search, so that it holds the place before the
  // others are started. The polling statement contains the word LIKE itself and would count itself
  // without the pid condition.
  ASSERT_TRUE(runUntil([&] {
    return value(
               "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
               "'%LIKE%' AND datname = current_database() AND pid <> pg_backend_pid()") == "1";
  }));
  consolidate("pair", waited);
  search(second);
  ASSERT_TRUE(runUntil([&] {
    // Checked on each poll until it turns true; if both results arrive between two polls, the
    // search counts as first.
    if (waited && !searchedFirst) searchedFirst = searched.has_value();
    return waited.has_value() && searched.has_value();
  }));
  EXPECT_TRUE(searchedFirst) << "the consolidation ended before the search it had to wait for";
  ASSERT_TRUE(*searched) << searched->error().message();
  EXPECT_TRUE(searched->value().empty());
  ASSERT_TRUE(*waited) << waited->error().message();
  // The pair was merged in the first half, which leaves one memory and nothing to merge.
  EXPECT_EQ(**waited, 0);
  // With no waiting time the second search was refused while the first one was running.
  expectBusy(second);
}

// A long search that finds its place taken waits for it in line, for its wait at most: refused
// once the wait is over, admitted when the place comes free within it, gone from the line when its
// caller leaves.
TEST_F(StoreMaintenanceTest, ALongSearchWaitsForAPlaceForItsWaitAtMost) {
  using std::chrono::milliseconds;
  store::StoreOptions options;
  options.longPatternSearches = 1;
  options.longSearchWait = milliseconds(1000);
  auto one = newStore(dbUrl(), options);
  ASSERT_TRUE(waitReady(*one, true));
  save(*one, memory("pair", "I drink green tea every morning"));
  save(*one, memory("pair", "I drink green tea every morning"));
  save(*one, memory("reader", "a short note"));
  // A hundred characters, which is enough here to be held to the places for long searches. The
  // reader's note does not contain it, so an admitted search returns an empty list.
  const std::string longPattern = std::string(99, 'a') + "b";
  using Found = Result<std::vector<MemoryEntry>>;
  auto search = [&](Context ctx, std::optional<Found>& out) {
    boost::asio::co_spawn(*io_, one->SearchByKeyword(std::move(ctx), "reader", longPattern, 10),
                          [&out](std::exception_ptr, Found r) { out = std::move(r); });
  };
  // The place is held by a consolidation that waits at its merge for a row lock taken outside.
  OutsideConnection holder(dbUrl());
  ASSERT_TRUE(holder.ok());
  std::optional<Result<int64_t>> merged;
  // Returns only once the consolidation is seen waiting at the lock, so the place is taken for
  // certain when the searches start.
  auto holdPlace = [&] {
    merged.reset();
    ASSERT_TRUE(holder.exec("BEGIN"));
    ASSERT_TRUE(holder.exec("SELECT id FROM memory_entries WHERE user_id = 'pair' FOR UPDATE"));
    boost::asio::co_spawn(*io_, one->ConsolidateMemories(Context(), "pair"),
                          [&](std::exception_ptr, Result<int64_t> r) { merged = std::move(r); });
    ASSERT_TRUE(runUntil([&] {
      return value(
                 "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                 "datname = current_database()") == "1";
    }));
  };
  // Commits and then waits for the merge to end, since the place is held until the consolidation
  // is over and not just until the lock is gone.
  auto freePlace = [&] {
    ASSERT_TRUE(holder.exec("COMMIT"));
    ASSERT_TRUE(runUntil([&] { return merged.has_value(); }));
    ASSERT_TRUE(*merged) << merged->error().message();
  };

  holdPlace();
  std::optional<Found> refused;
  // Read before the search starts, so the measured time includes the full wait.
  const auto start = std::chrono::steady_clock::now();
  search(Context(), refused);
  ASSERT_TRUE(runUntil([&] { return refused.has_value(); }));
  // Only the lower bound is checked: the refusal must not come before the 1000 ms are over, and a
  // slow machine may make it later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, options.longSearchWait);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind(), ErrorKind::Busy);
  EXPECT_EQ(refused->error().message(), "服务器繁忙，请稍后重试");

  // The caller who leaves goes at once; the one after it gets the place freed within its wait.
  Context leaving;
  std::optional<Found> left, admitted;
  // Starts first and so stands ahead in the line; the search after it is the one that must get the
  // place.
  search(leaving, left);
  search(Context(), admitted);
  (void)runUntil([] { return false; }, milliseconds(50));  // both wait in line
  leaving.cancel();
  // The limit of 500 ms is half the search's own wait, so an answer within it comes from the
  // cancellation and not from the wait running out.
  ASSERT_TRUE(runUntil([&] { return left.has_value(); }, milliseconds(500)));
  ASSERT_FALSE(*left);
  EXPECT_EQ(left->error().kind(), ErrorKind::Cancelled);
  // The place is still held by the consolidation; a caller leaving the line frees nothing.
  EXPECT_FALSE(admitted.has_value());
  freePlace();
  ASSERT_TRUE(runUntil([&] { return admitted.has_value(); }));
  ASSERT_TRUE(*admitted) << admitted->error().message();
  EXPECT_TRUE(admitted->value().empty());
}

TEST_F(StoreMaintenanceTest, DecayDemotesStaleLittleUsedMemoriesAndDeletesStaleTemporaryOnes) {
  // Demotion lowers the priority by one and comes before deletion in the same pass. So priority 1
  // with no accesses drops to 0 and is deleted at once, with both counts 1, while two accesses
  // leave it at 0. The exempt categories are spared demotion only: personal information at
  // priority 0, unread for 20 days, is deleted despite importance 5.
  const DecayCase cases[] = {
      {"preference_exempt", "user_preference", 2, 1, 0, 40, 0, 0, "2"},
      {"personal_info_exempt", "personal_info", 2, 1, 0, 40, 0, 0, "2"},
      {"demoted", "knowledge", 2, 1, 0, 40, 1, 0, "1"},
      {"demoted_then_deleted", "knowledge", 1, 2, 0, 40, 1, 1, "gone"},
      {"temporary_personal_info", "personal_info", 0, 5, 0, 20, 0, 1, "gone"},
      {"importance_3", "knowledge", 1, 3, 0, 40, 0, 0, "1"},
      {"access_count_3", "knowledge", 1, 1, 3, 40, 0, 0, "1"},
      {"access_count_2", "knowledge", 1, 1, 2, 40, 1, 0, "0"},
      {"temporary_read_once", "knowledge", 0, 1, 1, 40, 0, 0, "0"},
      {"accessed_29_days_ago", "knowledge", 2, 1, 0, 29, 0, 0, "2"},
      {"temporary_13_days", "knowledge", 0, 1, 0, 13, 0, 0, "0"},
      {"negative_priority", "knowledge", -1, 1, 0, 40, 0, 0, "-1"},
  };
  for (const DecayCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string user = c.name;
    // Inserted directly so the times can lie in the past. NOW() is the same throughout a
    // statement, so creation and update time start out equal, which the comparison further down
    // needs.
    std::string id = value(fmt::format(
        "INSERT INTO memory_entries (user_id, content, category, priority, importance, "
        "access_count, created_at, updated_at, last_access) VALUES ('{}', 'm', '{}', {}, {}, {}, "
        "NOW() - INTERVAL '50 days', NOW() - INTERVAL '50 days', NOW() - INTERVAL '{} days') "
        "RETURNING id",
        user, c.category, c.priority, c.importance, c.accessCount, c.daysSinceAccess));

    // A new capture for each case, so the expected list holds this pass's line alone.
    StderrCapture log;
    auto r = run(store_->DecayMemories(Context(), user));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->decayed, c.demoted);
    EXPECT_EQ(r->deleted, c.deleted);
    // One summary line covers both steps and shows both counts, even when one is 0; a pass that
    // changes nothing is silent.
    if (c.demoted + c.deleted > 0) {
      EXPECT_EQ(
          log.messages(),
          (Lines{fmt::format("[quillery] 记忆衰减完成: 用户 {} 降级 {} 条, 删除 {} 条过期临时记忆",
                             user, c.demoted, c.deleted)}));
    } else {
      EXPECT_TRUE(log.messages().empty()) << log.text();
    }

    auto row = lines("SELECT priority, updated_at > created_at FROM memory_entries WHERE id = '" +
                     id + "'");
    // The cast compares the text; comparing the pointers would not.
    if (std::string_view(c.priorityAfter) == "gone") {
      EXPECT_TRUE(row.empty());
    } else {
      // A demotion stamps the update time; nothing else moves it.
      EXPECT_EQ(row, (Lines{std::string(c.priorityAfter) + "|" + (c.demoted > 0 ? "t" : "f")}));
    }
  }
  // Had the later passes reached across users, this memory, left at priority 1 and never read,
  // would have been demoted to 0 and deleted.
  EXPECT_EQ(count("demoted"), "1") << "each user's pass touches only that user";
}

}  // namespace
}  // namespace quillery::storetest
