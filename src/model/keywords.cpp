#include "model/keywords.hpp"

#include <algorithm>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/utf8.hpp"

namespace quillery::model {

std::string KeywordsJSON(const Keywords& keywords) {
  if (!keywords || keywords->empty()) return "[]";
  std::string out;
  out.push_back('[');
  for (std::size_t i = 0; i < keywords->size(); ++i) {
    if (i != 0) out.push_back(',');
    json::AppendString(out, (*keywords)[i]);
  }
  out.push_back(']');
  return out;
}

std::string KeywordsJSON(const MemoryEntry& m) {
  return KeywordsJSON(m.Keywords);
}

namespace {

// The list as KeywordsJSON writes it when no keyword needs an escape (["a","b"]: no blanks, no
// backslash, valid UTF-8), read without the decoder; nullopt for anything else, which the decoder
// then reads. The two agree wherever this one answers.
std::optional<std::vector<std::string>> PlainList(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '[' || raw.back() != ']') return std::nullopt;
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(std::count(raw.begin(), raw.end(), ',')) + 1);
  const std::size_t end = raw.size() - 1;
  std::size_t i = 1;
  for (;;) {
    if (i >= end || raw[i] != '"') return std::nullopt;
    const std::size_t from = ++i;
    while (i < end) {
      const auto c = static_cast<unsigned char>(raw[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i;
    }
    if (i >= end || raw[i] != '"') return std::nullopt;
    const std::string_view item = raw.substr(from, i - from);
    if (!text::IsValid(item)) return std::nullopt;
    out.emplace_back(item);
    if (++i == end) return out;
    if (raw[i++] != ',') return std::nullopt;
  }
}

}  // namespace

Keywords ParseKeywords(std::string_view raw) {
  if (raw.empty() || raw == "[]") return std::nullopt;
  if (auto plain = PlainList(raw)) return std::move(*plain);
  std::optional<Keywords> read = json::DecodeTextList(raw);
  return read ? std::move(*read) : std::nullopt;
}

}  // namespace quillery::model
