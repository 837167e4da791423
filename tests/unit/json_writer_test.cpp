/*
 * Checks the JSON writer from its append functions up to whole documents. Str and Num write one
 * value each, and tables fix the exact text. Larger runs over single bytes, CJK sequences and
 * random data take a second route: ReadStringLiteral reads the output back, and the result is
 * compared with text::ToValid of the input, because invalid bytes are written as U+FFFD and cannot
 * come back unchanged. The Writer tests cover commas, nesting and the failed state that a
 * non-finite number leaves behind.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/json/writer.hpp"
#include "platform/text/utf8.hpp"

namespace quillery::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// The EXPECT inside makes a refused number fail the calling test, so only finite values belong
// here.
std::string Num(double v) {
  std::string out;
  EXPECT_TRUE(AppendNumber(out, v)) << v;
  return out;
}

TEST(JsonWriterString, Escapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text / slash", R"("plain text / slash")"},
      {"a<b & c>d", R"("a\u003cb \u0026 c\u003ed")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character for JSON
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // their neighbours pass
      {"\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80", "\"\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      // One escape per byte that is not part of valid UTF-8, cut sequences included.
      {"\xE4\xB8", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is ordinary text
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Str(in), want) << in;
}

TEST(JsonWriterNumber, ShortestRoundTripInPlainOrExponentForm) {
  // Plain notation runs from 1e-6 up to but not including 1e21, with an exponent outside that
  // range; zero stays plain and keeps its sign. Large whole numbers are padded with zeros after
  // their shortest digits: 123456789012345678901 needs only 17 digits and is written
  // 123456789012345680000.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {9.99999e-7, "9.99999e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.25e22, "1.25e+22"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Num(v), want) << want;
}

// The significant digits of a number's text: no sign, point, exponent, or zeros at either end.
std::string SignificantDigits(std::string_view s) {
  std::string d;
  // Without an e, find gives npos and substr takes the whole text. 123456789012345680000 yields
  // 12345678901234568, and 0.000001 yields 1.
  for (char c : s.substr(0, s.find('e')))
    if (c >= '0' && c <= '9') d.push_back(c);
  d.erase(0, d.find_first_not_of('0'));
  d.erase(d.find_last_not_of('0') + 1);
  return d;
}

TEST(JsonWriterNumber, RandomDoublesReadBackExactlyWithTheShortestDigits) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> mantissa(1, 10);
  std::uniform_int_distribution<int> exponent(-9, 23);
  for (int i = 0; i < 6000; ++i) {
    // Half arbitrary bit patterns, half values around the plain-notation range.
    const double v = i % 2 == 0 ? std::bit_cast<double>(rng())
                                : mantissa(rng) * std::pow(10.0, exponent(rng)) * (i % 4 ? 1 : -1);
    // Infinities and NaN have no JSON form. Zero is left out because the a < 1e-6 rule below would
    // ask for an exponent, while zero is written 0 or -0.
    if (!std::isfinite(v) || v == 0) continue;
    const std::string s = Num(v);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    // No shorter digit string reads back to v.
    const std::string digits = SignificantDigits(s);
    if (digits.size() > 1) {
      char shorter[40];
      // %.*e prints one digit before the point and the given number after it, so size - 2 leaves
      // one digit fewer in total. For 1.7 the digits are 17, the precision is 0, and the text
      // 2e+00 reads back as 2, not 1.7. One-digit numbers are skipped, as their precision would be
      // negative.
      std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits.size()) - 2, v);
      EXPECT_NE(std::strtod(shorter, nullptr), v) << s;
    }
    const double a = std::fabs(v);
    const bool exponentForm = a < 1e-6 || a >= 1e21;
    EXPECT_EQ(s.find('e') != std::string::npos, exponentForm) << s;
    if (exponentForm) {
      const auto e = s.find('e');
      ASSERT_TRUE(s[e + 1] == '+' || s[e + 1] == '-') << s;
      // The exponent carries no padding zero: 1e-7, not 1e-07.
      EXPECT_NE(s[e + 2], '0') << s;
    } else if (s.find('.') != std::string::npos) {
      EXPECT_NE(s.back(), '0') << s;
    }
  }
}

TEST(JsonWriter, CommasAndNesting) {
  std::string out;
  Writer w(out);
  w.beginObject();
  w.key("a");
  // Written as a subtraction because 9223372036854775808 does not fit in long long, so the minimum
  // cannot be given as one literal.
  w.int64(-9223372036854775807LL - 1);
  w.key("b");
  w.beginArray();
  w.null();
  w.boolean(true);
  w.boolean(false);
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.string("x");
  w.endArray();
  w.key("c");
  // The keys are given as z, a<, b, c" but must come out sorted, and they go through the same
  // escaping as string values.
  w.map({{"z", 1}, {"a<", 2}, {"b", 0}, {"c\"", 3}});
  w.key("d");
  w.map({});
  w.key("e");
  w.number(2.5);
  w.endObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, R"({"a":-9223372036854775808,"b":[null,true,false,{},[],"x"],)"
                 R"("c":{"a\u003c":2,"b":0,"c\"":3,"z":1},"d":{},"e":2.5})");
}

TEST(JsonWriter, NonFiniteNumberMarksTheDocumentFailed) {
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    std::string raw;
    // AppendNumber refuses by its return value and leaves the target as it was. Writer turns that
    // into a lasting state: ok() holds until number(v), and the endObject after it does not clear
    // the failure.
    EXPECT_FALSE(AppendNumber(raw, v));
    EXPECT_EQ(raw, "");

    std::string out;
    Writer w(out);
    w.beginObject();
    w.key("avg");
    EXPECT_TRUE(w.ok());
    w.number(v);
    w.endObject();
    EXPECT_FALSE(w.ok());
    EXPECT_TRUE(w.failed());
  }
}

// A strict reader of one JSON string literal, independent of the code under test: raw control
// characters, unknown escapes and bad \u digits are refused.
std::optional<std::string> ReadStringLiteral(std::string_view s) {
  // A lone double quote is both front and back, so the size test is needed to refuse it.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  auto hex4 = [&](std::size_t at) -> std::optional<char32_t> {
    // The last character is the closing quote, so the four digits must end before it. They build
    // up v four bits at a time: 003c gives 0x3C.
    if (at + 4 > s.size() - 1) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<char32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  };
  for (std::size_t i = 1; i + 1 < s.size();) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and be refused
    // as control characters below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The escape letter must come before the closing quote: in a text made of a quote, a backslash
    // and a quote, the last quote is the end and not an escaped character.
    if (i + 2 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const auto v = hex4(i);
        if (!v || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;  // writer never pairs
        text::AppendUTF8(out, *v);
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::string RandomBytes(std::mt19937& rng) {
  // Pieces chosen to hit every branch of the escaper, glued in random order.
  static const std::vector<std::string> pieces = {
      "a",
      "Z",
      " ",
      "/",
      "\"",
      "\\",
      "<",
      ">",
      "&",
      "\n",
      "\t",
      std::string(1, '\0'),
      "\x1f",
      "\x7f",
      "\xC3\xA9",
      "\xE4\xB8\xAD",
      "\xF0\x9F\x98\x80",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xEF\xBF\xBD",
      "\xED\xA0\x80",
      "\xC0",
      "\xF4\x90",
      "\xE0\x80\x80",
      "\xE0\xA0\x80",
      "\xED\x9F\xBF",
      "\xE2\x80\x9C",
      "\xE4\xB8",
      // Runs long enough for the writer's many-bytes-at-a-time paths.
      "plain ASCII",
      "0123456789abcdefXYZ",
      "a run of plain ASCII well over thirty-two bytes long",
      "中文的一段话，没有任何需要转义的字符。",
  };
  std::uniform_int_distribution<int> len(0, 24);
  std::uniform_int_distribution<int> kind(0, 2);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s;
  for (int n = len(rng); n > 0; --n) {
    // About one draw in three is a single random byte, the rest a whole piece. Neighbours can
    // join: the cut piece \xE4\xB8 followed by the byte 0xAD is a valid character, so validity
    // must be judged on the finished text.
    if (kind(rng) == 0)
      s.push_back(static_cast<char>(byte(rng)));
    else
      s += pieces[piece(rng)];
  }
  return s;
}

// Every byte value at every place of a run of plain ASCII: the run is checked sixteen and eight
// bytes at a time, and no special byte may slip through inside such a window.
TEST(JsonWriterString, EachByteAnywhereInAnAsciiRunIsHandled) {
  for (int b = 0; b < 256; ++b) {
    for (std::size_t k = 0; k < 43; ++k) {
      // 43 is 16 + 16 + 8 + 3, enough for two sixteen-byte windows, one eight-byte window and a
      // short tail, and k puts the byte at each place in them.
      std::string in(43, 'a');
      in[k] = static_cast<char>(b);
      const std::string out = Str(in);
      const auto back = ReadStringLiteral(out);
      ASSERT_TRUE(back.has_value()) << b << " at " << k;
      ASSERT_EQ(*back, text::ToValid(in)) << b << " at " << k;
      const bool escaped = b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
      ASSERT_EQ(out.size(), escaped ? in.size() + 2 +
                                          (b == '"' || b == '\\' || b == '\b' || b == '\f' ||
                                                   b == '\n' || b == '\r' || b == '\t'
                                               ? 1
                                               : 5)
                            : b >= 0x80 ? in.size() + 2 + 5
                                        : in.size() + 2)
          << b << " at " << k;
    }
  }
}

// Three bytes inside a run of CJK text, with every lead byte (those of other lengths too) and the
// boundary values of both continuation bytes, at each place of the five characters the writer
// checks at once: well-formed sequences are copied as they are (U+2028 and U+2029 escaped), the
// rest become U+FFFD exactly where the validator says.
TEST(JsonWriterString, ThreeByteSequencesInsideCjkRunsAreCopiedOrReplacedExactly) {
  const std::string run = "中文中文中文";
  for (int lead = 0xC0; lead <= 0xFF; ++lead) {
    for (int b1 : {0x7F, 0x80, 0x9F, 0xA0, 0xA8, 0xBF, 0xC0}) {
      for (int b2 : {0x7F, 0x80, 0xA8, 0xA9, 0xBF, 0xC0}) {
        const std::string seq = {static_cast<char>(lead), static_cast<char>(b1),
                                 static_cast<char>(b2)};
        for (std::size_t before = 0; before <= 6; ++before) {
          // seq stands between complete characters, and run starts with a lead byte, so seq cannot
          // join with its neighbours and IsValid(seq) alone tells what must happen to it. before
          // moves it from the second character place to the eighth.
          const std::string in = "中" + run.substr(0, 3 * before) + seq + run;
          const std::string out = Str(in);
          const auto back = ReadStringLiteral(out);
          ASSERT_TRUE(back.has_value()) << testing::PrintToString(in);
          ASSERT_EQ(*back, text::ToValid(in)) << testing::PrintToString(in);
          const bool lineSep = seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9";
          // IsValid judges the three bytes together, so C3 80 7F, a two-byte character and then
          // DEL, also counts as well formed and must be copied.
          EXPECT_EQ(out.find(seq) != std::string::npos, text::IsValid(seq) && !lineSep)
              << testing::PrintToString(in);
          if (text::IsValid(seq) && !lineSep) {
            EXPECT_EQ(out, "\"" + in + "\"");
          }
        }
      }
    }
  }
}

TEST(JsonWriterString, RandomBytesGiveValidJsonThatReadsBackWithReplacements) {
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; ++i) {
    const std::string in = RandomBytes(rng);
    const std::string out = Str(in);
    ASSERT_TRUE(text::IsValid(out)) << testing::PrintToString(in);
    for (std::string_view banned : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"})
      ASSERT_EQ(out.find(banned), std::string::npos) << testing::PrintToString(in);
    const auto back = ReadStringLiteral(out);
    ASSERT_TRUE(back.has_value()) << testing::PrintToString(out);
    ASSERT_EQ(*back, text::ToValid(in)) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace quillery::json
