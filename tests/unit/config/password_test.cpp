// One finder serves the start-up line's masking and the hiding of passwords in the database
// client's error texts: whatever the connection string, neither shows the password.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/pg/error_text.hpp"

namespace quillery::config {
namespace {

struct Case {
  std::string conninfo;
  std::vector<std::string> secrets;  // each must be hidden wherever it shows
};

// libpq's own reading, other readings, escapes and quoting.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"postgres://u:S3cret@h/d", {"S3cret"}},
      {"postgresql://u:S3cret@h:5432/d?sslmode=disable", {"S3cret"}},
      // An unescaped '@', '/' or '?' in the password: libpq stops at the first '@' (or finds
      // no password when a '/' comes first); the whole is hidden all the same.
      {"postgres://u:S3c@ret@h/d", {"S3c@ret", "S3c"}},
      {"postgres://u:S3/c?ret@h/d", {"S3/c?ret"}},
      // libpq quotes the password as written when its escape is bad.
      {"postgres://u:%zzS3cret@h/d", {"%zzS3cret"}},
      {"postgres://u:%zzS3@c@h/d", {"%zzS3@c", "%zzS3"}},
      {"postgres://h/d?sslmode=disable&password=S3cret", {"S3cret"}},
      {"postgres://h/d?password=S3c@ret", {"S3c@ret"}},
      {"postgres://u:One1@h/d?password=Two2", {"One1", "Two2"}},
      {"host=h password=S3cret dbname=d", {"S3cret"}},
      {"password = 'S3 c\\'ret' host=h", {"'S3 c\\'ret'", "S3 c'ret"}},
      {"password=One1 host=h password=Two2", {"One1", "Two2"}},
      {"host=h\tpassword=S3cret\fstray", {"S3cret"}},
  };
  return cases;
}

TEST(Passwords, TheStartUpLineShowsNone) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.conninfo);
    const std::string shown = maskDBURL(c.conninfo);
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
  }
}

TEST(Passwords, ErrorTextsQuotingTheConnectionStringShowNone) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.conninfo);
    std::string text = "cannot read \"" + c.conninfo + "\":";
    for (const std::string& secret : c.secrets) text += " \"" + secret + "\"";
    const std::string hidden = pg::hidePasswords(text, c.conninfo);
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(hidden.find(secret), std::string::npos) << hidden;
    }
    EXPECT_TRUE(hidden.starts_with("cannot read \"")) << hidden;
  }
}

TEST(Passwords, MaskingReplacesEachPasswordOnceAndKeepsTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgres://u:S3c@ret@h/d", "postgres://u:****@h/d"},
      {"postgres://h/d?password=S3c@ret", "postgres://h/d?password=****"},
      {"postgres://u:@h/d", "postgres://u:****@h/d"},
      {"password=One1 password=Two2", "password=**** password=****"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskDBURL(in), want) << in;
}

TEST(Passwords, NothingIsHiddenWhereNoPasswordIsWritten) {
  for (const char* conninfo : {"postgres://u@h/d", "host=h dbname=d", "postgres://u:@h/d"}) {
    EXPECT_EQ(pg::hidePasswords("connection to h failed for u", conninfo),
              "connection to h failed for u")
        << conninfo;
  }
}

}  // namespace
}  // namespace quillery::config
