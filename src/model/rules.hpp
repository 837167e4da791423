#pragma once
// The rules of the memory domain, each written once: when two memories say the same thing, the
// defaults a record is given, how a new memory folds into a stored one, the orders memories are
// listed and ranked in, and how many a listing holds. Pure code: the service, the store and the
// benchmark seeder call these instead of restating them. Consolidation's plan, built on the same
// rules, is in consolidation.hpp.
//
// A few defaults exist twice with different values, on purpose: intake (service) gives a memory
// its defaults before anything else sees it, and the insert (store) fills what is still blank for
// a caller that skipped intake. Each constant says which layer applies it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/records.hpp"

namespace quillery::model {

// ---- Near-duplicates -------------------------------------------------------------------------

// Intake, recall and consolidation all take a SimilarityScore of this much or more as the same
// thing said twice; each has its own rule for which memory survives.
inline constexpr double kNearDuplicateThreshold = 0.75;

inline bool IsNearDuplicate(double score) {
  return score >= kNearDuplicateThreshold;
}

// Position in `stored` of the first memory that `newMem` restates, scoring the stored memory on
// the left as intake does; nullopt when none does. Each content is decoded once and the new one
// counted once, so one new memory against a hundred stored ones stays cheap. `stop`, asked
// before each stored memory, ends the search early (nullopt).
std::optional<std::size_t> FirstNearDuplicate(std::span<const MemoryEntry> stored,
                                              const MemoryEntry& newMem,
                                              const std::function<bool()>& stop = {});

// About how many bytes FirstNearDuplicate handles for these memories: every content once, every
// stored keyword list once and the new one's once per stored memory (a keyword weighs like a few
// dozen bytes of text).
std::size_t NearDuplicateWork(std::span<const MemoryEntry> stored, const MemoryEntry& newMem);

// ---- Sources ---------------------------------------------------------------------------------

// Intake (service): a memory that came without a source was entered through the API.
inline constexpr std::string_view kSourceIntake = "manual";
// Insert (store): a record reaches the insert without a source only when it skipped intake; it
// gets the source the table itself defaults to.
inline constexpr std::string_view kSourceInsert = "conversation";
// The stored memory that absorbed a new one on intake.
inline constexpr std::string_view kSourceMerged = "merged";
// The surviving memory of a consolidated pair.
inline constexpr std::string_view kSourceConsolidated = "consolidated";

// ---- Defaults of a memory --------------------------------------------------------------------

inline constexpr std::string_view kDefaultCategory = "knowledge";
inline constexpr std::int64_t kDefaultImportance = 5;
// Intake keeps priorities within 0..10: a negative one becomes normal, one above 10 becomes 10.
// Updates store whatever they are given.
inline constexpr MemoryPriority kMaxIntakePriority = 10;

// Intake (service), after validation and before the duplicate search: empty category, importance
// of 0 or less, priority out of range and empty source get their defaults. Summary, keywords,
// session, embedding and expiry pass as given.
void ApplyIntakeDefaults(MemoryEntry& m);

// Insert (store): an empty source becomes kSourceInsert and an importance of exactly 0 becomes
// the default; a negative importance is stored as given. After intake neither applies.
void ApplyInsertDefaults(MemoryEntry& m);

// ---- Merge on intake -------------------------------------------------------------------------

// `stored` after absorbing `newMem` (its defaults applied): the new content and summary, together,
// when the new memory is more important or its content longer in bytes; keywords united; the
// larger importance and priority; source kSourceMerged. Identity, user, category, session,
// embedding, expiry and timestamps stay the stored memory's.
MemoryEntry MergeOnIntake(MemoryEntry stored, const MemoryEntry& newMem);

// ---- Orders ----------------------------------------------------------------------------------

// The listing order: priority, then importance, then creation time, all descending. The store
// has the database sort by it (its ORDER BY must agree); the seeder predicts listings with it.
bool ListedBefore(const MemoryEntry& a, const MemoryEntry& b);

// Recall's ranking: importance, then priority, both descending. Recall sorts by it and keeps the
// higher-ranked of two near-duplicates.
bool RanksAbove(const MemoryEntry& a, const MemoryEntry& b);

// ---- Listings --------------------------------------------------------------------------------

// Limits of 0 or less mean "the default" everywhere a limit comes from a caller.
inline std::int64_t LimitOr(std::int64_t limit, std::int64_t fallback) {
  return limit <= 0 ? fallback : limit;
}

// The store's own listing and keyword search, for a caller that names no limit.
inline constexpr std::int64_t kQueryLimit = 10;
inline constexpr std::int64_t kSearchLimit = 20;
// A client's listing (service, and the endpoint when the parameter is missing).
inline constexpr std::int64_t kListLimit = 50;
// Recall (service and endpoint); its keyword lookup asks for twice as many.
inline constexpr std::int64_t kRecallLimit = 10;
// How many stored memories intake compares a new one with, and consolidation pairs up.
inline constexpr std::int64_t kDuplicateWindow = 100;
inline constexpr std::int64_t kConsolidationWindow = 500;
// A thinking-log listing (store, and the endpoint when the parameter is missing).
inline constexpr std::int64_t kThinkingListLimit = 20;

// The longest recall text, in characters, the endpoint takes (by default; a setting). The text is
// searched for inside every stored text of the user, and the database's search costs up to the
// text's length times theirs, without looking at the statement timeout while it matches one text:
// a bound far above any real query (a phrase, a sentence) keeps what one request can make the
// database spend on one stored text to seconds.
inline constexpr std::uint64_t kQueryTextLimit = 1000;
// Past this many characters a recall text's search counts as long, and at most
// kLongPatternSearches long ones run on the database at once (both settings). A word or a phrase
// stays under it; what one long search over large memories costs, a few of them at a time can.
// Each place costs up to one core of the database while it is taken (a long search over large
// memories is CPU work that nothing interrupts), and clients that keep sending such searches keep
// every place taken: one, on the two cores the service is made for. Raise it with the cores.
inline constexpr std::uint64_t kLongPattern = 64;
inline constexpr std::uint64_t kLongPatternSearches = 1;
// How long a long search waits, in arrival order, for one of those places before it is refused:
// long enough to let a short burst of legitimate long searches through one after the other, short
// enough that a client sending them without end gets a few refusals a second instead of thousands,
// each of which cost the service's own thread a request's work. 0: refused at once.
inline constexpr std::chrono::milliseconds kLongSearchWait{250};
// Consolidations run at once; more wait their turn. Each reads up to kConsolidationWindow memories
// whole, of any size, and scores their pairs on the worker (one thread): what clients that start
// them and leave make the database and the worker spend, one at a time bounds to a core. A running
// one also holds one of the kLongPatternSearches places, so the two kinds together stay within
// them.
inline constexpr std::uint64_t kConsolidations = 1;

// Bytes of an import's body (the HTTP layer applies it to that route alone): a user's data moved
// whole is far larger than any other request.
inline constexpr std::uint64_t kImportBodyLimit = 64 * 1024 * 1024;

// A listing of the user's memories, the first `limit` in listing order. Negative priorities are
// never listed: every listing asks for priority 0 or more.
MemoryQuery UserListing(std::string userID, std::int64_t limit);

// ---- Thinking logs ---------------------------------------------------------------------------

// A log saved without a user belongs to the administrator.
inline constexpr std::string_view kThinkingDefaultUser = "admin_admin";

// The service gives the default user before the store is called; the insert (store) does it again
// for callers that skip the service, and stores an empty tool-call list as "[]".
void ApplyThinkingUserDefault(ThinkingLog& log);
void ApplyThinkingInsertDefaults(ThinkingLog& log);

}  // namespace quillery::model
