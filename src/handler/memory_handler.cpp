#include "handler/memory_handler.hpp"

#include <cassert>

#include "handler/query_int.hpp"
#include "model/json_form.hpp"
#include "platform/http/form.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace quillery::handler {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using Task = asio::awaitable<Response>;

namespace {

constexpr std::string_view kMemoriesPrefix = "/api/v1/memories/";
constexpr std::string_view kThinkingPrefix = "/api/v1/thinking/";

// One JSON document, built whole, followed by a newline. A value without a JSON form leaves the
// body empty; the status stands.
template <class Fill>
Response writeJSON(unsigned status, Fill&& fill) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  std::string body;
  json::Writer w(body);
  fill(w);
  if (w.ok()) {
    body.push_back('\n');
    r.body = std::move(body);
  }
  return r;
}

Response writeError(unsigned status, std::string_view message) {
  return writeJSON(status, [&](json::Writer& w) {
    w.beginObject();
    w.key("error");
    w.string(message);
    w.endObject();
  });
}

Response methodNotAllowed() {
  return writeError(405, "method not allowed");
}

// Logs the endpoint's failure line and answers 500 with the error's own text.
Response serverError(std::string_view what, const Error& e) {
  QLOG("[memory-handler] {}: {}", what, e.message());
  return writeError(500, e.message());
}

// Decodes the body into `fields`; on a fault, the 400 answer to send.
std::optional<Response> decodeBody(const Request& req, std::span<const json::Field> fields) {
  if (Status st = json::DecodeObject(req.body, fields); !st) {
    return writeError(400, "请求格式错误: " + st.error().message());
  }
  return std::nullopt;
}

std::string queryText(const Request& req, std::string_view key) {
  return http::FormValue(req.rawQuery, key).value_or(std::string());
}

void writeMemories(json::Writer& w, const std::vector<model::MemoryEntry>& list) {
  w.beginArray();
  for (const model::MemoryEntry& m : list) model::WriteJSON(w, m);
  w.endArray();
}

}  // namespace

void MemoryHandler::RegisterRoutes(http::Router& mux) {
  static constexpr std::array<std::string_view, kRoutes> patterns = {
      "/api/v1/memories",       "/api/v1/memories/",
      "/api/v1/memories/query", "/api/v1/memories/consolidate",
      "/api/v1/memories/decay", "/api/v1/memories/categories",
      "/api/v1/thinking",       "/api/v1/thinking/",
      "/api/v1/thinking/stats",
  };
  for (size_t i = 0; i < patterns.size(); ++i) {
    int n = mux.add(patterns[i]);
    if (i == 0) firstRoute_ = n;
    assert(n == firstRoute_ + static_cast<int>(i));
  }
}

bool MemoryHandler::owns(int route) const {
  return firstRoute_ >= 0 && route >= firstRoute_ &&
         route < firstRoute_ + static_cast<int>(kRoutes);
}

Task MemoryHandler::handle(int route, Request& req) {
  switch (static_cast<Route>(route - firstRoute_)) {
    case Route::Memories:
      if (req.method == "GET") co_return co_await listMemories(req);
      if (req.method == "POST") co_return co_await createMemory(req);
      co_return methodNotAllowed();
    case Route::MemoryByID:
      co_return co_await handleMemoryByID(req);
    case Route::Query:
      co_return co_await handleQuery(req);
    case Route::Consolidate:
      co_return co_await handleConsolidate(req);
    case Route::Decay:
      co_return co_await handleDecay(req);
    case Route::Categories:
      co_return co_await handleCategories(req);
    case Route::Thinking:
      if (req.method == "GET") co_return co_await listThinkingLogs(req);
      if (req.method == "POST") co_return co_await createThinkingLog(req);
      co_return methodNotAllowed();
    case Route::ThinkingByID:
      co_return co_await handleThinkingByID(req);
    case Route::ThinkingStats:
      co_return co_await handleThinkingStats(req);
  }
  co_return writeError(404, "not found");
}

// Memories.

