/*
 * Merges two keyword lists in order, dropping repeats through a set of views into the inputs,
 * which stay unchanged while it lives.
 */
#include "model/keyword_union.hpp"

#include <string_view>
#include <unordered_set>

namespace quillery::model {

Keywords UnionKeywords(const Keywords& first, const Keywords& second) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const Keywords* list : {&first, &second}) {
    if (!*list) continue;
    for (const std::string& k : **list) {
      if (seen.insert(k).second) out.push_back(k);
    }
  }
  return out;
}

}  // namespace quillery::model
