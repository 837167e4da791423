/*
 * Checks the two JSON object decoders of the reader. DecodeObject writes into fields named by the
 * caller; Decode binds four of them to a Body, and tables then compare the status and the filled
 * Body, or the text of the fault. DecodeFlatObject returns a list of members instead, which Flat
 * turns into one line of text for comparison. The two differ in strictness: the first folds case
 * in keys, lets later duplicates win and ignores text after the object, while the second keeps
 * keys as written and refuses duplicates and trailing text.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "platform/json/reader.hpp"

namespace quillery::json {
namespace {

// A request body with one field of each kind, shaped like the memory create body.
struct Body {
  std::string user_id;
  std::string content;
  int64_t priority = 0;
  // Absent and empty are different states: null or a missing key leaves the list absent, while []
  // makes it present with no elements. The comparison below tells them apart.
  TextList keywords;

  bool operator==(const Body&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints both bodies with it when EXPECT_EQ
// fails; without it the failure would show raw bytes.
void PrintTo(const Body& b, std::ostream* os) {
  *os << "{user_id=\"" << b.user_id << "\" content=\"" << b.content << "\" priority=" << b.priority
      << " keywords=";
  if (!b.keywords) {
    *os << "absent";
  } else {
    *os << "[";
    for (const auto& k : *b.keywords) *os << "\"" << k << "\",";
    *os << "]";
  }
  *os << "}";
}

struct Decoded {
  Status status;
  Body body;
};

Decoded Decode(std::string_view json) {
  Decoded d;
  // The table holds addresses inside d, so d must exist before it and stay in place until
  // DecodeObject has written. The type of each target sets what JSON it takes: priority, an
  // int64_t, refuses both "5" and 5.0.
  const std::array<Field, 4> fields{{{"user_id", &d.body.user_id},
                                     {"content", &d.body.content},
                                     {"priority", &d.body.priority},
                                     {"keywords", &d.body.keywords}}};
  d.status = DecodeObject(json, fields);
  return d;
}

Body WithUser(std::string u) {
  return Body{.user_id = std::move(u)};
}
Body WithContent(std::string c) {
  return Body{.content = std::move(c)};
}
Body WithPriority(int64_t p) {
  return Body{.priority = p};
}
// A braced {} as argument makes an empty vector, so WithKeywords({}) means a present list with no
// elements, not an absent one.
Body WithKeywords(std::vector<std::string> k) {
  return Body{.keywords = std::move(k)};
}

struct Accepted {
  std::string_view name;
  std::string json;
  Body want;
};

// A key that comes again starts its field afresh: a later null puts it back to its empty state, so
// 7 followed by null must give priority 0, and a later list replaces the earlier one instead of
// adding to it.
TEST(DecodeObject, AcceptsAndFillsFields) {
  const Accepted cases[] = {
      {"full record", R"({"user_id":"u1","content":"c","priority":3,"keywords":["a","b"]})",
       Body{"u1", "c", 3, std::vector<std::string>{"a", "b"}}},
      {"empty object", "{}", Body{}},
      {"top-level null", "null", Body{}},
      {"top-level null, text after it", "null garbage", Body{}},
      {"leading and inner white space", " \t\r\n{ \"user_id\" :\n\"u\" , \"priority\" : 1 }",
       Body{.user_id = "u", .priority = 1}},
      {"trailing text never examined", R"({"user_id":"u"} garbage)", WithUser("u")},
      {"trailing broken JSON and bad bytes", "{\"user_id\":\"u\"}{\"\xff\x01", WithUser("u")},
      {"key in capitals", R"({"USER_ID":"u"})", WithUser("u")},
      {"key in mixed case", R"({"User_Id":"u"})", WithUser("u")},
      {"Kelvin sign folds to k",
       "{\"\xE2\x84\xAA"
       "eywords\":[\"x\"]}",
       WithKeywords({"x"})},
      {"key spelled with escapes", R"({"user\u005fid":"u"})", WithUser("u")},
      {"unknown key skipped", R"({"foo":"bar","user_id":"u"})", WithUser("u")},
      {"unknown key with nested value",
       R"({"foo":{"a":[1,-2.5e+3,true,false,null,{"b":[]}]},"user_id":"u"})", WithUser("u")},
      {"later duplicate wins", R"({"user_id":"a","user_id":"b"})", WithUser("b")},
      {"later folded duplicate wins", R"({"user_id":"a","USER_ID":"b"})", WithUser("b")},
      {"later exact duplicate wins", R"({"USER_ID":"b","user_id":"a"})", WithUser("a")},
      {"later null empties text", R"({"user_id":"a","user_id":null})", Body{}},
      {"later null empties integer", R"({"priority":7,"priority":null})", Body{}},
      {"later null makes list absent", R"({"keywords":["a"],"keywords":null})", Body{}},
      {"later list replaces earlier", R"({"keywords":["a","b"],"keywords":["c"]})",
       WithKeywords({"c"})},
      {"null for every field", R"({"user_id":null,"priority":null,"keywords":null})", Body{}},
      {"empty list is present", R"({"keywords":[]})", WithKeywords({})},
      {"blank list is present", R"({"keywords":[ ]})", WithKeywords({})},
      {"null element reads as empty text", R"({"keywords":["a",null,"a"]})",
       WithKeywords({"a", "", "a"})},
      {"int64 max", R"({"priority":9223372036854775807})",
       WithPriority(std::numeric_limits<int64_t>::max())},
      {"int64 min", R"({"priority":-9223372036854775808})",
       WithPriority(std::numeric_limits<int64_t>::min())},
      {"minus zero", R"({"priority":-0})", WithPriority(0)},
      {"zero", R"({"priority":0})", WithPriority(0)},
      {"simple escapes", R"({"content":"\"\\\/\b\f\n\r\t"})", WithContent("\"\\/\b\f\n\r\t")},
      {"unicode escape", R"({"content":"\u00e9\u4E2D"})", WithContent("\xC3\xA9\xE4\xB8\xAD")},
      {"surrogate pair", R"({"content":"\ud83d\ude00"})", WithContent("\xF0\x9F\x98\x80")},
      {"lone high surrogate", R"({"content":"\ud800"})", WithContent("\xEF\xBF\xBD")},
      {"lone high surrogate then text", R"({"content":"\ud800x"})", WithContent("\xEF\xBF\xBDx")},
      {"lone low surrogate", R"({"content":"\udc00"})", WithContent("\xEF\xBF\xBD")},
      {"high surrogate then non-surrogate escape", R"({"content":"\ud800\u0041"})",
       WithContent("\xEF\xBF\xBD"
                   "A")},
      {"two highs then a low", R"({"content":"\ud800\ud800\udc00"})",
       WithContent("\xEF\xBF\xBD\xF0\x90\x80\x80")},
      {"escaped NUL kept", R"({"content":"a\u0000b"})", WithContent(std::string("a\0b", 3))},
      {"raw UTF-8 kept", "{\"content\":\"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\"}",
       WithContent("\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80")},
      {"stray byte",
       "{\"content\":\"a\xFF"
       "b\"}",
       WithContent("a\xEF\xBF\xBD"
                   "b")},
      {"truncated sequence, one per byte",
       "{\"content\":\"\xE2\x82"
       "a\"}",
       WithContent("\xEF\xBF\xBD\xEF\xBF\xBD"
                   "a")},
      {"overlong form", "{\"content\":\"\xC0\xAF\"}", WithContent("\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"encoded surrogate", "{\"content\":\"\xED\xA0\x80\"}",
       WithContent("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"past U+10FFFF", "{\"content\":\"\xF4\x90\x80\x80\"}",
       WithContent("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"bad bytes in a list element", "{\"keywords\":[\"\xFE\"]}", WithKeywords({"\xEF\xBF\xBD"})},
      {"bad bytes in a key still match nothing", "{\"user\xFF\":\"x\",\"user_id\":\"u\"}",
       WithUser("u")},
  };
  for (const auto& c : cases) {
    const auto got = Decode(c.json);
    EXPECT_TRUE(got.status.has_value())
        << c.name << ": " << (got.status ? "" : got.status.error().message());
    EXPECT_EQ(got.body, c.want) << c.name;
  }
}

struct Rejected {
  std::string_view name;
  std::string json;
  std::string_view message_part;  // empty: any description will do
};

// A description must be present, hold no newline and contain the given part. The body is not
// compared, so this test does not fix what a failed decode leaves in the fields.
TEST(DecodeObject, RejectsWithOneLineDescription) {
  // Values under unknown keys are held to the same syntax as wanted ones, so 01 under foo is a
  // fault. A value of the wrong kind does not end the reading: for {"user_id":5,"x":} the message
  // is about the stray }, so a later syntax fault takes the place of the kind fault. An integer
  // must also be spelled as one, so 5.0 and 1e2 are refused although their values are whole.
  const Rejected cases[] = {
      {"empty body", "", "unexpected end of JSON input"},
      {"only white space", " \t\r\n ", "unexpected end of JSON input"},
      {"top-level array", "[]", "array"},
      {"top-level number", "5", "number"},
      {"top-level text", R"("x")", "string"},
      {"top-level bool", "true", "bool"},
      {"not JSON", "x", "invalid character 'x'"},
      {"truncated null", "nul", "unexpected end"},
      {"misspelt null", "nulL", "invalid character 'L'"},
      {"ends after brace", "{", "unexpected end"},
      {"ends after value", R"({"user_id":"u")", "unexpected end"},
      {"ends inside text", R"({"user_id":"u)", "unexpected end"},
      {"ends inside skipped value", R"({"foo":{"a":[1,2)", "unexpected end"},
      {"ends inside skipped text", R"({"foo":["abc)", "unexpected end"},
      {"ends inside skipped number", R"({"foo":-)", "unexpected end"},
      {"trailing comma in object", R"({"user_id":"u",})", ""},
      {"key without value", R"({"user_id"})", ""},
      {"single-quoted key", "{'a':1}", ""},
      {"unquoted key", "{a:1}", ""},
      {"missing comma", R"({"a":1 "b":2})", ""},
      {"mismatched brackets", R"({"foo":[1}})", ""},
      {"mismatched nested brackets", R"({"foo":{"a":[{]}}})", ""},
      {"trailing comma in array", R"({"foo":[1,]})", ""},
      {"missing comma in array", R"({"foo":[1 2]})", ""},
      {"missing colon in nested object", R"({"foo":{"a" 1}})", ""},
      {"leading zero", R"({"foo":01})", ""},
      {"plus sign", R"({"foo":+1})", ""},
      {"bare fraction", R"({"foo":.5})", ""},
      {"fraction without digits", R"({"foo":1.})", ""},
      {"exponent without digits", R"({"foo":1e})", ""},
      {"minus alone", R"({"foo":-})", ""},
      {"NaN", R"({"foo":NaN})", ""},
      {"Infinity", R"({"foo":-Infinity})", ""},
      {"truncated literal", R"({"foo":tru})", ""},
      {"capitalised literal", R"({"foo":True})", ""},
      {"raw control character in text",
       "{\"foo\":\"a\x01"
       "b\"}",
       "in string literal"},
      {"raw newline in text", "{\"user_id\":\"a\nb\"}", "in string literal"},
      {"unknown escape", R"({"foo":"\x"})", "escape"},
      {"short unicode escape", R"({"foo":"\u12"})", ""},
      {"bad hex in unicode escape", R"({"user_id":"\ud800\uZZZZ"})", ""},
      {"text field gets number", R"({"user_id":5})",
       "cannot decode number into field user_id of type string"},
      {"text field gets bool", R"({"user_id":true})", "bool"},
      {"text field gets object", R"({"user_id":{"a":1}})", "object"},
      {"text field gets array", R"({"user_id":["u"]})", "array"},
      {"integer field gets text", R"({"priority":"5"})", "string"},
      {"integer field gets fraction", R"({"priority":5.0})", "5.0"},
      {"integer field gets exponent", R"({"priority":1e2})", "1e2"},
      {"integer field gets bool", R"({"priority":false})", "bool"},
      {"just above int64", R"({"priority":9223372036854775808})", "int64"},
      {"just below int64", R"({"priority":-9223372036854775809})", "int64"},
      {"far above int64", R"({"priority":123456789012345678901234567890})", "int64"},
      {"list field gets text", R"({"keywords":"a"})", "list of strings"},
      {"list field gets object", R"({"keywords":{}})", "object"},
      {"list element is a number", R"({"keywords":["a",1]})", "element of field keywords"},
      {"list element is a list", R"({"keywords":[["a"]]})", "element of field keywords"},
      {"wrong kind, then a syntax fault", R"({"user_id":5,"x":})", "invalid character '}'"},
      {"wrong kind, then the body ends", R"({"priority":"5","content":"c")", "unexpected end"},
  };
  for (const auto& c : cases) {
    const auto got = Decode(c.json);
    // Must be an ASSERT: the next line reads error(), which exists only if decoding failed. It
    // also ends the test at the first row that is wrongly accepted.
    ASSERT_FALSE(got.status.has_value()) << c.name;
    const std::string& message = got.status.error().message();
    EXPECT_FALSE(message.empty()) << c.name;
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.name << ": " << message;
    // find returns 0 for an empty part, so rows without one pass this check with any message.
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.name << ": " << message;
  }
}

TEST(DecodeObject, FaultDescriptionShowsUnprintableBytesEscaped) {
  // The byte 0x1f stands unescaped in the input. The expected message spells it as the four
  // characters \x1f, since the raw string below keeps its backslash.
  const auto got = Decode("{\"user_id\":\"a\x1f\"}");
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().message(), R"(invalid character '\x1f' in string literal)");
}

TEST(DecodeObject, ExactNameWinsOverFoldedOne) {
  std::string lower;
  std::string upper;
  // NAME in the input folds equal to both names, and lower comes first in the table. If fields
  // were matched by folding alone, in table order, NAME would land in lower and the test would
  // fail.
  const std::array<Field, 2> fields{{{"name", &lower}, {"NAME", &upper}}};
  ASSERT_TRUE(DecodeObject(R"({"NAME":"x","Name":"y"})", fields));
  EXPECT_EQ(upper, "x");
  EXPECT_EQ(lower, "y");  // no exact match, so the first field that folds equal
}

// `depth` copies of `open`, then `inner`, then `depth` copies of `close`.
std::string Nested(std::string_view open, std::string_view close, int depth,
                   std::string_view inner = "") {
  std::string s;
  // Reserves the full length at once, as callers ask for up to 100,000 levels. A depth of 0 gives
  // inner alone; a negative one must not be passed, since the cast would turn it into a huge size.
  s.reserve((open.size() + close.size()) * static_cast<std::size_t>(depth) + inner.size());
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(DecodeObject, DeepNestingInSkippedValuesIsBoundedNotRecursive) {
  // The top-level object is one level, so the skipped value may add kMaxDepth - 1.
  const int room = kMaxDepth - 1;
  struct Case {
    std::string_view name;
    std::string json;
    bool ok;
  };
  // The innermost {} is a level of its own, so the objects at the limit use room - 1 wrappers: 1
  // for the top object, room - 1 for the wrappers and 1 for {} make kMaxDepth. One more wrapper
  // must fail. In the unclosed row and the two after it, the depth fault is expected ahead of the
  // missing end or the wrong kind.
  const Case cases[] = {
      {"arrays at the limit", R"({"foo":)" + Nested("[", "]", room) + "}", true},
      {"objects at the limit", R"({"foo":)" + Nested(R"({"a":)", "}", room - 1, "{}") + "}", true},
      {"arrays one past the limit", R"({"foo":)" + Nested("[", "]", room + 1) + "}", false},
      {"objects one past the limit", R"({"foo":)" + Nested(R"({"a":)", "}", room, "{}") + "}",
       false},
      {"arrays 100,000 deep", R"({"foo":)" + Nested("[", "]", 100'000) + "}", false},
      {"objects 100,000 deep", R"({"foo":)" + Nested(R"({"a":)", "}", 100'000, "1") + "}", false},
      {"opened 100,000 deep, never closed", R"({"foo":)" + std::string(100'000, '['), false},
      {"top-level arrays 100,000 deep", Nested("[", "]", 100'000), false},
      {"list element nested 100,000 deep", R"({"keywords":[)" + Nested("[", "]", 100'000) + "]}",
       false},
  };
  for (const auto& c : cases) {
    const auto got = Decode(c.json);
    EXPECT_EQ(got.status.has_value(), c.ok) << c.name;
    // The status is tested again because the EXPECT above does not stop the row, and error() may
    // be read only if there is a fault.
    if (!c.ok && !got.status) {
      EXPECT_EQ(got.status.error().message(), "exceeded max depth") << c.name;
    }
  }
}

// Puts 5,000 unknown keys before a wanted one whose text is 2^20 = 1,048,576 bytes long.
// DecodeObject must not stop at a key count as DecodeFlatObject does below, and must return the
// long text whole.
TEST(DecodeObject, ManyKeysAndLongTexts) {
  std::string json = "{";
  for (int i = 0; i < 5000; ++i)
    json += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string longText(1 << 20, 'x');
  json += "\"content\":\"" + longText + "\"}";
  const auto got = Decode(json);
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.body.content, longText);
}

}  // namespace
}  // namespace quillery::json

namespace quillery::json {
namespace {

// A flat object as one line of an import reads it: each member's kind and text, or the fault.
std::string Flat(std::string_view text) {
  auto r = DecodeFlatObject(text);
  // Faults get a prefix, so the table below can state both outcomes, members or error, as one
  // string.
  if (!r) return "fault: " + r.error().message();
  std::string out;
  for (const FlatMember& m : *r) {
    out += m.key + "=";
    switch (m.value.kind) {
      case FlatValue::Kind::Null:
        out += "null";
        break;
      case FlatValue::Kind::String:
        out += "'" + m.value.text + "'";
        break;
      // Numbers are kept as source text, so -1.5e3 is compared as written and no conversion can
      // hide a change.
      case FlatValue::Kind::Number:
      case FlatValue::Kind::Bool:
        out += m.value.text;
        break;
      case FlatValue::Kind::NumberList:
        out += "[";
        // The separator follows the last number too, so [1,-2e-5, 3] becomes [1;-2e-5;3;].
        for (const std::string& n : m.value.numbers) out += n + ";";
        out += "]";
        break;
    }
    // The space follows each member, so the expected texts end in one, and {} gives an empty text.
    out += " ";
  }
  return out;
}

TEST(DecodeFlatObject, ReadsFlatRecordsAndRefusesWhatIsNotOne) {
  std::string manyKeys = "{";
  // The comma goes before each key but the first, which keeps the text well formed and leaves its
  // 257 keys as the reason to refuse it. The largest count accepted is not pinned here.
  for (int i = 0; i < 257; ++i) manyKeys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  manyKeys += "}";
  // Only flat values pass: null, text, numbers, booleans and lists of numbers. A nested object or
  // a list holding text is refused, with the field named in the fault.
  const std::pair<std::string, std::string> cases[] = {
      {R"( {"a":"x\n\u003c","b":-1.5e3,"c":null,"d":true,"e":[1,-2e-5, 3]} )",
       "a='x\n<' b=-1.5e3 c=null d=true e=[1;-2e-5;3;] "},
      {"{}", ""},
      {R"({"A":1,"a":2})", "A=1 a=2 "},  // exact keys: no folding
      {R"({"a":1,"a":2})", "fault: duplicate key a"},
      {R"({"a":{"b":1}})", "fault: cannot decode object into field a"},
      {R"({"a":["x"]})", "fault: cannot decode string into an element of field a of type number"},
      {R"({"a":1} x)", "fault: invalid character after top-level value"},
      {R"({"a":1)", "fault: unexpected end of JSON input"},
      {"[1]", "fault: cannot decode array into an object"},
      {"", "fault: unexpected end of JSON input"},
      {manyKeys, "fault: too many keys"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Flat(text), want) << text;
  }
}

}  // namespace
}  // namespace quillery::json
