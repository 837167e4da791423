/*
 * Answers the requests on users' memories: each method reads its input, refuses what lacks a
 * required field, awaits the service and writes JSON. By-id methods pass caller.owners() down so
 * that the service can limit the records reached, while the others take a user_id that the route's
 * guard has checked beforehand. The two methods that return lists of memories write them through a
 * producer, which runs after the method itself has returned; the rest build their document whole.
 */
#include "handler/memory_handler.hpp"

#include "handler/answers.hpp"
#include "handler/query_int.hpp"
#include "model/json_form.hpp"
#include "model/rules.hpp"
#include "platform/text/utf8.hpp"

namespace quillery::handler {

using http::Request;

namespace asio = boost::asio;

// A listing's answer grows with the client's limit: its records are written while the database
// sends them and the answer goes out while it is written.
Task MemoryHandler::listMemories(Request& req) {
  std::string userID = queryText(req, "user_id");
  // The kQueryUser guard lets a request without a user through, so this test is what stops it.
  if (userID.empty()) co_return reject(ErrorKind::InvalidInput, "缺少 user_id 参数");
  std::string category = queryText(req, "category");
  int64_t limit = queryInt(req.rawQuery, "limit", model::kListLimit);
  int64_t minImportance = queryInt(req.rawQuery, "min_importance", 0);

  // The producer runs once this coroutine is over, so it holds copies of the parameters and
  // nothing of req. It does hold this, so the handler must outlive the answer.
  co_return producedJSON(200,
                         [this, userID, category, minImportance, limit](
                             Context ctx, JsonPieces& out) -> asio::awaitable<http::Produced> {
                           // A limit of 256 goes straight on and 257 reserves first. The order
                           // matters: reserving after StreamMemories had begun would mean waiting
                           // for a place with a database connection already taken.
                           if (limit > kLargeListing) {
                             if (Status st = co_await out.reserve(); !st) {
                               co_return producerFailed("列出记忆失败", st.error());
                             }
                           }
                           json::Writer& w = out.writer();
                           w.beginObject();
                           w.key("memories");
                           w.beginArray();
                           int64_t total = 0;
                           // Captures by reference are sound because w, total and out stay alive
                           // while this coroutine waits for StreamMemories, the sink's one user.
                           store::Store::MemorySink sink =
                               [&](const model::MemoryEntry& m) -> asio::awaitable<Status> {
                             model::WriteJSON(w, m);
                             ++total;
                             // Flushing after each record keeps the buffer near one piece plus one
                             // record. A failed flush goes back to StreamMemories as the sink's
                             // status.
                             co_return co_await out.flush();
                           };
                           Status listed =
                               co_await svc_.StreamMemories(std::move(ctx), userID, category,
                                                            minImportance, limit, std::move(sink));
                           // Leaves the array and object open, so a list cut short cannot pass for
                           // a complete document with a total.
                           if (!listed) co_return producerFailed("列出记忆失败", listed.error());
                           w.endArray();
                           w.key("total");
                           // Counts the records written to this answer, not all that the user has.
                           // It is known only when the stream ends, hence its place after the
                           // array.
                           w.int64(total);
                           w.key("user_id");
                           w.string(userID);
                           w.endObject();
                           co_return co_await out.finish();
                         });
}

Task MemoryHandler::createMemory(Request& req) {
  model::MemoryEntry entry;
  const json::Field fields[] = {
      {"user_id", &entry.UserID},    {"content", &entry.Content},
      {"summary", &entry.Summary},   {"category", &entry.Category},
      {"priority", &entry.Priority}, {"importance", &entry.Importance},
      {"keywords", &entry.Keywords}, {"session_id", &entry.SessionID},
      {"source", &entry.Source},
  };
  if (auto fault = decodeBody(req, fields)) co_return std::move(*fault);
  // The kBodyUser guard has no fallback user, so a body that names none gets this far. The other
  // fields are optional here and keep the defaults of MemoryEntry.
  if (entry.UserID.empty() || entry.Content.empty()) {
    co_return reject(ErrorKind::InvalidInput, "缺少 user_id 或 content");
  }

  if (Status st = co_await svc_.CreateMemory(req.ctx, entry); !st) {
    co_return failure("创建记忆失败", st.error());
  }
  // Written from the entry in hand after the service call, not from a fresh read of the record.
  co_return writeJSON(201, [&](json::Writer& w) {
    w.beginObject();
    w.key("memory");
    model::WriteJSON(w, entry);
    w.key("status");
    w.string("saved");
    w.endObject();
  });
}

Task MemoryHandler::getMemory(Request& req, std::string id, const Caller& caller) {
  // The result has two layers: the outer one fails when the lookup itself went wrong, the inner
  // one is empty when no record was found within the caller's scope. They must be tested in this
  // order. The owners() pointer belongs to caller, which has to live until the call ends.
  auto found = co_await svc_.GetMemory(req.ctx, std::move(id), caller.owners());
  if (!found) co_return failure("获取记忆失败", found.error());
  if (!*found) co_return reject(ErrorKind::NotFound, "记忆不存在");
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("memory");
    model::WriteJSON(w, **found);
    w.endObject();
  });
}

