#include "store/owners.hpp"

#include <fmt/format.h>

namespace quillery::store {

namespace {

// The array's text form: every element quoted, so that none reads as NULL and commas, braces and
// blanks stay inside it.
std::string textArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    for (char c : item) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::vector<std::string> appendOwnerCondition(std::string& sql, size_t firstParam,
                                              const model::UserScope* owners) {
  if (owners == nullptr || owners->everyone) return {};
  // One text per statement whatever the scope's size, so each connection prepares it once.
  // starts_with compares bytes, as the scope does; LIKE would read % and _ in a prefix.
  fmt::format_to(std::back_inserter(sql),
                 " AND (user_id = ANY(${}::text[]) OR EXISTS (SELECT 1 FROM unnest(${}::text[]) "
                 "AS owner(prefix) WHERE starts_with(user_id, owner.prefix)))",
                 firstParam, firstParam + 1);
  return {textArray(owners->users), textArray(owners->prefixes)};
}

}  // namespace quillery::store
