#include "model/keywords.hpp"

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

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

Keywords ParseKeywords(std::string_view raw) {
  if (raw.empty() || raw == "[]") return std::nullopt;
  std::optional<Keywords> read = json::DecodeTextList(raw);
  return read ? std::move(*read) : std::nullopt;
}

}  // namespace quillery::model