Task MemoryHandler::listMemories(Request& req) {
  std::string userID = queryText(req, "user_id");
  if (userID.empty()) co_return writeError(400, "缺少 user_id 参数");
  std::string category = queryText(req, "category");
  int64_t limit = queryInt(req.rawQuery, "limit", 50);
  int64_t minImportance = queryInt(req.rawQuery, "min_importance", 0);

  auto list = co_await svc_.ListMemories(req.ctx, userID, category, minImportance, limit);
  if (!list) co_return serverError("列出记忆失败", list.error());
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("memories");
    writeMemories(w, *list);
    w.key("total");
    w.int64(static_cast<int64_t>(list->size()));
    w.key("user_id");
    w.string(userID);
    w.endObject();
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
  if (entry.UserID.empty() || entry.Content.empty()) {
    co_return writeError(400, "缺少 user_id 或 content");
  }

  if (Status st = co_await svc_.CreateMemory(req.ctx, entry); !st) {
    co_return serverError("创建记忆失败", st.error());
  }
  co_return writeJSON(201, [&](json::Writer& w) {
    w.beginObject();
    w.key("memory");
    model::WriteJSON(w, entry);
    w.key("status");
    w.string("saved");
    w.endObject();
  });
}

Task MemoryHandler::handleMemoryByID(Request& req) {
  std::string id = req.path.substr(std::min(req.path.size(), kMemoriesPrefix.size()));
  if (id.empty()) co_return writeError(400, "缺少记忆 ID");
  if (req.method == "GET") co_return co_await getMemory(req, std::move(id));
  if (req.method == "PUT") co_return co_await updateMemory(req, std::move(id));
  if (req.method == "DELETE") co_return co_await deleteMemory(req, std::move(id));
  co_return methodNotAllowed();
}

Task MemoryHandler::getMemory(Request& req, std::string id) {
  auto found = co_await svc_.GetMemory(req.ctx, std::move(id));
  if (!found) co_return serverError("获取记忆失败", found.error());
  if (!*found) co_return writeError(404, "记忆不存在");
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("memory");
    model::WriteJSON(w, **found);
    w.endObject();
  });
}

Task MemoryHandler::updateMemory(Request& req, std::string id) {
  model::MemoryEntry entry;
  const json::Field fields[] = {
      {"content", &entry.Content},       {"summary", &entry.Summary},
      {"category", &entry.Category},     {"priority", &entry.Priority},
      {"importance", &entry.Importance}, {"keywords", &entry.Keywords},
      {"source", &entry.Source},
  };
  if (auto fault = decodeBody(req, fields)) co_return std::move(*fault);
  entry.ID = id;
  if (Status st = co_await svc_.UpdateMemory(req.ctx, entry); !st) {
    co_return serverError("更新记忆失败", st.error());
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

Task MemoryHandler::deleteMemory(Request& req, std::string id) {
  if (Status st = co_await svc_.DeleteMemory(req.ctx, id); !st) {
    co_return serverError("删除记忆失败", st.error());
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
  if (req.method != "GET") co_return methodNotAllowed();
  std::string userID = queryText(req, "user_id");
  if (userID.empty()) co_return writeError(400, "缺少 user_id 参数");
  auto counts = co_await svc_.GetCategories(req.ctx, userID);
  if (!counts) co_return serverError("获取分类统计失败", counts.error());
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("categories");
    w.map(*counts);
    w.key("user_id");
    w.string(userID);
    w.endObject();
  });
}

// Recall and maintenance.

Task MemoryHandler::handleQuery(Request& req) {
  if (req.method != "POST") co_return methodNotAllowed();
  std::string userID, query, category;
  int64_t minImportance = 0, limit = 0;
  const json::Field fields[] = {
      {"user_id", &userID},    {"query_text", &query},
      {"category", &category}, {"min_importance", &minImportance},
      {"limit", &limit},
  };
  if (auto fault = decodeBody(req, fields)) co_return std::move(*fault);
  if (userID.empty()) co_return writeError(400, "缺少 user_id");
  if (limit <= 0) limit = 10;

  auto found = co_await svc_.QueryMemories(req.ctx, userID, query, category, minImportance, limit);
  if (!found) co_return serverError("查询记忆失败", found.error());
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("memories");
    writeMemories(w, *found);
    w.key("query");
    w.string(query);
    w.key("total");
    w.int64(static_cast<int64_t>(found->size()));
    w.key("user_id");
    w.string(userID);
    w.endObject();
  });
}

