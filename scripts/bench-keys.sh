#!/usr/bin/env bash
# What API keys cost: the read and list scenarios of the load benchmark against two services on one
# seeded database, one without keys and one with a keys file, in alternating runs of wrk.
#
#   scripts/bench-keys.sh [options]
#
#   -d, --duration SECONDS   length of each wrk run (default 10)
#   -r, --rounds N           runs per side and scenario (default 4); the side that goes first
#                            alternates from round to round
#   --scope SCOPE            the benchmark key's scope (default bench_user_*, a prefix: the
#                            by-id read then carries the owners' condition); '*' for every user
#   --keys N                 keys in the file besides the benchmark's (default 50): every request
#                            is compared with all of them
#   -b, --build-dir DIR      release build to use and (re)build (default build/release)
#   -o, --out FILE           markdown report (default bench/results/keys.md)
#   --port N                 the service without keys (default 18493; the one with keys: N+1)
#   --pg-port N              the throwaway cluster's port (default 55633)
#   --skip-deps              do not run scripts/install-deps.sh
#
# Run it alone on the machine (flock /work/locks/bench ... where several share it): the two sides
# are compared, and a busy machine blurs the difference. The report gives the load average.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cd "$QUILLERY_ROOT"

DURATION=10
ROUNDS=4
SCOPE="bench_user_*"
EXTRA_KEYS=50
BUILD_DIR="build/release"
OUT="bench/results/keys.md"
HTTP_PORT=18493
PG_PORT=55633
SKIP_DEPS=""
WRK_CONNS=64
WRK_THREADS=2

usage() {
  sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case "$1" in
    -d | --duration) DURATION="$2"; shift 2 ;;
    -r | --rounds) ROUNDS="$2"; shift 2 ;;
    --scope) SCOPE="$2"; shift 2 ;;
    --keys) EXTRA_KEYS="$2"; shift 2 ;;
    -b | --build-dir) BUILD_DIR="$2"; shift 2 ;;
    -o | --out) OUT="$2"; shift 2 ;;
    --port) HTTP_PORT="$2"; shift 2 ;;
    --pg-port) PG_PORT="$2"; shift 2 ;;
    --skip-deps) SKIP_DEPS=1; shift ;;
    -h | --help) usage ;;
    *) log "unknown option $1"; usage ;;
  esac
done
[[ "$DURATION" =~ ^[0-9]+$ && "$DURATION" -gt 0 ]] || die "--duration takes a whole number of seconds"
[[ "$ROUNDS" =~ ^[0-9]+$ && "$ROUNDS" -gt 0 ]] || die "--rounds takes a whole number"
[[ "$EXTRA_KEYS" =~ ^[0-9]+$ ]] || die "--keys takes a whole number"

PG_DATA="/tmp/quillery-bench-keys-pg-$PG_PORT"
WORK="$BUILD_DIR/bench-keys"
DB_NAME="quillery_bench"
DB_URL="postgres://$QUILLERY_SERVICE_DB_USER:$QUILLERY_DEFAULT_DB_PASSWORD@127.0.0.1:$PG_PORT/$DB_NAME?sslmode=disable"
PORT_OFF="$HTTP_PORT"
PORT_ON="$((HTTP_PORT + 1))"
CLK_TCK="$(getconf CLK_TCK)"
START_DATE="$(date -u '+%Y-%m-%d %H:%M:%S UTC')"
COMMIT="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"

[[ -z "$SKIP_DEPS" ]] && scripts/install-deps.sh
scripts/install-vector.sh
cmake --preset release -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j2 --target quillery load_seed
SERVICE="$BUILD_DIR/quillery"
rm -rf "$WORK"
mkdir -p "$WORK" "$(dirname "$OUT")"

