#pragma once
// The line form of a user's data moved between deployments: one JSON object per line, its "type"
// ("memory" or "thinking") first, then every stored column of the row under the column's name.
// A column that is NULL is written null, except "embedding" and "expires_at", which are left out
// (and read back as NULL when absent). Integers are plain numbers, instants RFC 3339 in UTC to the
// microsecond, an embedding an array of numbers, text a string. The form carries the rows as
// stored, so that a line read back stores the very row that was written out.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace quillery::model {

enum class ColumnKind { Uuid, Text, Int, Instant, Vector };

struct ExportColumn {
  std::string_view name;
  ColumnKind kind;
  bool required = false;      // NOT NULL in the table
  bool omitWhenNull = false;  // left out of a line rather than written null
  std::size_t maxChars = 0;   // VARCHAR(n); 0: none
};

struct ExportTable {
  std::string_view type;   // the line's "type"
  std::string_view table;  // where its rows live
  std::span<const ExportColumn> columns;
};

const ExportTable& MemoryExport();
const ExportTable& ThinkingExport();

// Dimensions of the stored embedding column, vector(1536).
inline constexpr std::size_t kEmbeddingDims = 1536;

// Appends the line (with its newline) of a row whose columns, in the table's order, are given in
// the database's text form, nullopt for NULL.
void AppendExportLine(std::string& out, const ExportTable& table,
                      std::span<const std::optional<std::string_view>> columns);

// One line read back: which table, and each column in the table's order as the database's input
// text form takes it, nullopt for NULL.
struct ImportRow {
  const ExportTable* table = nullptr;
  std::vector<std::optional<std::string>> values;
};

// Reads and checks one line for `userID`: every column the table needs, of its kind and within its
// limits, nothing unknown, and the user's own. The error says what is wrong, for the line's 400.
Result<ImportRow> ParseImportLine(std::string_view line, std::string_view userID);

// True for a line with nothing but blanks, which an upload may carry (a trailing newline, say).
bool IsBlankLine(std::string_view line);

}  // namespace quillery::model
