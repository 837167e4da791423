/*
 * Runs one table of messages through EscapeControls alone and then through formatLine, so the
 * escaped text must be the same by itself and behind the prefix of time, file name and line
 * number.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace quillery::log {
namespace {

TEST(LogLine, ControlCharactersInAMessageAreEscapedSoItStaysOneLine) {
  struct Case {
    std::string in, out;
  };
  // Bytes that are not complete, valid UTF-8 pass through unchanged, and so does a backslash
  // already in the text.
  const Case cases[] = {
      {"plain 中文 text, emoji 🧠", "plain 中文 text, emoji 🧠"},
      {"a\nb", "a\\nb"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul") + '\0' +
           "bell\x07"
           "esc\x1b"
           " del\x7f",
       "nul\\x00bell\\x07esc\\x1b del\\x7f"},
      {"next line \xC2\x85 and C1 \xC2\x9F but not \xC2\xA0",
       "next line \\u0085 and C1 \\u009f but not \xC2\xA0"},
      {"separators \xE2\x80\xA8 \xE2\x80\xA9 not \xE2\x80\xA6",
       "separators \\u2028 \\u2029 not \xE2\x80\xA6"},
      {"cut short \xC2", "cut short \xC2"},
      {"cut short \xE2\x80", "cut short \xE2\x80"},
      {"invalid \xFF\xFE stays", "invalid \xFF\xFE stays"},
      {"backslash \\n stays as written", "backslash \\n stays as written"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;

  // The dot does not match a newline, so one left unescaped inside the message fails the match.
  // The directory must be gone from the path.
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:7: (.*)\n$)");
  for (const Case& c : cases) {
    std::smatch m;
    const std::string formatted = formatLine("/src/tests/log_test.cpp", 7, c.in);
    ASSERT_TRUE(std::regex_match(formatted, m, line)) << formatted;
    EXPECT_EQ(m[1].str(), c.out);
  }
  // A newline at the end is the line's own, not escaped and not doubled.
  EXPECT_TRUE(formatLine("f.cpp", 1, "ends\n").ends_with(": ends\n"));
  EXPECT_TRUE(formatLine("f.cpp", 1, "two\n\n").ends_with(": two\\n\n"));
}

}  // namespace
}  // namespace quillery::log
