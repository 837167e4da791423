#pragma once
// The key a request carries in its Authorization field.

#include <optional>
#include <string_view>

namespace quillery::access {

// The token of "Bearer <token>": the scheme in any case, one or more blanks, then a token of
// letters, digits and - . _ ~ + / followed by any '='. nullopt for every other value, two fields
// joined by a comma included.
std::optional<std::string_view> BearerToken(std::string_view authorization);

}  // namespace quillery::access
