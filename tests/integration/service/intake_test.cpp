// Intake against a real PostgreSQL: validation, defaults, and the fold of a near-duplicate into the
// stored memory instead of an insert; listing sizes and the identifier check of an edit.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "integration/service/service_fixture.hpp"
#include "store/statements.hpp"

namespace quillery::service::svctest {
namespace {

using model::MemoryEntry;
using List = std::vector<std::string>;

using ServiceIntakeTest = ServiceTest;

// Drives new memories through create, which runs the service's intake on a record passed by
// reference, and then compares that record with the row read back from PostgreSQL. An insert fills
// in the record's ID, while a merge succeeds and leaves it empty, so the tests tell the two
// outcomes apart by the ID and by countOf. Starting rows come from seed or raw SQL, which bypass
// the intake's merge and clamps and so can set up duplicates and out-of-range values. User names
// also separate the cases of a loop, because similar memories of one user would fold into each
// other. The last tests cover listing, editing, reading and deleting through the same service.
TEST_F(ServiceIntakeTest, ValidationFailsFirstOnTheUserThenOnTheContentAndLeavesTheRecordAsItCame) {
  struct Case {
    std::string user, content, want;
  };
  const Case cases[] = {
      {"", "", "user_id 不能为空"},
      {"", "likes tea", "user_id 不能为空"},
      {"alice", "", "content 不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + " for user '" + c.user + "' content '" + c.content + "'");
    MemoryEntry m = Memory(c.user, c.content);
    m.Priority = -5;  // every field a default would change
    m.Importance = 0;
    // The copy has to be taken before create, which writes its defaults into the record it is
    // given. Comparing whole records then catches a default applied ahead of validation.
    const MemoryEntry before = m;
    Status st = create(m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(m, before);
  }
  // Counts the rows after all the failing cases and before the blank record below, which does get
  // stored.
  EXPECT_EQ(testsupport::sqlValue(dbUrl(), "SELECT count(*) FROM memory_entries"), "0");

  // Blanks are not emptiness.
  MemoryEntry blanks = Memory(" ", " ");
  ASSERT_TRUE(create(blanks));
  EXPECT_FALSE(blanks.ID.empty());
}

TEST_F(ServiceIntakeTest, DefaultsAndClampsAreWrittenIntoTheCallersRecordAndStored) {
  struct Case {
    const char* name;
    int64_t priority, importance;
    std::string category, source;
    int64_t wantPriority, wantImportance;
    std::string wantCategory, wantSource;
  };
  // The two numbers follow different rules. A negative priority becomes 1, not the nearest
  // accepted value 0, and one above 10 is cut to 10. Importance falls back to 5 when it is zero or
  // negative, but has no such upper cut: 99 is kept.
  const Case cases[] = {
      {"priority -5 becomes 1", -5, 4, "habit", "chat", 1, 4, "habit", "chat"},
      {"priority 0 stays", 0, 4, "habit", "chat", 0, 4, "habit", "chat"},
      {"priority 10 stays", 10, 4, "habit", "chat", 10, 4, "habit", "chat"},
      {"priority 11 becomes 10", 11, 4, "habit", "chat", 10, 4, "habit", "chat"},
      {"importance 0 becomes 5", 2, 0, "habit", "chat", 2, 5, "habit", "chat"},
      {"importance -3 becomes 5", 2, -3, "habit", "chat", 2, 5, "habit", "chat"},
      {"importance 99 stays", 2, 99, "habit", "chat", 2, 99, "habit", "chat"},
      {"empty category and source", 2, 4, "", "", 2, 4, "knowledge", "manual"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The content is the same in all cases, so each needs its own user. With a shared one the
    // second create would merge into the first row, leave the ID empty and fail the check below.
    MemoryEntry m = Memory("defaults" + std::to_string(n++), "drinks green tea after lunch");
    m.Priority = c.priority;
    m.Importance = c.importance;
    m.Category = c.category;
    m.Source = c.source;
    m.Summary = "tea";
    m.Keywords = List{"tea", "lunch"};
    m.SessionID = "session-7";
    ASSERT_TRUE(create(m));

    EXPECT_FALSE(m.ID.empty());
    EXPECT_FALSE(m.CreatedAt.isZero());
    EXPECT_EQ(m.Priority, c.wantPriority);
    EXPECT_EQ(m.Importance, c.wantImportance);
    EXPECT_EQ(m.Category, c.wantCategory);
    EXPECT_EQ(m.Source, c.wantSource);

    // The row is checked as well as the caller's record, since a default could reach one and miss
    // the other.
    MemoryEntry s = stored(m.ID);
    EXPECT_EQ(s.Priority, c.wantPriority);
    EXPECT_EQ(s.Importance, c.wantImportance);
    EXPECT_EQ(s.Category, c.wantCategory);
    EXPECT_EQ(s.Source, c.wantSource);
    EXPECT_EQ(s.Summary, "tea");
    EXPECT_EQ(s.Keywords, (List{"tea", "lunch"}));
    EXPECT_EQ(s.SessionID, "session-7");
  }
}

TEST_F(ServiceIntakeTest, EqualContentIsMergedIntoTheStoredMemoryInsteadOfInserted) {
  // A user with no memories gets an insert.
  MemoryEntry first = Memory("alice", "I drink coffee every morning");
  first.Summary = "coffee";
  first.Category = "habit";
  first.Importance = 5;
  first.Priority = 1;
  first.Keywords = List{"a", "b"};
  ASSERT_TRUE(create(first));
  ASSERT_FALSE(first.ID.empty());
  const MemoryEntry before = stored(first.ID);

  MemoryEntry again = Memory("alice", "I drink coffee every morning");
  again.Summary = "a newer summary";
  again.Category = "routine";
  // Importance equals the stored one and so does the content, which leaves neither side a reason
  // to win. Summary, category and session differ, so the row shows which side each was taken from.
  again.Importance = 5;
  again.Priority = 3;
  again.Keywords = List{"b", "c"};
  again.SessionID = "other-session";
  Status st;
  std::vector<std::string> logged;
  {
    // The capture is confined to this block around create, so the result and the log lines are
    // declared outside it to be checked afterwards.
    StderrCapture capture;
    st = create(again);
    logged = capture.linesWith("合并记忆");
  }
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(countOf("alice"), 1);

  // The caller's record shows its own defaults, not the merged memory.
  EXPECT_EQ(again.ID, "");
  EXPECT_TRUE(again.CreatedAt.isZero());
  EXPECT_TRUE(again.UpdatedAt.isZero());
  EXPECT_TRUE(again.LastAccess.isZero());
  EXPECT_EQ(again.Source, "manual");
  EXPECT_EQ(again.Category, "routine");
  EXPECT_EQ(again.Keywords, (List{"b", "c"}));

  // Equal importance and equal byte length: stored content and summary stay.
  MemoryEntry merged = stored(first.ID);
  EXPECT_EQ(merged.Content, "I drink coffee every morning");
  EXPECT_EQ(merged.Summary, "coffee");
  // Sorted first, so the check fixes the union and not its order: a, b joined with b, c gives a,
  // b, c, with b once.
  EXPECT_EQ(Sorted(merged.Keywords), (List{"a", "b", "c"}));
  // The larger priority wins, here 3 from the new memory over the stored 1, even though the stored
  // content stays.
  EXPECT_EQ(merged.Priority, 3);
  EXPECT_EQ(merged.Importance, 5);
  // The source is overwritten with a marker of the merge, while category, session and creation
  // time remain those of the stored row.
  EXPECT_EQ(merged.Source, "merged");
  EXPECT_EQ(merged.Category, "habit");
  EXPECT_EQ(merged.SessionID, "");
  EXPECT_EQ(merged.CreatedAt, before.CreatedAt);

  ASSERT_EQ(logged.size(), 1u);
  // The time and the source line vary, so the start of the log line is matched by pattern and the
  // rest exactly. That rest describes the merged result: the stored category and the summary that
  // survived.
  static const std::regex prefix(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} memory_service\.cpp:\d+: )");
  EXPECT_TRUE(std::regex_search(logged[0], prefix)) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(": [quillery] 合并记忆 [habit|5★]: coffee (去重)")) << logged[0];
}

// Stored and new memory share their whole keyword list, so they are similar whatever the contents.
TEST_F(ServiceIntakeTest, MergeTakesContentAndSummaryTogetherByImportanceOrByteLength) {
  struct Side {
    std::string content, summary;
    int64_t importance, priority;
  };
  struct Case {
    const char* name;
    Side stored, incoming, want;
  };
  // New content and summary replace the stored pair when the new importance is higher or the new
  // content has more bytes; one of the two is enough. Importance and priority are settled apart
  // from that, each as the larger of the two values. In the second case 18 bytes beat 5 although
  // importance 3 is below 8, and the row ends with the new text and importance 8.
  const Case cases[] = {
      {"equal importance, equal byte length: stored stays",
       {"abcdef", "old", 5, 1},
       {"uvwxyz", "new", 5, 1},
       {"abcdef", "old", 5, 1}},
      {"lower importance, longer content: replaced, larger importance stays",
       {"short", "old", 8, 1},
       {"a much longer text", "new", 3, 1},
       {"a much longer text", "new", 8, 1}},
      {"higher importance, shorter content: replaced",
       {"a long stored content", "old", 3, 2},
       {"brief", "new", 6, 0},
       {"brief", "new", 6, 2}},
      {"lower importance, shorter content: stored stays, larger priority taken",
       {"a long stored content", "old", 6, 0},
       {"brief", "new", 3, 4},
       {"a long stored content", "old", 6, 4}},
      {"6 bytes in 2 characters against 5 bytes: stored stays",
       {"日本", "old", 5, 1},
       {"abcde", "new", 5, 1},
       {"日本", "old", 5, 1}},
      {"5 bytes against 6 bytes in 2 characters: replaced",
       {"abcde", "old", 5, 1},
       {"日本", "new", 5, 1},
       {"日本", "new", 5, 1}},
      {"an empty new summary replaces the stored one",
       {"x", "old summary", 5, 1},
       {"longer", "", 5, 1},
       {"longer", "", 5, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same keywords, so under one user a later case could fold into the row of
    // an earlier one.
    const std::string user = "merge" + std::to_string(n++);
    MemoryEntry s = Memory(user, c.stored.content);
    s.Summary = c.stored.summary;
    s.Importance = c.stored.importance;
    s.Priority = c.stored.priority;
    s.Category = "fact";
    // Stored, incoming and merged sources are three different words, so the checks below can tell
    // an untouched row, a copied source and a real merge apart.
    s.Source = "manual";
    s.Keywords = List{"kw1", "kw2"};
    s = seed(s);

    MemoryEntry in = Memory(user, c.incoming.content);
    in.Summary = c.incoming.summary;
    in.Importance = c.incoming.importance;
    in.Priority = c.incoming.priority;
    in.Source = "import";
    in.Keywords = List{"kw1", "kw2"};
    ASSERT_TRUE(create(in));
    EXPECT_EQ(in.ID, "");
    EXPECT_EQ(in.Source, "import");
    EXPECT_EQ(countOf(user), 1);

    MemoryEntry got = stored(s.ID);
    EXPECT_EQ(got.Content, c.want.content);
    EXPECT_EQ(got.Summary, c.want.summary);
    EXPECT_EQ(got.Importance, c.want.importance);
    EXPECT_EQ(got.Priority, c.want.priority);
    // Compared without sorting: merging two identical lists adds nothing and keeps their order.
    EXPECT_EQ(got.Keywords, (List{"kw1", "kw2"}));
    EXPECT_EQ(got.Source, "merged");
    EXPECT_EQ(got.Category, "fact");
  }
}

TEST_F(ServiceIntakeTest, OnlyTheSameUsersListedMemoriesAreMergedInto) {
  MemoryEntry bobs = Memory("bob", "I drink coffee every morning");
  // Set to a known value, so that a merge into this row would show as a changed source at the end.
  bobs.Source = "manual";
  bobs = seed(bobs);
  // Negative priorities are never listed, so never found as duplicates.
  MemoryEntry hidden = Memory("alice", "I drink coffee every morning");
  hidden.Priority = -1;
  hidden = seed(hidden);

  MemoryEntry m = Memory("alice", "I drink coffee every morning");
  ASSERT_TRUE(create(m));
  EXPECT_FALSE(m.ID.empty());
  EXPECT_NE(m.ID, hidden.ID);
  // Two rows for alice are the hidden one and the new one, so the equal content was inserted and
  // not folded.
  EXPECT_EQ(countOf("alice"), 2);
  EXPECT_EQ(countOf("bob"), 1);
  EXPECT_EQ(stored(bobs.ID).Source, "manual");
  EXPECT_EQ(stored(hidden.ID).Source, "conversation");
}

TEST_F(ServiceIntakeTest, TheFirstSimilarMemoryInListingOrderWinsOverAnExactDuplicateFurtherDown) {
  MemoryEntry exact = Memory("alice", "walks the dog at seven");
  exact.Priority = 1;
  exact = seed(exact);
  MemoryEntry byKeywords = Memory("alice", "owns a golden retriever");
  byKeywords.Priority = 3;  // listed first
  byKeywords.Keywords = List{"dog", "walk"};
  byKeywords = seed(byKeywords);

  MemoryEntry m = Memory("alice", "walks the dog at seven");
  // These keywords make the new memory similar to the retriever row, while its content equals the
  // other row. A search for the best match would pick the exact duplicate; the expected one stops
  // at the first similar row, the one with priority 3.
  m.Keywords = List{"dog", "walk"};
  ASSERT_TRUE(create(m));
  EXPECT_EQ(countOf("alice"), 2);
  EXPECT_EQ(stored(byKeywords.ID).Source, "merged");
  EXPECT_EQ(stored(exact.ID).Source, "conversation");
}

// The duplicate search reads of each listed memory what it compares; the one a new memory is
// folded into is read whole. So a row that cannot be read whole (a summary NULL) is passed over
// while it is not that one, and fails the search when it is: the memory is then stored as new.
TEST_F(ServiceIntakeTest, AnUnreadableMemoryFailsTheSearchOnlyWhenItIsTheOneFoldedInto) {
  testsupport::runSql(dbUrl(),
                      "INSERT INTO memory_entries (user_id, content, summary, priority) VALUES "
                      "('nulls', 'has no summary at all', NULL, 3)");
  MemoryEntry readable = Memory("nulls", "reads every evening");
  // Below the unreadable row's 3, so the search has to get past that row before it reaches this
  // one.
  readable.Priority = 1;
  readable = seed(readable);

  MemoryEntry again = Memory("nulls", "reads every evening");
  ASSERT_TRUE(create(again));
  EXPECT_EQ(again.ID, "");
  EXPECT_EQ(countOf("nulls"), 2);
  EXPECT_EQ(stored(readable.ID).Source, "merged");

  MemoryEntry likeTheUnreadable = Memory("nulls", "has no summary at all");
  ASSERT_TRUE(create(likeTheUnreadable));
  // An ID means an insert: the equal row was found but could not be read whole, and create still
  // succeeded, taking the count from 2 to 3.
  EXPECT_FALSE(likeTheUnreadable.ID.empty());
  EXPECT_EQ(countOf("nulls"), 3);
}

// The duplicate search sees the user's first 100 memories in listing order and no more, whether
// it runs inline or, with long contents (about 95 KB in all), on the worker thread.
TEST_F(ServiceIntakeTest, AnEqualMemoryBeyondTheFirstHundredListedIsNotFound) {
  struct Case {
    int fillers;
    int md5sPerFiller;
    bool merged;
  };
  // With 99 fillers ahead of it the equal memory is the 100th listed and is found; with 100 it is
  // the 101st and is missed. An md5 text has 32 characters, so 30 of them and the 7 of the prefix
  // make 967 bytes, or 95,733 for 99 fillers. With a single md5 the same fillers hold 3,861 bytes.
  for (Case c :
       {Case{99, 1, true}, Case{100, 1, false}, Case{99, 30, true}, Case{100, 30, false}}) {
    SCOPED_TRACE(std::to_string(c.fillers) + " x " + std::to_string(c.md5sPerFiller));
    const std::string user =
        "window" + std::to_string(c.fillers) + "x" + std::to_string(c.md5sPerFiller);
    // Priority 5 lists the fillers ahead of the target row, which is stored with 0.
    testsupport::runSql(
        dbUrl(), "INSERT INTO memory_entries (user_id, content, priority) SELECT '" + user +
                     "', 'filler ' || repeat(md5(i::text), " + std::to_string(c.md5sPerFiller) +
                     "), 5 FROM generate_series(1, " + std::to_string(c.fillers) + ") AS i");
    testsupport::runSql(dbUrl(),
                        "INSERT INTO memory_entries (user_id, content, priority) VALUES ('" + user +
                            "', 'zebra quartz violin', 0)");

    MemoryEntry m = Memory(user, "zebra quartz violin");
    ASSERT_TRUE(create(m));
    EXPECT_EQ(m.ID.empty(), c.merged);
    // A merge leaves the fillers and the target, 99 + 1 = 100 rows. An insert adds the new memory,
    // 100 + 2 = 102.
    EXPECT_EQ(countOf(user), c.fillers + (c.merged ? 1 : 2));
  }
}

TEST_F(ServiceIntakeTest, AMergeWhoseWriteFailsHasLoggedItsLineAndInsertsNothing) {
  MemoryEntry s = Memory("alice", "short");
  s.Category = "fact";
  s.Keywords = List{"n1", "n2"};
  s = seed(s);

  // The length is passed because a plain literal would end at the NUL and give just "longer". All
  // 14 bytes count, so the new content beats the 5 stored ones and is what the merge tries to
  // write; PostgreSQL accepts no NUL in text.
  MemoryEntry m = Memory("alice", std::string("longer\0content", 14));
  m.Summary = "with a NUL";
  m.Keywords = List{"n1", "n2"};
  Status st;
  std::vector<std::string> logged;
  {
    StderrCapture capture;
    st = create(m);
    logged = capture.linesWith("合并记忆");
  }
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("invalid byte sequence"), std::string::npos)
      << st.error().message();
  ASSERT_EQ(logged.size(), 1u);
  // The line names the stored category with the incoming summary, so it was composed from the
  // merged values before the write was refused.
  EXPECT_TRUE(logged[0].ends_with("[quillery] 合并记忆 [fact|5★]: with a NUL (去重)")) << logged[0];
  EXPECT_EQ(countOf("alice"), 1);
  EXPECT_EQ(stored(s.ID).Content, "short");
}

// An intake whose unit cannot begin, here because its user's lock is not free within the
// database's lock_timeout, stores nothing and fails with the database's own words: no search ran,
// so there is none whose failure could be passed over. Once the lock is free, it goes through.
TEST_F(ServiceIntakeTest,
       AnIntakeThatCannotTakeItsUsersLockFailsWithTheLocksErrorAndStoresNothing) {
  testsupport::runSql(adminUrl(), "ALTER DATABASE " + dbName() + " SET lock_timeout = '100ms'");
  run(store_->Close());  // the next store's sessions start with the setting
  store_ = run(store::Store::NewStore(io_.get_executor(), dbUrl()));
  ASSERT_TRUE(run(store_->IsReady()));
  // The service is built again because the old one was made with the store that has just been
  // closed.
  svc_ = std::make_unique<MemoryService>(store_);

  // The lock must be held by another session, in a transaction left open; the intake then waits
  // out the 100 ms and fails. The ROLLBACK further down frees it.
  testsupport::Session other(dbUrl());
  other.exec("BEGIN; " + store::statements::userLockStatement("alice"));
  MemoryEntry m = Memory("alice", "waits for its lock");
  Status st = create(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "ERROR: canceling statement due to lock timeout (SQLSTATE 55P03)");
  EXPECT_EQ(countOf("alice"), 0);

  other.exec("ROLLBACK");
  // The same record is used again, so the failed attempt must have left it fit for a second
  // create.
  ASSERT_TRUE(create(m));
  EXPECT_EQ(countOf("alice"), 1);
}

TEST_F(ServiceIntakeTest, ListingPassesCategoryAndMinimumAndDefaultsItsSizeTo50) {
  testsupport::runSql(dbUrl(),
                      "INSERT INTO memory_entries (user_id, content, importance, category) SELECT "
                      "'lister', 'memory ' || i, 3, 'knowledge' FROM generate_series(1, 60) AS i");
  testsupport::runSql(dbUrl(),
                      "INSERT INTO memory_entries (user_id, content, importance, category) VALUES "
                      "('lister', 'likes hiking', 9, 'habit'), ('lister', 'likes rowing', 2, "
                      "'habit')");
  struct Case {
    std::string category;
    int64_t minImportance, limit;
    size_t want;
  };
  // A limit of 0 or below gives 50, while 100 is not cut and returns all 60 + 2 = 62 rows. An
  // empty category and a minimum of 0 filter nothing out. The minimum is inclusive: 9 still finds
  // the hiking row, and 3 drops the rowing row with its 2.
  const Case cases[] = {
      {"", 0, 0, 50},     {"", 0, -1, 50}, {"", 0, 7, 7},      {"", 0, 100, 62},
      {"habit", 0, 0, 2}, {"", 9, 0, 1},   {"habit", 3, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("category '" + c.category + "' min " + std::to_string(c.minImportance) +
                 " limit " + std::to_string(c.limit));
    auto r = run(svc_->ListMemories(Context(), "lister", c.category, c.minImportance, c.limit));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), c.want);
  }
}

TEST_F(ServiceIntakeTest, UpdateNeedsAnIdentifierAndOtherwiseWritesWhatItIsGiven) {
  MemoryEntry m = seed(Memory("alice", "plays chess"));

  MemoryEntry noID = m;
  noID.ID.clear();
  noID.Content = "changed";
  Status st = run(svc_->UpdateMemory(Context(), noID));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "id 不能为空");
  EXPECT_EQ(stored(m.ID).Content, "plays chess");

  // These are values the intake would have changed, to priority 1, importance 5, knowledge and
  // manual. An edit applies no such defaults and stores them as they are.
  MemoryEntry edit = m;
  edit.Content = "plays go";
  edit.Priority = -7;
  edit.Importance = 0;
  edit.Category = "";
  edit.Source = "";
  ASSERT_TRUE(run(svc_->UpdateMemory(Context(), edit)));
  MemoryEntry got = stored(m.ID);
  EXPECT_EQ(got.Content, "plays go");
  EXPECT_EQ(got.Priority, -7);
  EXPECT_EQ(got.Importance, 0);
  EXPECT_EQ(got.Category, "");
  EXPECT_EQ(got.Source, "");
}

TEST_F(ServiceIntakeTest, ReadDeleteAndCategoryCountsPassThrough) {
  MemoryEntry a = Memory("alice", "plays chess");
  a.Category = "hobby";
  a = seed(a);
  MemoryEntry b = Memory("alice", "born in Lyon");
  b.Category = "personal_info";
  b = seed(b);

  auto cats = run(svc_->GetCategories(Context(), "alice"));
  ASSERT_TRUE(cats);
  EXPECT_EQ(*cats, (std::map<std::string, int64_t>{{"hobby", 1}, {"personal_info", 1}}));

  auto got = run(svc_->GetMemory(Context(), a.ID));
  // Two levels are checked: the outer one says the call succeeded, the inner one that a memory was
  // found.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Content, "plays chess");

  ASSERT_TRUE(run(svc_->DeleteMemory(Context(), a.ID)));
  got = run(svc_->GetMemory(Context(), a.ID));
  ASSERT_TRUE(got);
  // Reading a deleted memory is a success with an empty inner value, not an error.
  EXPECT_FALSE(*got);
  EXPECT_EQ(countOf("alice"), 1);
}

}  // namespace
}  // namespace quillery::service::svctest
