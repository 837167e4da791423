#pragma once
// Turning the database client's texts into one-line error messages that never carry a password.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct pg_result;

namespace quillery::pg {

// libpq's messages end in a newline and continue on tab-indented lines; log lines and answers need
// one line: trailing blanks are cut and every run of line breaks and tabs becomes one blank.
std::string foldErrorText(std::string_view text);

// The text of a failed result: "SEVERITY: primary message (SQLSTATE xxxxx)" for an error the
// server sent, the folded message for one libpq made up itself (lost connection and the like).
std::string resultErrorText(const pg_result* result);

// A password written in a connection string: where it stands, as written (quotes included), and
// its value unquoted, escapes resolved. A URL's is left percent-encoded: libpq's parse errors quote
// it as written, and a connection's errors are hidden with the password libpq itself decoded.
struct PasswordPiece {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string value;
};

// Every password a connection string (URL or key=value) writes, in order, found even where libpq
// cannot parse the rest of it. The rule reads more as a password than libpq does, never less: a
// piece missed leaks, one too many only hides a little more. In a URL the user information reaches
// to the last '@', so that a password holding an unescaped '/', '?' or '@' is still found; libpq's
// own reading (to the first '@', and none when a '/' comes first) lies inside it and is listed
// too, as is every "password" query parameter after it. In key=value form every "password" setting
// counts, though libpq uses only the last.
std::vector<PasswordPiece> passwordPieces(std::string_view conninfo);

// `text` with every occurrence of `password` masked.
std::string hidePassword(std::string text, std::string_view password);

// `text` with every password of `conninfo` masked, as written and unquoted. libpq quotes pieces of
// the connection string in some parse errors (a bad percent escape in the URL's password, for one).
std::string hidePasswords(std::string text, std::string_view conninfo);

}  // namespace quillery::pg
