/*
 * Tells whether one user id falls within a scope: an empty scope allows nobody, while an empty
 * prefix allows every id.
 */
#include "model/user_scope.hpp"

#include <algorithm>

namespace quillery::model {

bool UserScope::Allows(std::string_view userID) const {
  if (everyone) return true;
  if (std::find(users.begin(), users.end(), userID) != users.end()) return true;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return userID.starts_with(p); });
}

}  // namespace quillery::model
