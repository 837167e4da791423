/*
 * Checks a list of routes once, at construction, and then answers requests from it. Rows with the
 * same pattern are grouped and the pattern is registered once with the router, so the router's
 * number serves as an index into patterns_. dispatch() takes that number through a fixed order:
 * identify the caller, cut out the id, pick the row by method, check its guard, run its handler.
 * Any step before the handler can end the request with its own answer.
 */
#include "handler/route_table.hpp"

#include <algorithm>
#include <stdexcept>

#include "handler/answers.hpp"

namespace quillery::handler {

namespace {

constexpr std::string_view kIdTail = "/{id}";

std::logic_error badRow(const Route& row, std::string_view why) {
  return std::logic_error("route " + row.pattern + ": " + std::string(why));
}

}  // namespace

bool Methods::has(std::string_view method) const {
  // Tested first because a method outside the four, such as PATCH, leaves bit at 0 and would fail
  // the mask test even against kAnyMethod. A row that lists all four methods still refuses it.
  if (bits == kAnyMethod.bits) return true;
  unsigned bit = 0;
  if (method == "GET") {
    bit = kGet.bits;
  } else if (method == "POST") {
    bit = kPost.bits;
  } else if (method == "PUT") {
    bit = kPut.bits;
  } else if (method == "DELETE") {
    bit = kDelete.bits;
  }
  return (bits & bit) != 0;
}

RouteTable::RouteTable(std::vector<Route> rows, const Gate* gate)
    : rows_(std::move(rows)), gate_(gate) {
  for (const Route& row : rows_) {
    const std::string_view pattern = row.pattern;
    const bool byID = pattern.ends_with(kIdTail);
    // For "/api/v1/memories/{id}" that is 21 - 5 + 1 = 17 characters, "/api/v1/memories/", and 17
    // is also where dispatch() starts cutting the id.
    const std::string_view prefix = byID ? pattern.substr(0, pattern.size() - kIdTail.size() + 1)
                                         : pattern;  // a by-id pattern keeps its slash
    if (!pattern.starts_with('/')) throw badRow(row, "does not start with /");
    if (prefix.find('{') != std::string_view::npos) throw badRow(row, "has a { not in /{id}");
    if (!byID && pattern.ends_with('/')) throw badRow(row, "ends in /");
    const bool open = row.guard.kind == Guard::Kind::Open;
    const bool checkedByHandler =
        row.guard.kind == Guard::Kind::OwnRecords || row.guard.kind == Guard::Kind::InHandler;
    if (checkedByHandler && !row.takesCaller) {
      throw badRow(row, "leaves the access check to a handler that never sees the caller");
    }
    if (byID != !row.noID.empty()) {
      throw badRow(row, byID ? "takes an id but has no text for its absence"
                             : "has a text for a missing id but takes none");
    }

    auto same = std::find_if(patterns_.begin(), patterns_.end(),
                             [&](const Pattern& p) { return p.label == pattern; });
    if (same == patterns_.end()) {
      // The router numbers its patterns 0, 1, 2... as they come: the index into patterns_.
      router_.add(prefix);
      patterns_.push_back(Pattern{row.pattern, byID ? prefix.size() : 0, row.noID, {}, open});
      same = patterns_.end() - 1;
    }
    if (same->open != open) throw badRow(row, "mixes open rows with guarded ones");
    if (same->noID != row.noID) throw badRow(row, "has two texts for a missing id");
    // kAnyMethod overlaps every named method, so a row with it tolerates no GET, POST, PUT or
    // DELETE row beside it.
    for (const Route* other : same->rows) {
      if ((other->methods.bits & row.methods.bits) != 0) throw badRow(row, "shares a method");
    }
    // Points into rows_, not into a copy, so rows_ must not grow or be reassigned once the table
    // is built.
    same->rows.push_back(&row);
  }
}

std::string_view RouteTable::label(int route) const {
  if (route < 0 || static_cast<size_t>(route) >= patterns_.size()) return {};
  return patterns_[static_cast<size_t>(route)].label;
}

Task RouteTable::dispatch(int route, http::Request& req) const {
  if (route < 0 || static_cast<size_t>(route) >= patterns_.size()) {
    co_return reject(ErrorKind::NotFound, "not found");  // a number of another router
  }
  const Pattern& p = patterns_[static_cast<size_t>(route)];
  // Without a known key a client learns nothing of a guarded route, not even its methods.
  Caller caller;
  if (gate_ != nullptr && !p.open) {
    auto who = gate_->identify(req, p.label);
    if (!who) co_return std::move(who.error());
    caller = std::move(*who);
  }
  std::string id;
  if (p.idAt > 0) {
    // The router matched the decoded path's segments against the pattern's, so the path starts
    // with the pattern's prefix.
    id = req.path.substr(std::min(req.path.size(), p.idAt));
    if (id.empty()) co_return reject(ErrorKind::InvalidInput, p.noID);
  }
  for (const Route* row : p.rows) {
    if (!row->methods.has(req.method)) continue;
    if (gate_ != nullptr) {
      if (auto refused = gate_->check(row->guard, req, id, caller)) co_return std::move(*refused);
    }
    // The guard check has read id by now, so it can be given away. Awaiting here keeps caller,
    // which the handler gets by reference, alive in this frame until the handler is done.
    Task answer = row->run(req, std::move(id), caller);
    co_return co_await std::move(answer);
  }
  co_return reject(ErrorKind::NotAllowed, "method not allowed");
}

}  // namespace quillery::handler
