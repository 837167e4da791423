// A user's data as a whole: the lines of an import checked before the store sees any of them.

#include <fmt/format.h>

#include "model/export_form.hpp"
#include "platform/compute/offload.hpp"
#include "platform/pg/pool.hpp"
#include "service/memory_service.hpp"

namespace quillery::service {

namespace {

// The lines of an upload one at a time, with their numbers; a CR before a line's LF is not part
// of the line.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  // False at the end.
  bool next(std::string_view& line) {
    if (done_) return false;
    const size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = rest_;
      done_ = true;
    } else {
      line = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number_;
    return true;
  }
  size_t number() const { return number_; }

 private:
  std::string_view rest_;
  bool done_ = false;
  size_t number_ = 0;
};

}  // namespace

Task<Status> MemoryService::ExportUser(Context ctx, std::string userID,
                                       store::Store::LineSink sink) {
  co_return co_await store_->ExportUser(std::move(ctx), std::move(userID), std::move(sink));
}

Task<Result<store::Store::ImportCounts>> MemoryService::ImportUser(Context ctx, std::string userID,
                                                                   std::string_view ndjson) {
  // Checked whole first, keeping nothing: the rows are read a second time as they are stored, so
  // that an upload is never held twice over. The check reads the whole upload (tens of megabytes)
  // in one go, so it runs on the worker: the I/O thread goes on serving meanwhile. Everything it
  // reads outlives the wait (the request holds the body).
  auto check = [ndjson, userID](const compute::StopCheck& stop) -> Status {
    Lines lines(ndjson);
    std::string_view line;
    while (lines.next(line)) {
      if (lines.number() % 1024 == 0 && stop()) return Status{};  // the caller is gone
      if (model::IsBlankLine(line)) continue;
      auto row = model::ParseImportLine(line, userID);
      if (!row) {
        return std::unexpected(
            Error(ErrorKind::InvalidInput,
                  fmt::format("第 {} 行: {}", lines.number(), row.error().message())));
      }
    }
    return Status{};
  };
  auto checked = co_await compute::Offload(ctx, std::move(check));
  if (!checked) co_return std::unexpected(pg::errCancelled());
  if (!*checked) co_return std::unexpected(checked->error());
  auto lines = std::make_shared<Lines>(ndjson);
  store::Store::ImportSource next = [lines, userID]() -> std::optional<model::ImportRow> {
    std::string_view line;
    while (lines->next(line)) {
      if (model::IsBlankLine(line)) continue;
      auto row = model::ParseImportLine(line, userID);
      if (row) return std::move(*row);
    }
    return std::nullopt;
  };
  // Held for the writing alone, not the check: an erasure asked meanwhile need not wait for a
  // long check, nor the intakes queued behind it. Imported rows are acknowledged like an intake's,
  // so an erasure answered after them must have deleted them.
  std::shared_ptr<void> held = co_await userGate_.shared(ctx, userID);
  if (!held) co_return std::unexpected(pg::errCancelled());
  co_return co_await store_->ImportUser(std::move(ctx), std::move(userID), std::move(next));
}

Task<Result<store::Store::ForgetCounts>> MemoryService::ForgetUser(Context ctx,
                                                                   std::string userID) {
  // Alone from before the transaction begins until its commit has been answered: no intake of
  // this instance can be acknowledged in between and survive.
  std::shared_ptr<void> held = co_await userGate_.alone(ctx, userID);
  if (!held) co_return std::unexpected(pg::errCancelled());
  co_return co_await store_->ForgetUser(std::move(ctx), std::move(userID));
}

}  // namespace quillery::service
