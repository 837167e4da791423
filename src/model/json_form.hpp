#pragma once
// The JSON form in which records reach clients: one object per record, keys in field order, every
// field present except the embedding (never) and "expires_at" (only when set).

#include <vector>

#include "model/records.hpp"
#include "platform/json/writer.hpp"

namespace quillery::model {

void WriteJSON(json::Writer& w, const MemoryEntry& m);
void WriteJSON(json::Writer& w, const ThinkingLog& t);
// May leave the writer failed: an average that is not a finite number has no JSON form.
void WriteJSON(json::Writer& w, const ThinkingStats& s);

// An array of records; answers that list records use these.
void WriteJSON(json::Writer& w, const std::vector<MemoryEntry>& list);
void WriteJSON(json::Writer& w, const std::vector<ThinkingLog>& list);

// An instant as its RFC 3339 string.
void WriteJSON(json::Writer& w, const Instant& t);

// null when absent, [] when present and empty, otherwise an array of strings.
void WriteJSON(json::Writer& w, const Keywords& k);

}  // namespace quillery::model
