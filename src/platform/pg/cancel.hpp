#pragma once
// Cancel requests for running statements, sent on a fixed few threads of their own.

#include <cstddef>

struct pg_cancel;

namespace quillery::pg::detail {

// Cancel requests in flight or waiting for one of the few threads that send them (PQcancel opens
// a connection of its own and blocks until the server has the request). Process-wide.
struct CancelStats {
  size_t threads = 0;  // started so far; never more than the fixed few
  size_t queued = 0;   // waiting for a thread
  size_t sent = 0;     // handed to PQcancel
  size_t dropped = 0;  // refused because the queue was full
};
CancelStats cancelStats();

// Hands `request` (from PQgetCancel) to the cancel threads and returns at once; it is freed once
// sent, or at once when too many wait already.
void sendCancel(pg_cancel* request);

}  // namespace quillery::pg::detail
