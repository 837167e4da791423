/*
 * Writes a stored row as one JSON line and reads such a line back into column texts, with both
 * directions driven by the same two column tables. A column's position in its table is also its
 * index in the span given to AppendExportLine and in ImportRow::values, so reordering a table
 * changes what callers must pass and receive. On the way in, the line is decoded, its "type" picks
 * the table, each member is checked by its column's kind, and last come the checks for missing
 * fields, owner and empty content. The first fault ends the reading, and no partial row is
 * returned.
 */
#include "model/export_form.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "model/instant.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/utf8.hpp"

namespace quillery::model {

namespace {

using K = ColumnKind;

// The memory columns; the embedding last, where a line's long tail is out of the reader's way.
constexpr ExportColumn kMemoryColumns[] = {
    {"id", K::Uuid, true},
    {"user_id", K::Text, true, false, 64},
    {"content", K::Text, true},
    {"summary", K::Text},
    {"category", K::Text, false, false, 32},
    {"priority", K::Int},
    {"importance", K::Int},
    {"keywords", K::Text},
    {"session_id", K::Text, false, false, 64},
    {"source", K::Text},
    {"access_count", K::Int},
    {"last_access", K::Instant},
    {"created_at", K::Instant},
    {"updated_at", K::Instant},
    {"expires_at", K::Instant, false, true},
    {"embedding", K::Vector, false, true},
};

// Keeps user_id at index 1 and content at index 2, as the memory table does, because
// ParseImportLine reads both by number whichever table the line names.
constexpr ExportColumn kThinkingColumns[] = {
    {"id", K::Uuid, true},
    {"user_id", K::Text, true, false, 64},
    {"content", K::Text, true},
    {"tool_calls", K::Text},
    {"tool_call_count", K::Int},
    {"content_length", K::Int},
    {"created_at", K::Instant},
};

const ExportTable kMemory{"memory", "memory_entries", kMemoryColumns};
const ExportTable kThinking{"thinking", "thinking_logs", kThinkingColumns};

// The database writes a vector as "[1,0.5,1e-05]", which is already a JSON array of numbers; any
// other text is passed on as a string rather than trusted into the document.
bool LooksLikeNumberArray(std::string_view v) {
  // The size test comes first so that a lone "[" cannot count as both the opening and the closing
  // bracket.
  if (v.size() < 2 || v.front() != '[' || v.back() != ']') return false;
  for (char c : v.substr(1, v.size() - 2)) {
    // Letters other than the exponent mark end the match, so "[1,NaN]" goes out as a JSON string.
    if (!((c >= '0' && c <= '9') || c == '.' || c == ',' || c == '-' || c == '+' || c == 'e' ||
          c == 'E')) {
      return false;
    }
  }
  return true;
}

bool Digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  // Bounds are tested before any character is read, so callers may probe a text that is too short
  // and simply get false.
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool LeapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// "2026-12-15T03:21:00.123456Z" or with "+08:00": what an export writes, and what any RFC 3339
// writer would. Dates the database could not take (a 30th of February) are refused here, where
// the line can still be named.
bool ValidRFC3339(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The order matters: the length test stands before the first direct index, and 19 characters
  // cover every fixed position up to the seconds.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be in range before it indexes kDays on the next line.
  if (y < 1 || mo < 1 || mo > 12 || d < 1) return false;
  // February 2024 gives 28 + 1 = 29 days, February 2026 stays at 28.
  const int monthDays = kDays[mo - 1] + (mo == 2 && LeapYear(y) ? 1 : 0);
  if (d > monthDays || h > 23 || mi > 59 || sec > 59) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point needs one to nine digits after it; i == start means there were none.
    if (i == start || i - start > 9) return false;
  }
  // A time without a zone is refused, since it would not name one instant.
  if (i == s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  int oh = 0, om = 0;
  // A numeric offset is exactly six characters and must end the text: in
  // "2026-12-15T03:21:00+08:00" i is 19 and the size 25.
  return (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && Digits(s, i + 1, 2, oh) &&
         s[i + 3] == ':' && Digits(s, i + 4, 2, om) && oh <= 23 && om <= 59;
}

// Takes only the hyphenated 8-4-4-4-12 form, with hex digits in either case; braces or a form
// without hyphens fail on the length.
bool ValidUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// An INT column's value: an integral token within 32 bits.
bool ValidInt32(std::string_view token) {
  // Expects a JSON number token, so once fractions, exponents and the leading minus are gone only
  // digits remain. Even "1e3" is refused, though its value is whole.
  if (token.find_first_of(".eE") != std::string_view::npos) return false;
  const bool negative = token.front() == '-';
  std::string_view digits = negative ? token.substr(1) : token;
  // Ten digits are enough for 2147483647 and keep the sum below far from overflowing long long.
  // The range test then decides: "-2147483648" passes, "2147483648" does not.
  if (digits.size() > 10) return false;
  long long v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  if (negative) v = -v;
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

// A component the vector column can hold: a finite single-precision number.
bool ValidComponent(const std::string& token) {
  // strtof sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would otherwise fail a good number. "1e39" is too large for a float and is
  // refused.
  errno = 0;
  const float f = std::strtof(token.c_str(), nullptr);
  return errno != ERANGE && std::isfinite(f);
}

Error LineFault(std::string message) {
  return Error(ErrorKind::InvalidInput, std::move(message));
}

}  // namespace

const ExportTable& MemoryExport() {
  return kMemory;
}

const ExportTable& ThinkingExport() {
  return kThinking;
}

// `columns` must hold at least as many entries as the table, in the same order; the length is not
// checked here. Text is appended to `out`, so lines written earlier stay in place.
void AppendExportLine(std::string& out, const ExportTable& table,
                      std::span<const std::optional<std::string_view>> columns) {
  json::Writer w(out);
  w.beginObject();
  w.key("type");
  w.string(table.type);
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const ExportColumn& c = table.columns[i];
    const std::optional<std::string_view>& v = columns[i];
    if (!v) {
      if (!c.omitWhenNull) {
        w.key(c.name);
        w.null();
      }
      continue;
    }
    w.key(c.name);
    switch (c.kind) {
      case K::Int:
        // The copy supplies the terminating zero that strtoll needs and a string_view does not
        // promise.
        w.int64(std::strtoll(std::string(*v).c_str(), nullptr, 10));
        break;
      case K::Instant: {
        // In UTC, so that an export reads the same whatever zone the database reports in.
        std::optional<Instant> t = ParseInstant(*v);
        if (t) {
          // utcMicros already counts from the UTC epoch, so clearing the offset changes only the
          // wall time shown: "2026-12-15 03:21:00+08" comes out as "2026-12-14T19:21:00Z".
          t->offsetSeconds = 0;
          w.string(FormatRFC3339(*t));
        } else {
          w.string(*v);  // "infinity" and the like, which the database reads back as written
        }
        break;
      }
      case K::Vector:
        if (LooksLikeNumberArray(*v)) {
          // Written raw: the writer has no way to take a ready value, so place it by hand after
          // the key's colon and tell the writer a value was completed.
          w.null();
          // Four is the length of the "null" just written; cutting it leaves the key and colon
          // ready for the array.
          out.resize(out.size() - 4);
          out.append(*v);
        } else {
          w.string(*v);
        }
        break;
      case K::Uuid:
      case K::Text:
        w.string(*v);
        break;
    }
  }
  w.endObject();
  out.push_back('\n');
}

// An empty line counts as blank, and so does the "\r" left over from a CRLF line end.
bool IsBlankLine(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

Result<ImportRow> ParseImportLine(std::string_view line, std::string_view userID) {
  auto members = json::DecodeFlatObject(line);
  if (!members) return std::unexpected(LineFault("不是有效的 JSON 对象: " + members.error().message()));

  const json::FlatValue* type = nullptr;
  for (const auto& m : *members) {
    if (m.key == "type") type = &m.value;
  }
  if (type == nullptr || type->kind != json::FlatValue::Kind::String) {
    return std::unexpected(LineFault("缺少 type 字段"));
  }
  ImportRow row;
  if (type->text == kMemory.type) {
    // The row points at a table with static storage, so it stays usable after the line and its
    // decoded members are gone.
    row.table = &kMemory;
  } else if (type->text == kThinking.type) {
    row.table = &kThinking;
  } else {
    return std::unexpected(LineFault(fmt::format("未知的 type: {}", type->text)));
  }
  const auto& columns = row.table->columns;
  // Every value starts as nullopt, which is how a null or permitted missing column is reported.
  row.values.resize(columns.size());
  std::vector<bool> seen(columns.size(), false);

  for (const auto& m : *members) {
    if (m.key == "type") continue;
    std::size_t i = 0;
    while (i < columns.size() && columns[i].name != m.key) ++i;
    if (i == columns.size()) return std::unexpected(LineFault(fmt::format("未知字段 {}", m.key)));
    // Marked before the null test, so that a column written as null is told apart from one left
    // out.
    seen[i] = true;
    const ExportColumn& c = columns[i];
    const json::FlatValue& v = m.value;
    using FK = json::FlatValue::Kind;
    if (v.kind == FK::Null) {
      if (c.required) return std::unexpected(LineFault(fmt::format("字段 {} 不能为 null", c.name)));
      continue;
    }
    switch (c.kind) {
      case K::Uuid:
        if (v.kind != FK::String || !ValidUuid(v.text)) {
          return std::unexpected(LineFault(fmt::format("字段 {} 不是有效的 UUID", c.name)));
        }
        row.values[i] = v.text;
        break;
      case K::Text:
        if (v.kind != FK::String) {
          return std::unexpected(LineFault(fmt::format("字段 {} 应为字符串", c.name)));
        }
        // JSON can carry this character as an escape, so it has to be looked for in the decoded
        // text.
        if (v.text.find('\0') != std::string::npos) {
          return std::unexpected(LineFault(fmt::format("字段 {} 含有 U+0000", c.name)));
        }
        // The limit counts code points, not bytes: 64 Chinese characters take 192 bytes in UTF-8
        // and still fit a limit of 64.
        if (c.maxChars > 0 && text::CodePointCount(v.text) > c.maxChars) {
          return std::unexpected(
              LineFault(fmt::format("字段 {} 超过 {} 个字符", c.name, c.maxChars)));
        }
        row.values[i] = v.text;
        break;
      case K::Int:
        if (v.kind != FK::Number || !ValidInt32(v.text)) {
          return std::unexpected(LineFault(fmt::format("字段 {} 应为 32 位整数", c.name)));
        }
        row.values[i] = v.text;
        break;
      case K::Instant:
        // The two infinities are accepted because AppendExportLine passes instants it cannot parse
        // through as text.
        if (v.kind != FK::String || !(ValidRFC3339(v.text) || v.text == "infinity" ||
                                      v.text == "-infinity")) {
          return std::unexpected(
              LineFault(fmt::format("字段 {} 不是有效的 RFC 3339 时间", c.name)));
        }
        row.values[i] = v.text;
        break;
      case K::Vector: {
        if (v.kind != FK::NumberList || v.numbers.size() != kEmbeddingDims) {
          return std::unexpected(
              LineFault(fmt::format("字段 {} 应为 {} 个数的数组", c.name, kEmbeddingDims)));
        }
        std::string text = "[";
        for (const std::string& n : v.numbers) {
          if (!ValidComponent(n)) {
            return std::unexpected(
                LineFault(fmt::format("字段 {} 含有超出单精度范围的数", c.name)));
          }
          // A size of 1 means only the bracket is there, so the first number gets no comma: "[1",
          // then "[1,0.5". The tokens are kept as read, without a round trip through float.
          if (text.size() > 1) text.push_back(',');
          text.append(n);
        }
        text.push_back(']');
        row.values[i] = std::move(text);
        break;
      }
    }
  }
  // Nullable columns must be present too, so a truncated or hand-made line is not silently filled
  // with NULLs. Only those marked omitWhenNull may be missing.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!seen[i] && !columns[i].omitWhenNull) {
      return std::unexpected(LineFault(fmt::format("缺少字段 {}", columns[i].name)));
    }
  }
  // Required columns are present and not null by now.
  if (row.values[1] != userID) {
    return std::unexpected(LineFault("user_id 与路径中的用户不符"));
  }
  // The dereference relies on content being a required column, which the null and missing-field
  // checks above have enforced.
  if (row.values[2]->empty()) return std::unexpected(LineFault("字段 content 不能为空"));
  return row;
}

}  // namespace quillery::model
