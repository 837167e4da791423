#pragma once
// Keeping a by-id statement to the records of some users: another user's record then reads as one
// that does not exist, and is neither changed, deleted nor counted.

#include <string>
#include <vector>

#include "model/user_scope.hpp"

namespace quillery::store {

// Appends to `sql` (a statement ending in its WHERE clause) the condition that the row's user_id
// is one of `owners`, with its parameters numbered from `firstParam`, and returns their values
// (exact ids, then prefixes, each as an array). For every user (null, or a scope of everyone)
// nothing is appended: the statement stays the one used without access control.
std::vector<std::string> appendOwnerCondition(std::string& sql, size_t firstParam,
                                              const model::UserScope* owners);

}  // namespace quillery::store
