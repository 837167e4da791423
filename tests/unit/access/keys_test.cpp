// API keys without a server: the keys file (what it accepts, the line it blames), the key set's
// lookup, SHA-256 and the keys the new-key command makes, and the bearer token of a request.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "access/bearer.hpp"
#include "access/digest.hpp"
#include "access/key_file.hpp"

namespace quillery::access {
namespace {

// SHA-256 of "abc" and of "", from the standard's examples.
constexpr std::string_view kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(KeyDigest, Sha256HexAndItsParsing) {
  EXPECT_EQ(ToHex(Sha256("abc")), kAbc);
  EXPECT_EQ(ToHex(Sha256("")), kEmpty);
  std::string upper(kAbc);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(ParseHex(upper));
  EXPECT_TRUE(SameDigest(*ParseHex(upper), Sha256("abc")));
  EXPECT_FALSE(SameDigest(*ParseHex(kEmpty), Sha256("abc")));
  for (std::string_view bad : {kAbc.substr(1), std::string_view("xyz"), std::string_view("")}) {
    EXPECT_FALSE(ParseHex(bad)) << bad;
  }
  EXPECT_FALSE(ParseHex(std::string(kAbc.substr(1)) + "g"));
}

// The lookup goes by the start of the hash: keys whose hashes share it are still told apart by the
// whole hash, and a large set finds each of its keys.
TEST(KeySet, FindsEveryKeyWhateverTheirHashesShare) {
  std::vector<ApiKey> keys;
  for (int i = 0; i < 300; ++i) {
    keys.push_back(
        ApiKey{.label = "k" + std::to_string(i), .hash = Sha256("key-" + std::to_string(i))});
  }
  // Two stored hashes with the first 8 bytes of "abc"'s and a different end: neither is "abc"'s.
  Digest twin = Sha256("abc");
  twin[31] ^= 1;
  keys.push_back(ApiKey{.label = "twin", .hash = twin});
  twin[20] ^= 1;
  keys.push_back(ApiKey{.label = "twin2", .hash = twin});
  const KeySet set(keys);
  for (int i = 0; i < 300; i += 7) {
    const ApiKey* k = set.find("key-" + std::to_string(i));
    ASSERT_NE(k, nullptr) << i;
    EXPECT_EQ(k->label, "k" + std::to_string(i));
  }
  EXPECT_EQ(set.find("abc"), nullptr);
  keys.push_back(ApiKey{.label = "abc", .hash = Sha256("abc")});
  const KeySet withAbc(keys);
  ASSERT_NE(withAbc.find("abc"), nullptr);
  EXPECT_EQ(withAbc.find("abc")->label, "abc");
  EXPECT_EQ(KeySet().find("abc"), nullptr);
}

TEST(KeyFile, ReadsLabelsHashesAndScopes) {
  const std::string text = std::string("# label hash scope\n") +
                           "\n"
                           "   \t\n"
                           "  # indented comment\n"
                           "all " +
                           std::string(kAbc) + " *\r\n" +  // CRLF
                           "acme-app\t" + std::string(kEmpty) + "\t acme:*  bob \t alice\n" +
                           "x.y_z:w@q-1 " + std::string(kAbc).replace(0, 1, "c") +
                           " a*";  // no final newline
  auto keys = ParseKeyFile(text);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 3u);
  const auto& k = keys->keys();
  EXPECT_EQ(k[0].label, "all");
  EXPECT_EQ(k[0].scope, (model::UserScope{.everyone = true}));
  EXPECT_EQ(k[1].label, "acme-app");
  EXPECT_EQ(ToHex(k[1].hash), kEmpty);
  EXPECT_EQ(k[1].scope, (model::UserScope{.users = {"bob", "alice"}, .prefixes = {"acme:"}}));
  EXPECT_EQ(k[2].label, "x.y_z:w@q-1");
  EXPECT_EQ(k[2].scope, (model::UserScope{.prefixes = {"a"}}));

  EXPECT_EQ(keys->find("abc"), &k[0]);
  EXPECT_EQ(keys->find(""), &k[1]);
  EXPECT_EQ(keys->find("abd"), nullptr);
  EXPECT_EQ(keys->find(kAbc), nullptr) << "the hash is not the key";

