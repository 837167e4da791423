/*
 * Turns thinking-log requests into calls on the memory service and the results into JSON. The
 * listing is written log by log from inside a producer, whereas the other endpoints wait for the
 * service and then build their answer whole. That is why errors take two ways out:
 * producerFailed() within the producer, failure() or reject() elsewhere.
 */
#include "handler/thinking_handler.hpp"

#include "handler/answers.hpp"
#include "handler/query_int.hpp"
#include "model/json_form.hpp"
#include "model/rules.hpp"

namespace quillery::handler {

using http::Request;

namespace asio = boost::asio;

// The listing's logs are written while the database sends them, as the memories' listing does.
Task ThinkingHandler::listThinkingLogs(Request& req) {
  model::ThinkingQuery q;
  q.UserID = queryText(req, "user_id");
  q.Limit = queryInt(req.rawQuery, "limit", model::kThinkingListLimit);
  q.Offset = queryInt(req.rawQuery, "offset", 0);
  // The producer holds its own copy of q, so it does not depend on this coroutine's frame.
  co_return producedJSON(
      200, [this, q](Context ctx, JsonPieces& out) -> asio::awaitable<http::Produced> {
        // Reserved before anything is written, so a refusal here leaves no half-written JSON. A
        // limit equal to kLargeListing does not reserve.
        if (q.Limit > kLargeListing) {
          if (Status st = co_await out.reserve(); !st) {
            co_return producerFailed("查询思考日志失败", st.error());
          }
        }
        json::Writer& w = out.writer();
        w.beginObject();
        w.key("logs");
        w.beginArray();
        // Counts the logs written to this answer, whatever the offset, and is known only after the
        // last one, so "total" follows the array.
        int64_t total = 0;
        // The references it captures stay valid because the producer awaits the whole stream
        // before its frame ends. A failed flush is handed back to the stream as the sink's status.
        store::Store::ThinkingSink sink =
            [&](const model::ThinkingLog& t) -> asio::awaitable<Status> {
          model::WriteJSON(w, t);
          ++total;
          co_return co_await out.flush();
        };
        // q is const inside this lambda, so the call is given a copy it can move from.
        model::ThinkingQuery query = q;
        Status listed =
            co_await svc_.StreamThinkingLogs(std::move(ctx), std::move(query), std::move(sink));
        if (!listed) co_return producerFailed("查询思考日志失败", listed.error());
        w.endArray();
        w.key("total");
        w.int64(total);
        w.endObject();
        co_return co_await out.finish();
      });
}

Task ThinkingHandler::createThinkingLog(Request& req) {
  model::ThinkingLog tl;
  const json::Field fields[] = {
      {"user_id", &tl.UserID},
      {"content", &tl.Content},
      {"tool_calls", &tl.ToolCalls},
      {"tool_call_count", &tl.ToolCallCount},
      {"content_length", &tl.ContentLength},
  };
  if (auto fault = decodeBody(req, fields)) co_return std::move(*fault);
  if (tl.Content.empty()) co_return reject(ErrorKind::InvalidInput, "缺少 content");
  if (Status st = co_await svc_.SaveThinkingLog(req.ctx, tl); !st) {
    co_return failure("保存思考日志失败", st.error());
  }
  co_return writeJSON(201, [&](json::Writer& w) {
    w.beginObject();
    w.key("status");
    w.string("saved");
    w.key("thinking");
    model::WriteJSON(w, tl);
    w.endObject();
  });
}

Task ThinkingHandler::getThinkingLog(Request& req, std::string id, const Caller& caller) {
  auto found = co_await svc_.GetThinkingLogByID(req.ctx, std::move(id), caller.owners());
  if (!found) co_return failure("获取思考日志失败", found.error());
  // An error above means the lookup failed; an empty value means that it found no log for this id
  // among caller.owners().
  if (!*found) co_return reject(ErrorKind::NotFound, "思考日志不存在");
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("thinking");
    model::WriteJSON(w, **found);
    w.endObject();
  });
}

Task ThinkingHandler::handleThinkingStats(Request& req) {
  auto stats = co_await svc_.GetThinkingStats(req.ctx);
  if (!stats) co_return failure("获取思考日志统计失败", stats.error());
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("stats");
    model::WriteJSON(w, *stats);
    w.endObject();
  });
}

}  // namespace quillery::handler
