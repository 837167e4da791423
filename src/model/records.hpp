#pragma once
// The records every layer passes around. Plain values: the handler builds them from a request,
// the service fills defaults in place, the store builds a fresh one for every row it reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/instant.hpp"

namespace quillery::model {

// Not limited to the named values: intake lets up to 10 through, an update stores what it is
// given, and decay lowers it towards 0.
using MemoryPriority = std::int64_t;
inline constexpr MemoryPriority MemoryTemp = 0;
inline constexpr MemoryPriority MemoryNormal = 1;
inline constexpr MemoryPriority MemoryImportant = 2;
inline constexpr MemoryPriority MemoryCore = 3;

// Display name of a priority: "临时", "普通", "重要", "核心", and "未知" for any other value.
std::string_view String(MemoryPriority p);

// Free text; no closed set.
using MemoryCategory = std::string;

// nullopt is an absent list (JSON null); an engaged empty vector is a present empty list ([]).
using Keywords = std::optional<std::vector<std::string>>;

struct MemoryEntry {
  std::string ID;
  std::string UserID;
  std::string Content;
  std::string Summary;
  MemoryCategory Category;
  MemoryPriority Priority = 0;
  std::int64_t Importance = 0;
  model::Keywords Keywords;
  std::string SessionID;
  std::string Source;
  std::vector<float> Embedding;  // never part of the JSON form
  std::int64_t AccessCount = 0;
  Instant LastAccess;
  Instant CreatedAt;
  Instant UpdatedAt;
  std::optional<Instant> ExpiresAt;

  // Score from 0 to 1 of how far `other` says the same thing as this memory; IsNearDuplicate
  // (rules.hpp) tells what counts as saying it twice. The receiver's keywords form a set while the
  // argument's are counted with repeats, so callers put the stored or earlier memory on the left.
  double SimilarityScore(const MemoryEntry& other) const;

  friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};

// Parameters of a memory listing.
struct MemoryQuery {
  std::string UserID;
  std::string Query;  // carried, not used by the listing
  MemoryCategory Category;
  MemoryPriority Priority = 0;     // lower bound when 0 or more
  std::int64_t MinImportance = 0;  // lower bound when above 0
  std::int64_t Limit = 0;          // 0 or less means 10
  std::int64_t Offset = 0;
};

struct ThinkingLog {
  std::string ID;
  std::string UserID;
  std::string Content;
  std::string ToolCalls;  // the client's own text, written in JSON as a string
  std::int64_t ToolCallCount = 0;
  std::int64_t ContentLength = 0;
  Instant CreatedAt;

  friend bool operator==(const ThinkingLog&, const ThinkingLog&) = default;
};

// Parameters of a thinking-log listing.
struct ThinkingQuery {
  std::string UserID;      // filter when non-empty
  std::int64_t Limit = 0;  // 0 or less means 20
  std::int64_t Offset = 0;
};

struct ThinkingStats {
  std::int64_t TotalLogs = 0;
  std::int64_t TotalToolCalls = 0;
  double AvgContentLen = 0;
  std::string LatestAt;  // the database's own text of the newest creation time; "" when none

  friend bool operator==(const ThinkingStats&, const ThinkingStats&) = default;
};

}  // namespace quillery::model