PID_OFF=""
PID_ON=""
cleanup() {
  local rc=$?
  set +e
  for pid in "$PID_OFF" "$PID_ON"; do
    [[ -n "$pid" ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  QUILLERY_PG_DATA="$PG_DATA" QUILLERY_PG_PORT="$PG_PORT" scripts/pg-local.sh stop >/dev/null 2>&1
  rm -rf "$PG_DATA"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- a throwaway cluster, seeded as the load benchmark seeds it ---
if [[ -d "$PG_DATA" ]]; then
  QUILLERY_PG_DATA="$PG_DATA" QUILLERY_PG_PORT="$PG_PORT" scripts/pg-local.sh stop >/dev/null 2>&1 || true
  rm -rf "$PG_DATA"
fi
QUILLERY_PG_DATA="$PG_DATA" QUILLERY_PG_PORT="$PG_PORT" scripts/pg-local.sh init
su_psql() {
  "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" -U "$QUILLERY_TEST_ROLE" "$@"
}
su_psql -d postgres -c "CREATE DATABASE $DB_NAME OWNER $QUILLERY_SERVICE_DB_USER"
su_psql -d "$DB_NAME" -c "SET client_min_messages = warning; CREATE EXTENSION IF NOT EXISTS vector"
"$BUILD_DIR/bench/load_seed" --db "$DB_URL" --out "$WORK/data" --templates bench/pgbench >"$WORK/seed.log"
su_psql -d "$DB_NAME" -c "CHECKPOINT"

# --- the keys: the benchmark's, and others it is compared with on every request ---
{
  for ((i = 1; i <= EXTRA_KEYS; i++)); do
    "$SERVICE" new-key "other-$i" "tenant_$i:*" 2>/dev/null | sed -n 2p
  done
  "$SERVICE" new-key bench "$SCOPE" 2>/dev/null >"$WORK/bench-key"
  sed -n 2p "$WORK/bench-key"
} >"$WORK/keys"
BENCH_KEY="$(sed -n 1p "$WORK/bench-key")"

# --- two services on the one database ---
PORT="$PORT_OFF" DB_URL="$DB_URL" "$SERVICE" >"$WORK/service-off.log" 2>&1 &
PID_OFF=$!
PORT="$PORT_ON" API_KEYS_FILE="$WORK/keys" DB_URL="$DB_URL" "$SERVICE" >"$WORK/service-on.log" 2>&1 &
PID_ON=$!
wait_healthy "http://127.0.0.1:$PORT_OFF" "$PID_OFF" "$WORK/service-off.log"
wait_healthy "http://127.0.0.1:$PORT_ON" "$PID_ON" "$WORK/service-on.log"
# The keyed service refuses without the key and serves with it.
code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT_ON/api/v1/memories?user_id=bench_user_000")"
[[ "$code" == 401 ]] || die "the service with keys answered $code without a key"

proc_ticks() {
  local line rest
  read -r line <"/proc/$1/stat"
  rest="${line##*) }"
  local -a f
  read -r -a f <<<"$rest"
  echo $((f[11] + f[12]))
}
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
field() { sed -n "s/.*\"$2\":\\([-0-9.]*\\).*/\\1/p" <<<"$1"; }

# run SIDE SCENARIO -> "requests seconds errors ticks"
run() {
  local side="$1" scenario="$2" port pid key="" out t0 t1 result
  if [[ "$side" == on ]]; then port="$PORT_ON" pid="$PID_ON" key="$BENCH_KEY"; else port="$PORT_OFF" pid="$PID_OFF"; fi
  out="$WORK/wrk-$side-$scenario.txt"
  t0="$(proc_ticks "$pid")"
  LUA_PATH="$QUILLERY_ROOT/bench/wrk/?.lua;;" QUILLERY_BENCH_DATA="$WORK/data/data.lua" \
    QUILLERY_BENCH_KEY="$key" wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"${DURATION}s" --timeout 10s \
    -s "bench/wrk/$scenario.lua" "http://127.0.0.1:$port" >"$out" 2>&1 || die "wrk failed: $(tail -n 5 "$out")"
  t1="$(proc_ticks "$pid")"
  result="$(sed -n 's/^BENCH_RESULT //p' "$out")"
  echo "$(field "$result" requests) $(calc "$(field "$result" duration_us) / 1e6" 6) $(field "$result" errors) $((t1 - t0))"
}

read -r LOAD1 LOAD5 LOAD15 _ </proc/loadavg
ROWS=()
for scenario in read list; do
  declare -A req=([off]=0 [on]=0) secs=([off]=0 [on]=0) errs=([off]=0 [on]=0) ticks=([off]=0 [on]=0)
  per_round=()
  for ((round = 1; round <= ROUNDS; round++)); do
    order=(off on)
    ((round % 2 == 0)) && order=(on off)
    declare -A rps=()
    for side in "${order[@]}"; do
      log "$scenario, round $round of $ROUNDS: keys $side"
      read -r n s e t <<<"$(run "$side" "$scenario")"
      req[$side]=$((req[$side] + n))
      secs[$side]="$(calc "${secs[$side]} + $s" 6)"
      errs[$side]=$((errs[$side] + e))
      ticks[$side]=$((ticks[$side] + t))
      rps[$side]="$(calc "$n / $s" 0)"
    done
    per_round+=("${rps[off]}/${rps[on]}")
  done
  off_rps="$(calc "${req[off]} / ${secs[off]}" 0)"
  on_rps="$(calc "${req[on]} / ${secs[on]}" 0)"
  off_cpu="$(calc "${ticks[off]} / $CLK_TCK * 1e6 / ${req[off]}" 1)"
  on_cpu="$(calc "${ticks[on]} / $CLK_TCK * 1e6 / ${req[on]}" 1)"
  change="$(calc "($on_rps / $off_rps - 1) * 100" 1)"
  ROWS+=("| $scenario | $off_rps | $on_rps | **${change}%** | $off_cpu | $on_cpu | ${errs[off]} / ${errs[on]} | ${per_round[*]} |")
  log "$scenario: without keys $off_rps req/s, with keys $on_rps req/s (${change}%)"
done
read -r END1 END5 END15 _ </proc/loadavg

{
  echo "# API keys: read and list with keys on and off"
  echo
  echo "- date: $START_DATE; commit: $COMMIT"
  echo "- machine: $(nproc) cores, load average at start $LOAD1 / $LOAD5 / $LOAD15, at the end $END1 / $END5 / $END15"
  echo "- two services on one seeded database (scripts/bench.sh's data), one without keys, one with"
  echo "  $((EXTRA_KEYS + 1)) keys; the benchmark's key has scope \`$SCOPE\`"
  echo "- each scenario: $ROUNDS rounds of wrk ${DURATION} s per side ($WRK_CONNS connections, $WRK_THREADS threads), the"
  echo "  side that goes first alternating"
  echo "- command: \`scripts/bench-keys.sh -d $DURATION -r $ROUNDS --scope '$SCOPE' --keys $EXTRA_KEYS\`"
  echo
  echo "| scenario | req/s without keys | req/s with keys | change | service CPU µs/req without | with | errors without / with | req/s per round (without/with) |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${ROWS[@]}"
} >"$OUT"
log "report: $OUT"
cat "$OUT"
