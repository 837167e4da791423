#pragma once
// One line per event on standard error:
//   YYYY/MM/DD HH:MM:SS file.cpp:123: message
// Local date and time, base name of the writing source file, no level word.

#include <fmt/format.h>

#include <string_view>

namespace quillery::log {

// Writes one whole line; lines from concurrent writers never interleave.
void write(std::string_view file, int line, std::string_view message);

// Builds the line without writing it (the clock is read here).
std::string formatLine(std::string_view file, int line, std::string_view message);

}  // namespace quillery::log

#define QLOG(...) ::quillery::log::write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
