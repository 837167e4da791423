/*
 * Writes records to clients through a shared JSON writer, one overload of WriteJSON for each type.
 * The list overloads call the record overloads, which in turn call those for instants and
 * keywords, so a change to one of these shows in every answer that contains it. Each overload
 * writes one complete value, and an object's caller must write the key first.
 */
#include "model/json_form.hpp"

namespace quillery::model {

void WriteJSON(json::Writer& w, const Instant& t) {
  char buf[kMaxRFC3339];
  // The instant keeps its reported offset here, unlike in an export line, where it is moved to
  // UTC.
  w.string(std::string_view(buf, FormatRFC3339(t, buf)));
}

void WriteJSON(json::Writer& w, const Keywords& k) {
  // Must come before the loop, which dereferences the list; an empty but present list falls
  // through and gives [].
  if (!k) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& s : *k) w.string(s);
  w.endArray();
}

void WriteJSON(json::Writer& w, const MemoryEntry& m) {
  w.beginObject();
  w.key("id");
  w.string(m.ID);
  w.key("user_id");
  w.string(m.UserID);
  w.key("content");
  w.string(m.Content);
  w.key("summary");
  w.string(m.Summary);
  w.key("category");
  w.string(m.Category);
  w.key("priority");
  w.int64(m.Priority);
  w.key("importance");
  w.int64(m.Importance);
  w.key("keywords");
  WriteJSON(w, m.Keywords);
  w.key("session_id");
  w.string(m.SessionID);
  w.key("source");
  w.string(m.Source);
  w.key("access_count");
  w.int64(m.AccessCount);
  w.key("last_access");
  WriteJSON(w, m.LastAccess);
  w.key("created_at");
  WriteJSON(w, m.CreatedAt);
  w.key("updated_at");
  WriteJSON(w, m.UpdatedAt);
  // The key is written inside the test, so an unset expiry leaves no trace in the object.
  if (m.ExpiresAt) {
    w.key("expires_at");
    WriteJSON(w, *m.ExpiresAt);
  }
  w.endObject();
}

void WriteJSON(json::Writer& w, const ThinkingLog& t) {
  w.beginObject();
  w.key("id");
  w.string(t.ID);
  w.key("user_id");
  w.string(t.UserID);
  w.key("content");
  w.string(t.Content);
  w.key("tool_calls");
  w.string(t.ToolCalls);
  w.key("tool_call_count");
  w.int64(t.ToolCallCount);
  w.key("content_length");
  w.int64(t.ContentLength);
  w.key("created_at");
  WriteJSON(w, t.CreatedAt);
  w.endObject();
}

void WriteJSON(json::Writer& w, const ThinkingStats& s) {
  w.beginObject();
  w.key("total_logs");
  w.int64(s.TotalLogs);
  w.key("total_tool_calls");
  w.int64(s.TotalToolCalls);
  w.key("avg_content_length");
  w.number(s.AvgContentLen);
  w.key("latest_at");
  w.string(s.LatestAt);
  w.endObject();
}

void WriteJSON(json::Writer& w, const std::vector<MemoryEntry>& list) {
  w.beginArray();
  for (const auto& m : list) WriteJSON(w, m);
  w.endArray();
}

void WriteJSON(json::Writer& w, const std::vector<ThinkingLog>& list) {
  w.beginArray();
  for (const auto& t : list) WriteJSON(w, t);
  w.endArray();
}

}  // namespace quillery::model
