#pragma once
// Validation, defaults and the merge of near-duplicates on intake; recall; thinking logs.
// Everything else passes straight to the store.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/records.hpp"
#include "model/similarity.hpp"
#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/sync/keyed_gate.hpp"
#include "store/store.hpp"

namespace quillery::service {

template <class T>
using Task = boost::asio::awaitable<T>;

struct DecayCounts {
  int64_t decayed = 0;
  int64_t deleted = 0;
};

class MemoryService {
 public:
  explicit MemoryService(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Task<Status> CreateMemory(Context ctx, model::MemoryEntry& entry);
  Task<Result<std::vector<model::MemoryEntry>>> ListMemories(Context ctx, std::string userID,
                                                             std::string category,
                                                             int64_t minImportance, int64_t limit);
  // ListMemories' listing handed to `sink` one record at a time as it arrives.
  Task<Status> StreamMemories(Context ctx, std::string userID, std::string category,
                              int64_t minImportance, int64_t limit, store::Store::MemorySink sink);
  // By id: `owners` are the users whose records the caller may reach, null for every user (the
  // store's by-id operations say what that means). It must outlive the call.
  Task<Status> UpdateMemory(Context ctx, model::MemoryEntry& entry,
                            const model::UserScope* owners = nullptr);
  Task<Result<std::optional<model::MemoryEntry>>> GetMemory(
      Context ctx, std::string id, const model::UserScope* owners = nullptr);
  Task<Status> DeleteMemory(Context ctx, std::string id, const model::UserScope* owners = nullptr);
  Task<Result<std::map<std::string, int64_t>>> GetCategories(Context ctx, std::string userID);

  // Recall never fails: a failed lookup counts as one that found nothing.
  Task<Result<std::vector<model::MemoryEntry>>> QueryMemories(Context ctx, std::string userID,
                                                              std::string queryText,
                                                              std::string category,
                                                              int64_t minImportance, int64_t limit);
  Task<Result<int64_t>> ConsolidateMemories(Context ctx, std::string userID);
  Task<Result<DecayCounts>> DecayMemories(Context ctx, std::string userID);

  // One user's data as a whole (Store::ExportUser, ImportUser, ForgetUser). An import checks
  // every line of `ndjson` before anything is stored: the first bad one fails it, InvalidInput,
  // with its line number (from 1, blank lines counted) and what is wrong with it.
  Task<Status> ExportUser(Context ctx, std::string userID, store::Store::LineSink sink);
  Task<Result<store::Store::ImportCounts>> ImportUser(Context ctx, std::string userID,
                                                      std::string_view ndjson);
  Task<Result<store::Store::ForgetCounts>> ForgetUser(Context ctx, std::string userID);

  Task<Status> SaveThinkingLog(Context ctx, model::ThinkingLog& tl);
  Task<Result<std::vector<model::ThinkingLog>>> QueryThinkingLogs(Context ctx,
                                                                  model::ThinkingQuery q);
  Task<Status> StreamThinkingLogs(Context ctx, model::ThinkingQuery q,
                                  store::Store::ThinkingSink sink);
  Task<Result<std::optional<model::ThinkingLog>>> GetThinkingLogByID(
      Context ctx, std::string id, const model::UserScope* owners = nullptr);
  Task<Result<model::ThinkingStats>> GetThinkingStats(Context ctx);

 private:
  // Searches and writes within intake's unit of work until the write lands.
  // `merged` tells whether the memory was folded into a stored one.
  Task<Status> intakeWrite(Context ctx, store::IntakeScope& scope, model::MemoryEntry& entry,
                           bool& merged);
  Task<Result<std::optional<model::MemoryEntry>>> findSimilar(Context ctx,
                                                              store::IntakeScope& scope,
                                                              const model::MemoryEntry& newMem);
  // False when the stored memory was deleted or written since it was found: nothing is written.
  Task<Result<bool>> mergeMemory(Context ctx, store::IntakeScope& scope,
                                 model::MemoryEntry existing, const model::MemoryEntry& newMem);

  std::shared_ptr<store::Store> store_;
  // Per user: intakes, imports and thinking logs' saves hold it shared, an erasure alone, each
  // until its commit has been answered. The database's lock releases at the commit, before its
  // answer reaches us, so that alone would let a write that waited behind an erasure be
  // acknowledged before the erasure is, and survive it. This ordering holds within one instance;
  // across instances only the database lock orders intakes and imports against an erasure.
  sync::KeyedGate userGate_;
  // Per user, taken alone by each intake after userGate_: intakes of one user wait here, one at a
  // time, instead of at the database's lock, where each would hold a pooled connection that the
  // intakes of other users then wait for.
  sync::KeyedGate intakeTurns_;
};

// The recall pipeline's pure steps. deduplicate gives up (an empty list) once `stop` says so.
std::vector<model::MemoryEntry> deduplicate(std::vector<model::MemoryEntry> entries,
                                            const model::StopCheck& stop = {});
void sortByImportance(std::vector<model::MemoryEntry>& entries);
// How much work ranking these candidates is, in about bytes handled: recall ranks them on the
// I/O thread only while it is small.
size_t rankingWork(const std::vector<model::MemoryEntry>& candidates);

}  // namespace quillery::service
