#pragma once
// Turning the database client's texts into one-line error messages that never carry a password.

#include <string>
#include <string_view>

struct pg_result;

namespace quillery::pg {

// libpq's messages end in a newline and continue on tab-indented lines; log lines and answers need
// one line: trailing blanks are cut and every run of line breaks and tabs becomes one blank.
std::string foldErrorText(std::string_view text);

// The text of a failed result: "SEVERITY: primary message (SQLSTATE xxxxx)" for an error the
// server sent, the folded message for one libpq made up itself (lost connection and the like).
std::string resultErrorText(const pg_result* result);

// The password written in a connection string (URL or key=value), found even when libpq cannot
// parse the rest of it; empty when there is none.
std::string passwordIn(std::string_view conninfo);

// `text` with every occurrence of `password` masked. libpq quotes pieces of the connection string
// in some parse errors (a bad percent escape in the URL's password, for one).
std::string hidePassword(std::string text, std::string_view password);

}  // namespace quillery::pg
