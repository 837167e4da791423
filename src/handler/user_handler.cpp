#include "handler/user_handler.hpp"

#include "handler/answers.hpp"
#include "platform/http/answer.hpp"

namespace quillery::handler {

using http::Request;

namespace asio = boost::asio;

namespace {

// The user of "<user>/<action>", or nothing when the id names another action or no user (then
// the path is answered as one that does not exist, with the router's own 404: no route of the
// table has that path).
std::optional<std::string> userBefore(std::string_view id, std::string_view action) {
  if (id.size() <= action.size() + 1 || !id.ends_with(action)) return std::nullopt;
  id.remove_suffix(action.size());
  if (id.back() != '/') return std::nullopt;
  id.remove_suffix(1);
  return std::string(id);
}

}  // namespace

// The export grows with the user's data: its lines are written while the database sends the rows,
// and go out while they are written.
Task UserHandler::exportUser(Request&, std::string id, const Caller& caller) {
  std::optional<std::string> user = userBefore(id, "export");
  if (!user) co_return http::detail::notFound();
  if (auto refused = caller.refuseUnlessMayTouch(*user)) co_return std::move(*refused);

  http::Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/x-ndjson");
  r.producer = [this, userID = std::move(*user)](
                   Context ctx, http::BodyWriter& out) -> asio::awaitable<http::Produced> {
    Pieces pieces(out);
    // A user's data may be of any size: the export takes its place among the large answers
    // before its statements lease a pooled connection, as a large listing does.
    if (Status st = co_await pieces.reserve(); !st) {
      co_return producerFailed("导出用户数据失败", st.error());
    }
    store::Store::LineSink sink = [&](std::string_view line) -> asio::awaitable<Status> {
      pieces.text().append(line);
      co_return co_await pieces.flush();
    };
    Status exported = co_await svc_.ExportUser(std::move(ctx), userID, std::move(sink));
    if (!exported) co_return producerFailed("导出用户数据失败", exported.error());
    co_return co_await pieces.finish();
  };
  co_return r;
}

Task UserHandler::importUser(Request& req, std::string id, const Caller& caller) {
  std::optional<std::string> user = userBefore(id, "import");
  if (!user) co_return http::detail::notFound();
  if (auto refused = caller.refuseUnlessMayTouch(*user)) co_return std::move(*refused);

  auto counts = co_await svc_.ImportUser(req.ctx, *user, req.body);
  if (!counts) co_return failure("导入用户数据失败", counts.error());
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("skipped");
    w.int64(counts->skipped);
    w.key("stored");
    w.int64(counts->stored);
    w.key("user_id");
    w.string(*user);
    w.endObject();
  });
}

Task UserHandler::forgetUser(Request& req, std::string id) {
  auto counts = co_await svc_.ForgetUser(req.ctx, id);
  if (!counts) co_return failure("删除用户数据失败", counts.error());
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("deleted_memories");
    w.int64(counts->memories);
    w.key("deleted_thinking_logs");
    w.int64(counts->thinkingLogs);
    w.key("user_id");
    w.string(id);
    w.endObject();
  });
}

}  // namespace quillery::handler
