#pragma once
// The users a caller may act for: every user, or a list of user ids and user-id prefixes. Pure
// code; the store turns a scope into a condition of its by-id statements, so that a record of
// another user reads as one that does not exist.

#include <string>
#include <string_view>
#include <vector>

namespace quillery::model {

struct UserScope {
  bool everyone = false;
  std::vector<std::string> users;     // exact user ids
  std::vector<std::string> prefixes;  // user ids starting with one of these, byte for byte

  // Whether `userID` is one of the scope's users. Byte comparison: no case folding and no
  // normalisation, as the database compares the column.
  bool Allows(std::string_view userID) const;

  friend bool operator==(const UserScope&, const UserScope&) = default;
};

}  // namespace quillery::model
