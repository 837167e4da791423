#!/usr/bin/env bash
# Export, import and erasure of one user with many memories: throughput and the service's peak
# RSS (bench/README.md, "A user's data").
#
#   scripts/bench-user-data.sh [options]
#
#   --rows N           memories of the user (default 1000000)
#   --build-dir DIR    build whose quillery binary runs (default build/release)
#   --port N           the service's HTTP port (default 18497)
#   --slow-rate RATE   the slow reader's rate, as curl's --limit-rate takes it (default 4M)
#
# Runs against the test cluster named by QUILLERY_TEST_PG (scripts/pg-local.sh env): two fresh
# databases, removed at the end. Each scenario runs on a freshly started service, so that the
# peak RSS (VmHWM) it reports is that scenario's. Run it under `flock /work/locks/bench` on a
# shared machine.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cd "$QUILLERY_ROOT"

ROWS=1000000
BUILD_DIR="build/release"
HTTP_PORT=18497
SLOW_RATE="4M"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rows) ROWS="$2"; shift 2 ;;
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    --port) HTTP_PORT="$2"; shift 2 ;;
    --slow-rate) SLOW_RATE="$2"; shift 2 ;;
    *) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ -n "${QUILLERY_TEST_PG:-}" ]] || die "QUILLERY_TEST_PG is not set (eval \"\$(scripts/pg-local.sh env)\")"
BIN="$BUILD_DIR/quillery"
[[ -x "$BIN" ]] || die "no binary at $BIN (cmake --build $BUILD_DIR --target quillery)"

WORK="$(mktemp -d /tmp/quillery-bench-user-data-XXXXXX)"
DB_A="qbud_a_$$"
DB_B="qbud_b_$$"
BASE="${QUILLERY_TEST_PG%/*}"
SVC_PID=""
psql_on() { "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 "$BASE/$1" "${@:2}"; }
cleanup() {
  set +e
  [[ -n "$SVC_PID" ]] && kill "$SVC_PID" 2>/dev/null && wait "$SVC_PID" 2>/dev/null
  psql_on postgres -c "DROP DATABASE IF EXISTS $DB_A" -c "DROP DATABASE IF EXISTS $DB_B" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

start() {  # database, extra environment...
  local db=$1
  shift
  env DB_URL="$BASE/$db" PORT="$HTTP_PORT" "$@" "$BIN" >>"$WORK/service.log" 2>&1 &
  SVC_PID=$!
  wait_healthy "http://localhost:$HTTP_PORT" "$SVC_PID" "$WORK/service.log"
}
stop() {
  kill "$SVC_PID"
  wait "$SVC_PID" 2>/dev/null || true
  SVC_PID=""
}
peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$SVC_PID/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN {printf "%.0f", n / s}'; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1048576}'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.2f", b - a}'; }

psql_on postgres -c "CREATE DATABASE $DB_A" -c "CREATE DATABASE $DB_B"
start "$DB_A"
stop
log "seeding $ROWS memories"
psql_on "$DB_A" -c "INSERT INTO memory_entries (user_id, content, summary, category, priority,
  importance, keywords, session_id, source, created_at)
  SELECT 'bulk', 'The user mentioned fact number ' || i || ' about their work, travel plans and the
  tea they like in the morning; it came up while planning the week.', 'fact ' || i,
  (ARRAY['knowledge','personal_info','user_preference'])[1 + i % 3], i % 4, 1 + i % 10,
  '[\"fact\",\"n' || i || '\"]', 'session-' || (i / 50), 'conversation',
  '2026-01-01'::timestamptz + i * interval '1 second' FROM generate_series(1, $ROWS) i;
  INSERT INTO thinking_logs (user_id, content) SELECT 'bulk', 'log ' || i FROM generate_series(1, 1000) i;
  ANALYZE"
LINES=$((ROWS + 1000))

start "$DB_A"
t=$(now)
bytes=$(curl -s -o "$WORK/bulk.ndjson" -w '%{size_download}' "localhost:$HTTP_PORT/api/v1/users/bulk/export")
secs=$(since "$t")
fast="| export, fast reader | $(mbps "$bytes" "$secs") MB/s | $(rate "$LINES" "$secs") rows/s | $secs s | $(mib "$(peak_kib)") MiB |"
stop
[[ $(wc -l <"$WORK/bulk.ndjson") -eq $LINES ]] || die "the export has $(wc -l <"$WORK/bulk.ndjson") lines, not $LINES"

start "$DB_A"
t=$(now)
bytes=$(curl -s --limit-rate "$SLOW_RATE" -o /dev/null -w '%{size_download}' "localhost:$HTTP_PORT/api/v1/users/bulk/export")
secs=$(since "$t")
slow="| export, reader at $SLOW_RATE/s | $(mbps "$bytes" "$secs") MB/s | $(rate "$LINES" "$secs") rows/s | $secs s | $(mib "$(peak_kib)") MiB |"
stop

size=$(stat -c %s "$WORK/bulk.ndjson")
limits=(QUILLERY_IMPORT_BODY_LIMIT=$((size + 1048576)) QUILLERY_REQUEST_BUFFER_BUDGET=$((2 * size)))
start "$DB_B" "${limits[@]}"
t=$(now)
answer=$(curl -s --data-binary @"$WORK/bulk.ndjson" "localhost:$HTTP_PORT/api/v1/users/bulk/import")
secs=$(since "$t")
import="| import | $(mbps "$size" "$secs") MB/s | $(rate "$LINES" "$secs") rows/s | $secs s | $(mib "$(peak_kib)") MiB |"
log "import: $answer"
curl -s "localhost:$HTTP_PORT/api/v1/users/bulk/export" | cmp -s - "$WORK/bulk.ndjson" || die "the second export differs"

t=$(now)
answer=$(curl -s -X DELETE "localhost:$HTTP_PORT/api/v1/users/bulk")
secs=$(since "$t")
forget="| forget | | $(rate "$LINES" "$secs") rows/s | $secs s | |"
log "forget: $answer"

printf '{"type":"memory"}\n' >>"$WORK/bulk.ndjson"
answer=$(curl -s --data-binary @"$WORK/bulk.ndjson" "localhost:$HTTP_PORT/api/v1/users/bulk/import")
left=$(psql_on "$DB_B" -At -c "SELECT count(*) FROM memory_entries")
stop
log "a bad last line: $answer; rows stored: $left"
[[ "$left" == 0 ]] || die "a failed import left $left rows"

cat <<REPORT
$ROWS memories and 1,000 thinking logs of one user, export $(mib $((bytes / 1024))) MiB, $BIN

| scenario | throughput | rows/s | time | service peak RSS |
|---|---|---|---|---|
$fast
$slow
$import
$forget

A bad last line: $answer (rows stored: $left).
REPORT
