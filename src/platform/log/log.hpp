#pragma once
// One line per event on standard error:
//   YYYY/MM/DD HH:MM:SS file.cpp:123: message
// Local date and time, base name of the writing source file, no level word.
//
// A message is one line whatever it carries: texts that come from clients (a summary, an id from
// the path, a database error quoting either) may hold line breaks, and written as they are they
// would let a client add lines of its own making to the log. Control characters are written as
// escapes instead (EscapeControls).

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quillery::log {

// Writes one whole line; lines from concurrent writers never interleave.
void write(std::string_view file, int line, std::string_view message);

// Builds the line without writing it (the clock is read here). The message goes through
// EscapeControls; one newline at its end is the line's own and stays.
std::string formatLine(std::string_view file, int line, std::string_view message);

// `text` with every character that could end or rearrange a line escaped: \n, \r and \t as such,
// other C0 controls and DEL as \xHH, and the C1 controls and U+2028/U+2029 (line breaks to some
// viewers) as \uHHHH. Everything else, invalid UTF-8 included, stays as it is.
std::string EscapeControls(std::string_view text);

}  // namespace quillery::log

#define QLOG(...) ::quillery::log::write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
