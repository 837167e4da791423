/*
 * Runs FormValue over one table of raw query strings, comparing the first usable value for a key
 * with the one expected, where nullopt means that no usable pair has the key.
 */
#include "platform/http/form.hpp"

#include <gtest/gtest.h>

namespace quillery::http {
namespace {

struct Case {
  std::string_view query;
  std::string_view key;
  std::optional<std::string> want;
};

TEST(FormValue, FirstWellFormedValueForKey) {
  using std::nullopt;
  // A pair with a bad escape or a semicolon is dropped whole and the search goes on: in
  // x=1;a=2&a=5 the first pair is lost, its a=2 included, so the answer is 5.
  const Case cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"b=1", "a", nullopt},
      {"", "a", nullopt},
      {"a", "a", ""},
      {"a=", "a", ""},
      {"a=b=c", "a", "b=c"},
      {"&&a=1&", "a", "1"},
      {"A=1", "a", nullopt},
      {"a=x+y", "a", "x y"},
      {"a=x%2By", "a", "x+y"},
      {"a+b=1", "a b", "1"},
      {"%61=1", "a", "1"},
      {"a=%e4%B8%ad", "a", "\xE4\xB8\xAD"},
      {"a=%ff%fe", "a", "\xFF\xFE"},
      {"a=%00", "a", std::string(1, '\0')},
      {"a=1;b=2&a=3", "a", "3"},
      {"x=1;a=2&a=5", "a", "5"},
      {"a=;", "a", nullopt},
      {"a=%zz&a=4", "a", "4"},
      {"a=%4&a=4", "a", "4"},
      {"a=%", "a", nullopt},
      {"a=%2", "a", nullopt},
      {"%zz=1&a=2", "a", "2"},
      {"a%zz=1&a=2", "a", "2"},
      {"a=%20", "a", " "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormValue(c.query, c.key), c.want) << c.query << " [" << c.key << "]";
  }
}

}  // namespace
}  // namespace quillery::http