Task MemoryHandler::updateMemory(Request& req, std::string id, const Caller& caller) {
  model::MemoryEntry entry;
  // user_id and session_id are not bound, so a body cannot hand the memory to another user through
  // this entry. No field is required, and nothing tells the service which ones the body named.
  const json::Field fields[] = {
      {"content", &entry.Content},       {"summary", &entry.Summary},
      {"category", &entry.Category},     {"priority", &entry.Priority},
      {"importance", &entry.Importance}, {"keywords", &entry.Keywords},
      {"source", &entry.Source},
  };
  if (auto fault = decodeBody(req, fields)) co_return std::move(*fault);
  // Set after decoding, from the path alone. It is copied, not moved, because the answer repeats
  // the id.
  entry.ID = id;
  // Another user's memory is left as it is and the answer is the same as for a missing id, which
  // also answers "updated".
  if (Status st = co_await svc_.UpdateMemory(req.ctx, entry, caller.owners()); !st) {
    co_return failure("更新记忆失败", st.error());
  }
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("memory_id");
    w.string(id);
    w.key("status");
    w.string("updated");
    w.endObject();
  });
}

Task MemoryHandler::deleteMemory(Request& req, std::string id, const Caller& caller) {
  // The service reports only a Status, so the answer says "deleted" whenever the call does not
  // fail, without telling whether a record was there.
  if (Status st = co_await svc_.DeleteMemory(req.ctx, id, caller.owners()); !st) {
    co_return failure("删除记忆失败", st.error());
  }
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("memory_id");
    w.string(id);
    w.key("status");
    w.string("deleted");
    w.endObject();
  });
}

Task MemoryHandler::handleCategories(Request& req) {
  std::string userID = queryText(req, "user_id");
  if (userID.empty()) co_return reject(ErrorKind::InvalidInput, "缺少 user_id 参数");
  auto counts = co_await svc_.GetCategories(req.ctx, userID);
  if (!counts) co_return failure("获取分类统计失败", counts.error());
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("categories");
    // Writes the counts as one nested object, apart from the user_id beside it.
    w.map(*counts);
    w.key("user_id");
    w.string(userID);
    w.endObject();
  });
}

// Recall and maintenance.

Task MemoryHandler::handleQuery(Request& req) {
  std::string userID, query, category;
  int64_t minImportance = 0, limit = 0;
  const json::Field fields[] = {
      {"user_id", &userID},    {"query_text", &query},
      {"category", &category}, {"min_importance", &minImportance},
      {"limit", &limit},
  };
  if (auto fault = decodeBody(req, fields)) co_return std::move(*fault);
  if (userID.empty()) co_return reject(ErrorKind::InvalidInput, "缺少 user_id");
  // Counts code points, not bytes: "记忆" is 6 bytes in UTF-8 but counts as 2. A query of exactly
  // the limit passes, and a limit of 0 or less turns the test off.
  if (limits_.queryText > 0 && text::CodePointCount(query) > limits_.queryText) {
    co_return reject(ErrorKind::InvalidInput,
                     fmt::format("query_text 过长: 最多 {} 个字符", limits_.queryText));
  }
  // A body without a limit leaves 0 here, and kRecallLimit is the value offered in its place.
  limit = model::LimitOr(limit, model::kRecallLimit);

  auto found = co_await svc_.QueryMemories(req.ctx, userID, query, category, minImportance, limit);
  // The records are fetched before any of the answer is sent, so a failed query still gets an
  // ordinary error answer.
  if (!found) co_return failure("查询记忆失败", found.error());
  // The records are held already; their text is not, all at once.
  co_return producedJSON(200,
                         [found = std::move(*found), query, userID](
                             Context, JsonPieces& out) -> asio::awaitable<http::Produced> {
                           json::Writer& w = out.writer();
                           w.beginObject();
                           w.key("memories");
                           w.beginArray();
                           for (const model::MemoryEntry& m : found) {
                             model::WriteJSON(w, m);
                             // Waits for the client between records, so a slow reader holds back
                             // the writing of further text.
                             if (Status sent = co_await out.flush(); !sent)
                               co_return producerFailed("", sent.error());
                           }
                           w.endArray();
                           w.key("query");
                           w.string(query);
                           w.key("total");
                           // The number of records returned, already bounded by limit, not the
                           // number that match in the store.
                           w.int64(static_cast<int64_t>(found.size()));
                           w.key("user_id");
                           w.string(userID);
                           w.endObject();
                           co_return co_await out.finish();
                         });
}

Task MemoryHandler::handleConsolidate(Request& req) {
  std::string userID;
  const json::Field fields[] = {{"user_id", &userID}};
  if (auto fault = decodeBody(req, fields)) co_return std::move(*fault);
  if (userID.empty()) co_return reject(ErrorKind::InvalidInput, "缺少 user_id");

  auto merged = co_await svc_.ConsolidateMemories(req.ctx, userID);
  if (!merged) co_return failure("合并记忆失败", merged.error());
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("merged");
    // The status below is fixed text; this number alone tells whether anything was merged, 0
    // included.
    w.int64(*merged);
    w.key("message");
    w.string("记忆整理完成");
    w.key("status");
    w.string("consolidated");
    w.key("user_id");
    w.string(userID);
    w.endObject();
  });
}

Task MemoryHandler::handleDecay(Request& req) {
  std::string userID;
  const json::Field fields[] = {{"user_id", &userID}};
  if (auto fault = decodeBody(req, fields)) co_return std::move(*fault);
  if (userID.empty()) co_return reject(ErrorKind::InvalidInput, "缺少 user_id");

  auto counts = co_await svc_.DecayMemories(req.ctx, userID);
  if (!counts) co_return failure("衰减记忆失败", counts.error());
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("decayed");
    // The key "decayed" holds a count, while the same word under "status" is a constant that
    // appears even when both counts are 0.
    w.int64(counts->decayed);
    w.key("deleted");
    w.int64(counts->deleted);
    w.key("message");
    w.string("记忆衰减完成");
    w.key("status");
    w.string("decayed");
    w.key("user_id");
    w.string(userID);
    w.endObject();
  });
}

}  // namespace quillery::handler