Task MemoryHandler::handleConsolidate(Request& req) {
  if (req.method != "POST") co_return methodNotAllowed();
  std::string userID;
  const json::Field fields[] = {{"user_id", &userID}};
  if (auto fault = decodeBody(req, fields)) co_return std::move(*fault);
  if (userID.empty()) co_return writeError(400, "缺少 user_id");

  auto merged = co_await svc_.ConsolidateMemories(req.ctx, userID);
  if (!merged) co_return serverError("合并记忆失败", merged.error());
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("merged");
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
  if (req.method != "POST") co_return methodNotAllowed();
  std::string userID;
  const json::Field fields[] = {{"user_id", &userID}};
  if (auto fault = decodeBody(req, fields)) co_return std::move(*fault);
  if (userID.empty()) co_return writeError(400, "缺少 user_id");

  auto counts = co_await svc_.DecayMemories(req.ctx, userID);
  if (!counts) co_return serverError("衰减记忆失败", counts.error());
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("decayed");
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

// Thinking logs.

Task MemoryHandler::listThinkingLogs(Request& req) {
  model::ThinkingQuery q;
  q.UserID = queryText(req, "user_id");
  q.Limit = queryInt(req.rawQuery, "limit", 20);
  q.Offset = queryInt(req.rawQuery, "offset", 0);
  auto logs = co_await svc_.QueryThinkingLogs(req.ctx, std::move(q));
  if (!logs) co_return serverError("查询思考日志失败", logs.error());
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("logs");
    w.beginArray();
    for (const model::ThinkingLog& t : *logs) model::WriteJSON(w, t);
    w.endArray();
    w.key("total");
    w.int64(static_cast<int64_t>(logs->size()));
    w.endObject();
  });
}

Task MemoryHandler::createThinkingLog(Request& req) {
  model::ThinkingLog tl;
  const json::Field fields[] = {
      {"user_id", &tl.UserID},
      {"content", &tl.Content},
      {"tool_calls", &tl.ToolCalls},
      {"tool_call_count", &tl.ToolCallCount},
      {"content_length", &tl.ContentLength},
  };
  if (auto fault = decodeBody(req, fields)) co_return std::move(*fault);
  if (tl.Content.empty()) co_return writeError(400, "缺少 content");
  if (Status st = co_await svc_.SaveThinkingLog(req.ctx, tl); !st) {
    co_return serverError("保存思考日志失败", st.error());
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

Task MemoryHandler::handleThinkingByID(Request& req) {
  std::string id = req.path.substr(std::min(req.path.size(), kThinkingPrefix.size()));
  // Like the memory route: a clear error rather than an empty 200.
  if (id.empty()) co_return writeError(400, "缺少思考日志 ID");
  if (req.method != "GET") co_return methodNotAllowed();
  auto found = co_await svc_.GetThinkingLogByID(req.ctx, std::move(id));
  if (!found) co_return serverError("获取思考日志失败", found.error());
  if (!*found) co_return writeError(404, "思考日志不存在");
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("thinking");
    model::WriteJSON(w, **found);
    w.endObject();
  });
}

Task MemoryHandler::handleThinkingStats(Request& req) {
  if (req.method != "GET") co_return methodNotAllowed();
  auto stats = co_await svc_.GetThinkingStats(req.ctx);
  if (!stats) co_return serverError("获取思考日志统计失败", stats.error());
  co_return writeJSON(200, [&](json::Writer& w) {
    w.beginObject();
    w.key("stats");
    model::WriteJSON(w, *stats);
    w.endObject();
  });
}

}  // namespace quillery::handler
