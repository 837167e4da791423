// By-id statements kept to the records of some users, against a real PostgreSQL: which user ids a
// scope reaches (bytes, not patterns), and that a record out of reach is read as missing, neither
// replaced nor deleted, and never counted as accessed.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/user_scope.hpp"
#include "store_fixture.hpp"

namespace quillery::storetest {
namespace {

using model::UserScope;

// User ids that an array literal or a LIKE pattern would get wrong.
const std::vector<std::string> kUsers = {
    "alice", "acme:carol", "acme", "bob", R"(we"ird,{x}\ y)", "a_%b", "NULL",
};

struct ScopeCase {
  const char* name;
  UserScope scope;
  std::set<std::string> reaches;
};

const std::vector<ScopeCase>& scopeCases() {
  static const std::vector<ScopeCase> cases = {
      {"one user", {.users = {"alice"}}, {"alice"}},
      {"a prefix", {.prefixes = {"acme:"}}, {"acme:carol"}},
      {"users and prefixes",
       {.users = {"bob", "acme"}, .prefixes = {"acme:"}},
       {"bob", "acme", "acme:carol"}},
      {"quotes, commas, braces and a backslash",
       {.users = {R"(we"ird,{x}\ y)"}},
       {R"(we"ird,{x}\ y)"}},
      {"LIKE's wildcards are plain bytes", {.prefixes = {"a_%"}}, {"a_%b"}},
      {"NULL is a name", {.users = {"NULL"}}, {"NULL"}},
      {"everyone", {.everyone = true}, {kUsers.begin(), kUsers.end()}},
  };
  return cases;
}

class StoreOwnersTest : public ReadyStoreTest {
 protected:
  // A memory and a thinking log per user, per scope case (so that each case changes its own).
  void SetUp() override {
    ReadyStoreTest::SetUp();
    for (const ScopeCase& c : scopeCases()) {
      for (const std::string& user : kUsers) {
        memories_[c.name][user] = save(*store_, memory(user, "memory of " + user));
        model::ThinkingLog t;
        t.UserID = user;
        t.Content = "log of " + user;
        ASSERT_TRUE(run(store_->SaveThinkingLog(Context(), t)));
        logs_[c.name][user] = t.ID;
      }
    }
  }

  // id -> the column's value, for every memory.
  std::map<std::string, std::string> byID(std::string_view col) {
    std::map<std::string, std::string> out;
    for (const testsupport::SqlRow& row :
         sql("SELECT id, " + std::string(col) + " FROM memory_entries")) {
      out[row[0].value_or("")] = row[1].value_or("NULL");
    }
    return out;
  }

  std::map<std::string, std::map<std::string, std::string>> memories_, logs_;
};

TEST_F(StoreOwnersTest, ARecordOutOfReachIsMissingUnchangedAndUncounted) {
  // Reads first: each reached memory is read once, so its count must come to 1, while the counts
  // of the others, whose reads started at the same time, must stay 0.
  for (const ScopeCase& c : scopeCases()) {
    for (const std::string& user : kUsers) {
      SCOPED_TRACE(std::string(c.name) + ", user \"" + user + "\"");
      const bool reached = c.reaches.contains(user);
      EXPECT_EQ(c.scope.Allows(user), reached) << "the scope and the statement disagree";
      auto read = run(store_->GetByID(Context(), memories_[c.name][user], &c.scope));
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->has_value(), reached);
      if (reached) {
        EXPECT_EQ((**read).Content, "memory of " + user);
      }
      auto log = run(store_->GetThinkingLogByID(Context(), logs_[c.name][user], &c.scope));
      ASSERT_TRUE(log) << log.error().message();
      ASSERT_EQ(log->has_value(), reached);
      if (reached) {
        EXPECT_EQ((**log).Content, "log of " + user);
      }
    }
  }
  size_t reachedCount = 0;
  for (const ScopeCase& c : scopeCases()) reachedCount += c.reaches.size();
  ASSERT_TRUE(runUntil([&] {
    return value("SELECT count(*) FROM memory_entries WHERE access_count = 1") ==
           std::to_string(reachedCount);
  }));
  const std::map<std::string, std::string> counts = byID("access_count");

  for (const ScopeCase& c : scopeCases()) {
    for (const std::string& user : kUsers) {
      model::MemoryEntry edit = memory(user, "edited");
      edit.ID = memories_[c.name][user];
      ASSERT_TRUE(run(store_->Update(Context(), edit, &c.scope)));
    }
  }
  const std::map<std::string, std::string> contents = byID("content");
  for (const ScopeCase& c : scopeCases()) {
    for (const std::string& user : kUsers) {
      ASSERT_TRUE(run(store_->Delete(Context(), memories_[c.name][user], &c.scope)));
    }
  }
  const std::map<std::string, std::string> left = byID("content");
  for (const ScopeCase& c : scopeCases()) {
    for (const std::string& user : kUsers) {
      SCOPED_TRACE(std::string(c.name) + ", user \"" + user + "\"");
      const bool reached = c.reaches.contains(user);
      const std::string& id = memories_[c.name][user];
      EXPECT_EQ(counts.at(id), reached ? "1" : "0");
      EXPECT_EQ(contents.at(id), reached ? "edited" : "memory of " + user);
      EXPECT_EQ(left.contains(id), !reached);
    }
  }
}

}  // namespace
}  // namespace quillery::storetest