  auto none = ParseKeyFile("# nothing yet\n\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 0u);
}

TEST(KeyFile, NamesTheFirstFaultyLineAndNeverQuotesTheHashField) {
  const std::string h(kAbc), g(kEmpty);
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"# ok\nlabel " + h + "\n", "第 2 行: 应为三列或更多：标签、密钥的 SHA-256、范围"},
      {"label\n", "第 1 行: 应为三列或更多：标签、密钥的 SHA-256、范围"},
      {"\n\nqk_secretvalue alice *\n",
       "第 3 行: 第二列应为密钥的 SHA-256（64 位十六进制数），而不是密钥本身或其他内容"},
      {"label qk_SeCrEtKeY *\n",
       "第 1 行: 第二列应为密钥的 SHA-256（64 位十六进制数），而不是密钥本身或其他内容"},
      {"label " + h.substr(2) + " *\n",
       "第 1 行: 第二列应为密钥的 SHA-256（64 位十六进制数），而不是密钥本身或其他内容"},
      {"la/bel " + h + " *\n", "第 1 行: 标签只能由 1 到 64 个字母、数字和 . _ - : @ 组成"},
      {std::string(65, 'l') + " " + h + " *\n",
       "第 1 行: 标签只能由 1 到 64 个字母、数字和 . _ - : @ 组成"},
      {"a " + h + " * alice\n", "第 1 行: 范围 * 表示所有用户，不能与其他用户同列"},
      {"a " + h + " alice *\n", "第 1 行: 范围 * 表示所有用户，不能与其他用户同列"},
      {"a " + h + " ac*me\n",
       "第 1 行: 范围中的 * 只能出现在末尾，表示以其前面的文字开头的所有用户"},
      {"a " + h + " **\n", "第 1 行: 范围中的 * 只能出现在末尾，表示以其前面的文字开头的所有用户"},
      {"a " + h + " al\x01ice\n", "第 1 行: 含有控制字符"},
      {"a " + h + " *\na " + g + " bob\n", "第 2 行: 标签 a 与第 1 行重复"},
      {"a " + h + " *\n#\nb " + h + " bob\n", "第 3 行: 与第 1 行是同一个密钥"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto keys = ParseKeyFile(c.text);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message(), c.error);
    EXPECT_EQ(keys.error().message().find("qk_"), std::string::npos);
  }
}

TEST(KeyFile, ReadingAFileNamesIt) {
  auto missing = ReadKeyFile("/nonexistent/keys");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "/nonexistent/keys: No such file or directory");
  auto directory = ReadKeyFile("/");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "/: Is a directory");
}

TEST(NewKey, FreshBearerTokensWhoseLineReadsBack) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string key = NewKey();
    ASSERT_EQ(key.size(), 46u) << key;
    EXPECT_TRUE(key.starts_with("qk_"));
    EXPECT_EQ(BearerToken("Bearer " + key), key);
    EXPECT_TRUE(seen.insert(key).second) << "a key came twice";
  }
  const std::string key = NewKey();
  const std::vector<std::string> scope = {"acme:*", "bob"};
  auto line = KeyFileLine("app", key, scope);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "app " + ToHex(Sha256(key)) + " acme:* bob");
  EXPECT_EQ(line->find(key), std::string::npos);
  auto keys = ParseKeyFile(*line + "\n");
  ASSERT_TRUE(keys);
  ASSERT_NE(keys->find(key), nullptr);
  EXPECT_EQ(keys->find(key)->label, "app");

  struct Bad {
    std::string label;
    std::vector<std::string> scope;
  };
  const Bad bad[] = {
      {"", {"*"}},      {"a b", {"*"}},      {"app", {}},      {"app", {""}},
      {"app", {"a b"}}, {"app", {"*", "x"}}, {"app", {"x*y"}},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(KeyFileLine(b.label, key, b.scope)) << b.label;
  }
}

TEST(BearerToken, TheTokenOfABearerCredentialOnly) {
  struct Case {
    std::string value;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"Bearer   a-._~+/9Z==", "a-._~+/9Z=="},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearer =abc", std::nullopt},
      {"Bearer a=b", std::nullopt},
      {"Bearer abc def", std::nullopt},
      {"Bearer abc, Bearer def", std::nullopt},  // two fields, joined
      {"Bearer\tabc", std::nullopt},
      {"Basic YWxhZGRpbjpvcGVuc2VzYW1l", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"abc", std::nullopt},
      {"Bearer a\"b", std::nullopt},
      {std::string("Bearer a\0b", 10), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto token = BearerToken(c.value);
    EXPECT_EQ(token ? std::optional<std::string>(*token) : std::nullopt, c.token);
  }
}

}  // namespace
}  // namespace quillery::access
