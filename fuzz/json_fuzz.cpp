// The request-body decoder, with the fields of the create-memory and thinking-log bodies: strings,
// integers and a list of strings. Checks that every decoded text is valid UTF-8, that a fault is
// described on one line, that the writer's form of the decoded values decodes to the same values,
// and that nothing after a decoded first value is looked at.

#include <string>

#include "fuzz_target.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/utf8.hpp"

namespace {

using quillery::json::Field;
using quillery::json::TextList;

struct Body {
  std::string userID, content, summary, category, sessionID, source, toolCalls;
  int64_t priority = 0, importance = 0, toolCallCount = 0;
  TextList keywords;

  bool operator==(const Body&) const = default;
};

quillery::Status Decode(std::string_view text, Body& b) {
  const Field fields[] = {
      {"user_id", &b.userID},       {"content", &b.content},
      {"summary", &b.summary},      {"category", &b.category},
      {"priority", &b.priority},    {"importance", &b.importance},
      {"keywords", &b.keywords},    {"session_id", &b.sessionID},
      {"source", &b.source},        {"tool_calls", &b.toolCalls},
      {"tool_call_count", &b.toolCallCount},
  };
  return quillery::json::DecodeObject(text, fields);
}

std::string Encode(const Body& b) {
  std::string out;
  quillery::json::Writer w(out);
  w.beginObject();
  const std::pair<const char*, const std::string*> texts[] = {
      {"user_id", &b.userID},   {"content", &b.content},       {"summary", &b.summary},
      {"category", &b.category}, {"session_id", &b.sessionID}, {"source", &b.source},
      {"tool_calls", &b.toolCalls},
  };
  for (const auto& [name, value] : texts) {
    w.key(name);
    w.string(*value);
  }
  w.key("priority");
  w.int64(b.priority);
  w.key("importance");
  w.int64(b.importance);
  w.key("tool_call_count");
  w.int64(b.toolCallCount);
  w.key("keywords");
  if (b.keywords) {
    w.beginArray();
    for (const std::string& k : *b.keywords) w.string(k);
    w.endArray();
  } else {
    w.null();
  }
  w.endObject();
  return out;
}

bool AllValid(const Body& b) {
  for (const std::string* s : {&b.userID, &b.content, &b.summary, &b.category, &b.sessionID,
                               &b.source, &b.toolCalls}) {
    if (!quillery::text::IsValid(*s)) return false;
  }
  if (b.keywords) {
    for (const std::string& k : *b.keywords) {
      if (!quillery::text::IsValid(k)) return false;
    }
  }
  return true;
}

}  // namespace

QUILLERY_FUZZ_TARGET(json) {
  Body body;
  const quillery::Status st = Decode(input, body);
  FUZZ_CHECK(AllValid(body));
  if (!st) {
    const std::string& message = st.error().message();
    FUZZ_CHECK(!message.empty());
    FUZZ_CHECK(message.find_first_of("\r\n") == std::string::npos);
    return;
  }

  // Only the first value counts: what follows it never changes the outcome.
  Body extended;
  std::string longer(input);
  longer.append("]}\x01\xff\"");
  FUZZ_CHECK(Decode(longer, extended).has_value());
  FUZZ_CHECK(extended == body);

  // The writer's form of the decoded values reads back to the same values.
  const std::string encoded = Encode(body);
  FUZZ_CHECK(quillery::text::IsValid(encoded));
  Body again;
  FUZZ_CHECK(Decode(encoded, again).has_value());
  FUZZ_CHECK(again == body);

  // The list reader used for stored keywords agrees with the body decoder on the same array.
  if (body.keywords) {
    std::string list;
    quillery::json::Writer w(list);
    w.beginArray();
    for (const std::string& k : *body.keywords) w.string(k);
    w.endArray();
    const auto read = quillery::json::DecodeTextList(list);
    FUZZ_CHECK(read.has_value() && *read == body.keywords);
  }
}
