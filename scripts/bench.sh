#!/usr/bin/env bash
# Load benchmark of the service against a throwaway PostgreSQL cluster (bench/README.md).
#
#   scripts/bench.sh [options]
#
#   -d, --duration SECONDS   length of each wrk and each pgbench run (default 5)
#   -r, --rounds N           runs of each, alternating wrk and pgbench (default 3)
#   -s, --scenarios LIST     comma-separated subset of: read,list,recall,intake,thinking_list,
#                            thinking_stats,mix (default: all, in that order), and the variants
#                            run only when named: intake_nolock (intake at a second instance
#                            started with INTAKE_USER_LOCK=off), mix_two (mix through HAProxy
#                            in front of two instances), read_metrics and list_metrics (read and
#                            list at an instance with METRICS_ADDR set, scraped every second)
#   -b, --build-dir DIR      release build to use and (re)build (default build/release)
#   -o, --out FILE           markdown report (default bench/results/latest.md; FILE with .json
#                            in place of .md gets the machine-readable one)
#   --idle-conns N           idle keep-alive connections to hold (default 10000; 0 skips)
#   --consolidations N       timed consolidations of the 500-memory user (default 3)
#   --pg-conns N             pgbench connections for the ceiling (default 25, the pool's limit)
#   --per-user LIST          memories per user, comma-separated (default 100); every scenario
#                            runs at each, seeded with that many per user (10 to 200 users)
#   --port N                 the service's HTTP port (default 18491; the variants use the next
#                            five)
#   --pg-port N              the throwaway cluster's port (default 55631)
#   --pg-data DIR            the throwaway cluster's folder (default /tmp/quillery-bench-pg-PORT)
#   --skip-deps              do not run scripts/install-deps.sh
#   --keep                   leave the cluster's folder behind
#
# With QUILLERY_TEXT_SEARCH_INDEXES=on in the environment the seeder makes the text search indexes
# and the service started here uses them.
#
# It installs what is missing, builds the release preset, creates a fresh cluster and database,
# seeds them, starts the service, times intake and consolidation, runs every scenario in rounds: wrk
# (64 connections, 2 threads) and after each wrk run the same statements with pgbench (25
# connections, extended protocol), measures CPU and memory from /proc, holds the idle
# connections, writes the report and stops everything it started.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cd "$QUILLERY_ROOT"

ALL_SCENARIOS="read,list,recall,intake,thinking_list,thinking_stats,mix"
VARIANT_SCENARIOS="intake_nolock,mix_two,read_metrics,list_metrics"
DURATION=5
ROUNDS=3
SCENARIOS="$ALL_SCENARIOS"
BUILD_DIR="build/release"
OUT="bench/results/latest.md"
IDLE_CONNS=10000
CONSOLIDATIONS=3
HTTP_PORT=18491
PG_PORT=55631
PG_DATA=""
SKIP_DEPS=""
KEEP=""
WRK_CONNS=64
WRK_THREADS=2
PG_CONNS=25
PER_USER="100"

usage() {
  sed -n '2,33p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while (($#)); do
  case "$1" in
    -d | --duration) DURATION="$2"; shift 2 ;;
    -r | --rounds) ROUNDS="$2"; shift 2 ;;
    -s | --scenarios) SCENARIOS="$2"; shift 2 ;;
    -b | --build-dir) BUILD_DIR="$2"; shift 2 ;;
    -o | --out) OUT="$2"; shift 2 ;;
    --idle-conns) IDLE_CONNS="$2"; shift 2 ;;
    --consolidations) CONSOLIDATIONS="$2"; shift 2 ;;
    --pg-conns) PG_CONNS="$2"; shift 2 ;;
    --per-user) PER_USER="$2"; shift 2 ;;
    --port) HTTP_PORT="$2"; shift 2 ;;
    --pg-port) PG_PORT="$2"; shift 2 ;;
    --pg-data) PG_DATA="$2"; shift 2 ;;
    --skip-deps) SKIP_DEPS=1; shift ;;
    --keep) KEEP=1; shift ;;
    -h | --help) usage ;;
    *) log "unknown option $1"; usage ;;
  esac
done
[[ "$DURATION" =~ ^[0-9]+$ && "$DURATION" -gt 0 ]] || die "--duration takes a whole number of seconds"
[[ "$ROUNDS" =~ ^[0-9]+$ && "$ROUNDS" -gt 0 ]] || die "--rounds takes a whole number"
IFS=',' read -r -a SCENARIO_LIST <<<"$SCENARIOS"
IFS=',' read -r -a PER_USER_LIST <<<"$PER_USER"
for n in "${PER_USER_LIST[@]}"; do
  [[ "$n" =~ ^[1-9][0-9]*$ && "$n" -le 1000000 ]] || die "--per-user takes whole numbers from 1 to 1000000"
done
# The users the seeder spreads that many memories over (its usersFor).
per_user_users() {
  local n=$((20000 / $1))
  ((n < 10)) && n=10
  ((n > 200)) && n=200
  echo "$n"
}
# The history size the data holds now (seed_all seeds it).
SEEDED_PER_USER="${PER_USER_LIST[0]}"
for s in "${SCENARIO_LIST[@]}"; do
  [[ ",$ALL_SCENARIOS,$VARIANT_SCENARIOS," == *",$s,"* ]] ||
    die "unknown scenario $s (known: $ALL_SCENARIOS,$VARIANT_SCENARIOS)"
done
: "${PG_DATA:=/tmp/quillery-bench-pg-$PG_PORT}"
JSON_OUT="${OUT%.md}.json"
WORK="$BUILD_DIR/bench-run"
DB_NAME="quillery_bench"
DB_URL="postgres://$QUILLERY_SERVICE_DB_USER:$QUILLERY_DEFAULT_DB_PASSWORD@127.0.0.1:$PG_PORT/$DB_NAME?sslmode=disable"
BASE_URL="http://127.0.0.1:$HTTP_PORT"
CLK_TCK="$(getconf CLK_TCK)"

START_DATE="$(date -u '+%Y-%m-%d %H:%M:%S UTC')"
read -r LOAD1 LOAD5 LOAD15 _ </proc/loadavg
COMMIT="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [[ -n "$(git status --porcelain --untracked-files=no -- src 2>/dev/null)" ]]; then
  COMMIT="$COMMIT (src/ modified)"
fi

# --- descriptors: the service and the idle-connection holder each need one per connection ---
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
FD_LIMIT="$(ulimit -n)"
if ((IDLE_CONNS > 0 && FD_LIMIT < IDLE_CONNS + 256)); then
  die "descriptor limit $FD_LIMIT is too low for $IDLE_CONNS idle connections (hard limit $(ulimit -Hn))"
fi

# --- dependencies and build ---
if [[ -z "$SKIP_DEPS" ]]; then
  scripts/install-deps.sh
fi
scripts/install-vector.sh
cmake --preset release -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j2 --target quillery load_seed load_idle_conns
SEED="$BUILD_DIR/bench/load_seed"
HOLD="$BUILD_DIR/bench/load_idle_conns"
SERVICE="$BUILD_DIR/quillery"

rm -rf "$WORK"
mkdir -p "$WORK" "$(dirname "$OUT")"

# --- clean-up of everything started here, on every way out ---
SERVICE_PID=""
HOLD_PID=""
NOLOCK_PID=""  # intake_nolock: a second instance, INTAKE_USER_LOCK=off
SECOND_PID=""  # mix_two: a second instance with the default settings, and HAProxy
LB_PID=""
METRICS_PID=""   # read_metrics, list_metrics: a second instance with metrics on
SCRAPER_PID=""   # scrapes it every second, as Prometheus would
cleanup() {
  local rc=$?
  # Every step of the clean-up is tried, whatever fails before it.
  set +e
  trap - ERR
  exec 7>&- 2>/dev/null
  [[ -n "$HOLD_PID" ]] && kill "$HOLD_PID" 2>/dev/null && wait "$HOLD_PID" 2>/dev/null
  local pid
  for pid in "$SCRAPER_PID" "$LB_PID" "$NOLOCK_PID" "$SECOND_PID" "$METRICS_PID" "$SERVICE_PID"; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      wait "$pid" 2>/dev/null
    fi
  done
  QUILLERY_PG_DATA="$PG_DATA" QUILLERY_PG_PORT="$PG_PORT" scripts/pg-local.sh stop >/dev/null 2>&1
  [[ -z "$KEEP" ]] && rm -rf "$PG_DATA"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- throwaway cluster and a fresh database ---
# Removed at the start and at the end: refuse a folder that holds anything but such a cluster.
if [[ -e "$PG_DATA" && ! -f "$PG_DATA/data/PG_VERSION" && -n "$(ls -A "$PG_DATA" 2>/dev/null)" ]]; then
  KEEP=1
  die "$PG_DATA holds something other than a benchmark cluster: choose another --pg-data"
fi
if [[ -d "$PG_DATA" ]]; then
  QUILLERY_PG_DATA="$PG_DATA" QUILLERY_PG_PORT="$PG_PORT" scripts/pg-local.sh stop >/dev/null 2>&1 || true
  rm -rf "$PG_DATA"
fi
QUILLERY_PG_DATA="$PG_DATA" QUILLERY_PG_PORT="$PG_PORT" scripts/pg-local.sh init
PG_DATA_DIR="$(readlink -f "$PG_DATA")/data"
su_psql() {
  "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" -U "$QUILLERY_TEST_ROLE" "$@"
}
su_psql -d postgres -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $DB_NAME WITH (FORCE)"
su_psql -d postgres -c "CREATE DATABASE $DB_NAME OWNER $QUILLERY_SERVICE_DB_USER"
su_psql -d "$DB_NAME" -c "SET client_min_messages = warning; CREATE EXTENSION IF NOT EXISTS vector"

seed_all() {
  "$SEED" --db "$DB_URL" --out "$WORK/data" --templates bench/pgbench --per-user "$SEEDED_PER_USER" >"$WORK/seed.log"
  su_psql -d "$DB_NAME" -c "CHECKPOINT"
}
seed_all
log "$(cat "$WORK/seed.log")"

# --- /proc readings ---
# utime+stime of one process, in clock ticks.
proc_ticks() {
  local line rest
  read -r line <"/proc/$1/stat"
  rest="${line##*) }"
  local -a f
  read -r -a f <<<"$rest"
  echo $((f[11] + f[12]))
}
# PostgreSQL's CPU: every live child of the postmaster, plus the postmaster's own time and that of
# its children that have exited (cutime, cstime).
pg_ticks() {
  local pm total=0 file line pid rest
  local -a f
  pm="$(head -n 1 "$PG_DATA_DIR/postmaster.pid")"
  for file in /proc/[0-9]*/stat; do
    { read -r line <"$file"; } 2>/dev/null || continue
    pid="${line%% *}"
    rest="${line##*) }"
    read -r -a f <<<"$rest"
    if [[ "$pid" == "$pm" ]]; then
      total=$((total + f[11] + f[12] + f[13] + f[14]))
    elif [[ "${f[1]}" == "$pm" ]]; then
      total=$((total + f[11] + f[12]))
    fi
  done
  echo "$total"
}
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# Resets a process's peak RSS to its current RSS (Linux clear_refs 5); false when refused.
reset_peak() { { echo 5 >"/proc/${1:-$SERVICE_PID}/clear_refs"; } 2>/dev/null; }
# utime+stime of several processes together.
procs_ticks() {
  local total=0 pid
  for pid in "$@"; do total=$((total + $(proc_ticks "$pid"))); done
  echo "$total"
}
# Connections the server has accepted into the benchmark database so far.
pg_sessions() { su_psql -d postgres -tA -c "SELECT sessions FROM pg_stat_database WHERE datname = '$DB_NAME'"; }
# Arithmetic on decimals.
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
field() { sed -n "s/.*\"$2\":\\([-0-9.]*\\).*/\\1/p" <<<"$1"; }

# wrk with a scenario script: run_wrk SCRIPT SECONDS [URL]
run_wrk() {
  LUA_PATH="$QUILLERY_ROOT/bench/wrk/?.lua;;" QUILLERY_BENCH_DATA="$WORK/data/data.lua" \
    wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"${2}s" --timeout 10s -s "bench/wrk/$1.lua" "${3:-$BASE_URL}"
}
# A variant runs a scenario's script against other processes.
wrk_script() {
  case "$1" in
    intake_nolock) echo intake ;;
    mix_two) echo mix ;;
    read_metrics | list_metrics) echo "${1%_metrics}" ;;
    *) echo "$1" ;;
  esac
}
target_url() {
  case "$1" in
    intake_nolock) echo "http://127.0.0.1:$((HTTP_PORT + 1))" ;;
    mix_two) echo "http://127.0.0.1:$((HTTP_PORT + 3))" ;;
    read_metrics | list_metrics) echo "http://127.0.0.1:$((HTTP_PORT + 4))" ;;
    *) echo "$BASE_URL" ;;
  esac
}
# The service processes a scenario's requests reach (their CPU and memory are its figures).
target_pids() {
  case "$1" in
    intake_nolock) echo "$NOLOCK_PID" ;;
    mix_two) echo "$SERVICE_PID $SECOND_PID" ;;
    read_metrics | list_metrics) echo "$METRICS_PID" ;;
    *) echo "$SERVICE_PID" ;;
  esac
}
wanted() { [[ ",$SCENARIOS," == *",$1,"* ]]; }
TIMEFORMAT='%U %S'  # `time`: user and system CPU seconds of the timed command

# --- the service ---
PORT="$HTTP_PORT" DB_URL="$DB_URL" "$SERVICE" >"$WORK/service.log" 2>&1 &
SERVICE_PID=$!
wait_healthy "$BASE_URL" "$SERVICE_PID" "$WORK/service.log"
if wanted intake_nolock; then
  INTAKE_USER_LOCK=off PORT="$((HTTP_PORT + 1))" DB_URL="$DB_URL" "$SERVICE" >"$WORK/service-nolock.log" 2>&1 &
  NOLOCK_PID=$!
  wait_healthy "$(target_url intake_nolock)" "$NOLOCK_PID" "$WORK/service-nolock.log"
fi
if wanted read_metrics || wanted list_metrics; then
  METRICS_ADDR="127.0.0.1:$((HTTP_PORT + 5))" PORT="$((HTTP_PORT + 4))" DB_URL="$DB_URL" "$SERVICE" \
    >"$WORK/service-metrics.log" 2>&1 &
  METRICS_PID=$!
  wait_healthy "$(target_url read_metrics)" "$METRICS_PID" "$WORK/service-metrics.log"
  while curl -fsS -o /dev/null "http://127.0.0.1:$((HTTP_PORT + 5))/metrics"; do sleep 1; done &
  SCRAPER_PID=$!
fi
if wanted mix_two; then
  PORT="$((HTTP_PORT + 2))" DB_URL="$DB_URL" "$SERVICE" >"$WORK/service-second.log" 2>&1 &
  SECOND_PID=$!
  wait_healthy "http://127.0.0.1:$((HTTP_PORT + 2))" "$SECOND_PID" "$WORK/service-second.log"
  # Each request balanced on its own, round robin; loopback only.
  cat >"$WORK/haproxy.cfg" <<HAPROXY
global
  maxconn 4000
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend api
  bind 127.0.0.1:$((HTTP_PORT + 3))
  default_backend instances
backend instances
  balance roundrobin
  server one 127.0.0.1:$HTTP_PORT
  server two 127.0.0.1:$((HTTP_PORT + 2))
HAPROXY
  haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 &
  LB_PID=$!
  wait_healthy "$(target_url mix_two)" "$LB_PID" "$WORK/haproxy.log"
fi
sleep 2
RSS_IDLE_START="$(status_kib "$SERVICE_PID" VmRSS)"
log "service running (pid $SERVICE_PID), idle RSS ${RSS_IDLE_START} KiB"

# --- intake at 100 stored memories: one request per user, each user holding exactly 100 ---
post() {  # path body -> "status seconds" (body of the answer in $WORK/answer)
  curl -sS -o "$WORK/answer" -w '%{http_code} %{time_total}' -H 'Content-Type: application/json' \
    --data-binary "$2" "$BASE_URL$1"
}
INTAKE_NEW=()
INTAKE_DUP=()
while IFS=$'\t' read -r kind _user body; do
  read -r code secs <<<"$(post /api/v1/memories "$body")"
  [[ "$code" == 201 ]] || log "warning: intake answered $code: $(cat "$WORK/answer")"
  ms="$(calc "$secs * 1000" 2)"
  if [[ "$kind" == new ]]; then INTAKE_NEW+=("$ms"); else INTAKE_DUP+=("$ms"); fi
done <"$WORK/data/intake_latency.tsv"
stats_ms() {  # values... -> "min median max"
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f %.2f %.2f", v[1], m, v[NR] }'
}
read -r INEW_MIN INEW_MED INEW_MAX <<<"$(stats_ms "${INTAKE_NEW[@]}")"
read -r IDUP_MIN IDUP_MED IDUP_MAX <<<"$(stats_ms "${INTAKE_DUP[@]}")"
log "intake at 100 memories: new ${INEW_MED} ms, near-duplicate ${IDUP_MED} ms (medians)"

# --- consolidation of 500 memories, each on freshly seeded rows ---
CONSOLIDATION_ROWS=()
for ((i = 1; i <= CONSOLIDATIONS; i++)); do
  "$SEED" --db "$DB_URL" --only consolidate
  sleep 0.5
  read -r code secs <<<"$(post /api/v1/memories/consolidate '{"user_id":"bench_consolidate"}')"
  merged="$(field "$(cat "$WORK/answer")" merged)"
  [[ "$code" == 200 ]] || log "warning: consolidation answered $code: $(cat "$WORK/answer")"
  CONSOLIDATION_ROWS+=("| $i | $(calc "$secs * 1000" 1) | ${merged:-?} |")
  log "consolidation $i: $(calc "$secs * 1000" 1) ms, merged ${merged:-?}"
done

# --- scenarios ---
pgbench_files() {  # scenario -> the -f options
  case "$1" in
    read_metrics | list_metrics) echo "-f $WORK/data/pgbench/${1%_metrics}.sql" ;;
    mix | mix_two) echo "-f $WORK/data/pgbench/recall.sql@60 -f $WORK/data/pgbench/read.sql@20 -f $WORK/data/pgbench/intake.sql@15 -f $WORK/data/pgbench/list.sql@5" ;;
    *) echo "-f $WORK/data/pgbench/$1.sql" ;;
  esac
}
pgbench_args_file() {  # scenario -> file of NUL-separated -D options
  local file="$WORK/pgbench-$1.args"
  case "$1" in
    mix | mix_two) cat "$WORK"/data/pgbench/{recall,read,intake,list}.args | sort -zu >"$file" ;;
    read_metrics | list_metrics) cp "$WORK/data/pgbench/${1%_metrics}.args" "$file" ;;
    *) cp "$WORK/data/pgbench/$1.args" "$file" ;;
  esac
  echo "$file"
}

ROWS_MD=()
ROWS_JSON=()
CPU_MD=()
PEAK_MAX=0
PEAK_RESETS=1
# A scenario's name in the report, with the history size when the run has more than the default.
scenario_label() {
  if [[ "$PER_USER" == 100 ]]; then echo "$1"; else echo "$1 @ $SEEDED_PER_USER/user"; fi
}
for SEEDED_PER_USER in "${PER_USER_LIST[@]}"; do
  for s in "${SCENARIO_LIST[@]}"; do
    label="$(scenario_label "$s")"
    # The service's runs and the ceiling's alternate, ROUNDS of each, so that a drift in the
    # machine's speed (other tenants of the host) weighs on both sides alike.
    requests=0 errors=0 wrk_secs=0 svc_ticks=0 pg_ticks_sum=0 wrk_cpu=0 sessions=0 peak=0
    txns=0 pgb_secs=0 pgfail=0 pgp_ticks=0 pgb_cpu=0 pglat_sum=0
    : >"$WORK/quantiles-$s.txt"
    for ((round = 1; round <= ROUNDS; round++)); do
      log "scenario $label, round $round of $ROUNDS: wrk ${DURATION}s"
      seed_all
      sleep 1
      read -r -a pids <<<"$(target_pids "$s")"
      for pid in "${pids[@]}"; do reset_peak "$pid" || PEAK_RESETS=0; done
      sess0="$(pg_sessions)"
      svc0="$(procs_ticks "${pids[@]}")"
      pg0="$(pg_ticks)"
      if ! { time run_wrk "$(wrk_script "$s")" "$DURATION" "$(target_url "$s")" >"$WORK/wrk-$s.txt" 2>&1; } 2>"$WORK/wrk-$s.time"; then
        die "wrk failed: $(tail -n 5 "$WORK/wrk-$s.txt")"
      fi
      svc1="$(procs_ticks "${pids[@]}")"
      sleep 0.5  # the access counts the last reads started
      pg1="$(pg_ticks)"
      read -r wrk_user wrk_sys <"$WORK/wrk-$s.time"
      sessions=$((sessions + $(pg_sessions) - sess0))
      for pid in "${pids[@]}"; do
        round_peak="$(status_kib "$pid" VmHWM)"
        ((round_peak > peak)) && peak=$round_peak
      done
      result="$(sed -n 's/^BENCH_RESULT //p' "$WORK/wrk-$s.txt")"
      [[ -n "$result" ]] || die "no result from wrk: $(tail -n 5 "$WORK/wrk-$s.txt")"
      round_requests="$(field "$result" requests)"
      requests=$((requests + round_requests))
      errors=$((errors + $(field "$result" errors)))
      wrk_secs="$(calc "$wrk_secs + $(field "$result" duration_us) / 1e6" 6)"
      # Each of the round's 1,000 latency quantiles stands for a thousandth of its requests.
      sed -n 's/^BENCH_QUANTILES //p' "$WORK/wrk-$s.txt" | tr ' ' '\n' |
        awk -v w="$round_requests" 'NF { print w / 1000, $1 }' >>"$WORK/quantiles-$s.txt"
      svc_ticks=$((svc_ticks + svc1 - svc0))
      pg_ticks_sum=$((pg_ticks_sum + pg1 - pg0))
      wrk_cpu="$(calc "$wrk_cpu + $wrk_user + $wrk_sys" 2)"

      log "scenario $label, round $round of $ROUNDS: pgbench ${DURATION}s"
      seed_all
      sleep 1
      args_file="$(pgbench_args_file "$s")"
      mapfile -d '' -t pg_vars <"$args_file"
      pgp0="$(pg_ticks)"
      # As the trusted superuser: no password exchange, so connecting costs the server next to
      # nothing within the measured run; the statements run the same for any role.
      # shellcheck disable=SC2046  # the -f options split on purpose
      if ! { time "$PG_BIN/pgbench" -n -M extended -c "$PG_CONNS" -j "$WRK_THREADS" -T "$DURATION" \
        -h 127.0.0.1 -p "$PG_PORT" -U "$QUILLERY_TEST_ROLE" "${pg_vars[@]}" $(pgbench_files "$s") \
        "$DB_NAME" >"$WORK/pgbench-$s.txt" 2>&1; } 2>"$WORK/pgbench-$s.time"; then
        die "pgbench failed: $(tail -n 5 "$WORK/pgbench-$s.txt")"
      fi
      sleep 1  # backends of the closed connections exit
      pgp1="$(pg_ticks)"
      read -r pgb_user pgb_sys <"$WORK/pgbench-$s.time"
      round_tps="$(sed -n 's/^tps = \([0-9.]*\) .*/\1/p' "$WORK/pgbench-$s.txt")"
      round_txns="$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$WORK/pgbench-$s.txt")"
      round_fail="$(sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' "$WORK/pgbench-$s.txt")"
      round_lat="$(sed -n 's/^latency average = \([0-9.]*\) ms/\1/p' "$WORK/pgbench-$s.txt")"
      txns=$((txns + round_txns))
      pgb_secs="$(calc "$pgb_secs + $round_txns / $round_tps" 6)"
      pgfail=$((pgfail + ${round_fail:-0}))
      pglat_sum="$(calc "$pglat_sum + ${round_lat:-0}" 3)"
      pgp_ticks=$((pgp_ticks + pgp1 - pgp0))
      pgb_cpu="$(calc "$pgb_cpu + $pgb_user + $pgb_sys" 2)"
    done
    ((peak > PEAK_MAX)) && PEAK_MAX=$peak
    rps="$(calc "$requests / $wrk_secs" 1)"
    tps="$(calc "$txns / $pgb_secs" 1)"
    pglat="$(calc "$pglat_sum / $ROUNDS" 3)"
    # Percentiles of all the rounds' requests together, from their pooled quantiles.
    read -r p50_us p99_us < <(sort -k2,2n "$WORK/quantiles-$s.txt" | awk '
      { w[NR] = $1; v[NR] = $2; total += $1 }
      END {
        for (i = 1; i <= NR; i++) {
          acc += w[i]
          if (!p50 && acc >= 0.50 * total) p50 = v[i]
          if (!p99 && acc >= 0.99 * total) p99 = v[i]
        }
        print p50 + 0, p99 + 0
      }')
    p50="$(calc "$p50_us / 1000" 2)"
    p99="$(calc "$p99_us / 1000" 2)"
    svc_us="$(calc "$svc_ticks / $CLK_TCK * 1e6 / $requests" 1)"
    pg_us="$(calc "$pg_ticks_sum / $CLK_TCK * 1e6 / $requests" 1)"
    pgp_us="$(calc "$pgp_ticks / $CLK_TCK * 1e6 / $txns" 1)"

    svc_pg="$(calc "$svc_us / $pg_us" 2)"
    to_ceiling="$(calc "$rps / $tps" 2)"
    p99_p50="$(calc "$p99 / $p50" 1)"
    peak_mib="$(calc "$peak / 1024" 1)"
    svc_s="$(calc "$svc_ticks / $CLK_TCK" 2)"
    pg_s="$(calc "$pg_ticks_sum / $CLK_TCK" 2)"
    wrk_s="$wrk_cpu"
    pgp_s="$(calc "$pgp_ticks / $CLK_TCK" 2)"
    pgb_s="$pgb_cpu"
    CPU_MD+=("| $label | $svc_s | $pg_s | $wrk_s | $(calc "($svc_s + $pg_s + $wrk_s) / ($DURATION * $ROUNDS)" 2) | $sessions | $pgp_s | $pgb_s | $(calc "($pgp_s + $pgb_s) / ($DURATION * $ROUNDS)" 2) |")
    ROWS_MD+=("| $label | $(calc "$rps" 0) | $p50 | $p99 | $p99_p50 | $errors | $svc_us | $pg_us | $svc_pg | $(calc "$tps" 0) | $pgp_us | ${pgfail:-0} | **$to_ceiling** | $peak_mib |")
    ROWS_JSON+=("{\"scenario\":\"$s\",\"per_user\":$SEEDED_PER_USER,\"requests\":$requests,\"rps\":$rps,\"p50_ms\":$p50,\"p99_ms\":$p99,\"errors\":$errors,\"service_cpu_us_per_req\":$svc_us,\"pg_cpu_us_per_req\":$pg_us,\"service_to_pg_cpu\":$svc_pg,\"ceiling_tps\":$tps,\"ceiling_pg_cpu_us_per_txn\":$pgp_us,\"ceiling_failures\":${pgfail:-0},\"ceiling_latency_avg_ms\":${pglat:-null},\"cpu_s\":{\"service\":$svc_s,\"pg\":$pg_s,\"wrk\":$wrk_s,\"pg_at_ceiling\":$pgp_s,\"pgbench\":$pgb_s},\"service_pg_connections_opened\":$sessions,\"ratio_to_ceiling\":$to_ceiling,\"peak_rss_kib\":$peak}")
    log "scenario $label: $(calc "$rps" 0) req/s (ceiling $(calc "$tps" 0)), p50 $p50 ms, p99 $p99 ms, errors $errors, CPU/req service $svc_us us, PostgreSQL $pg_us us"
  done
done

sleep 3
RSS_IDLE_AFTER="$(status_kib "$SERVICE_PID" VmRSS)"
HWM_LIFETIME="$(status_kib "$SERVICE_PID" VmHWM)"
((PEAK_MAX > 0)) || PEAK_MAX="$HWM_LIFETIME"

# --- idle keep-alive connections ---
IDLE_MD="(skipped)"
IDLE_JSON="null"
if ((IDLE_CONNS > 0)); then
  log "holding $IDLE_CONNS idle connections"
  rss_before="$(status_kib "$SERVICE_PID" VmRSS)"
  mkfifo "$WORK/hold.in"
  "$HOLD" --port "$HTTP_PORT" --conns "$IDLE_CONNS" --hold-max 600 <"$WORK/hold.in" >"$WORK/hold.out" 2>&1 &
  HOLD_PID=$!
  exec 7>"$WORK/hold.in"
  for _ in $(seq 1 600); do
    grep -q '^held' "$WORK/hold.out" && break
    kill -0 "$HOLD_PID" 2>/dev/null || break
    sleep 0.5
  done
  read -r _ held _ failed _ open_secs <<<"$(grep '^held' "$WORK/hold.out" || echo "held 0 failed $IDLE_CONNS open_seconds 0")"
  sleep 2
  rss_held="$(status_kib "$SERVICE_PID" VmRSS)"
  health="$(curl -sS -o /dev/null -w '%{http_code} %{time_total}' "$BASE_URL/api/v1/health" || echo "000 0")"
  read -r health_code health_secs <<<"$health"
  run_wrk read 5 >"$WORK/wrk-held.txt" 2>&1 || true
  held_result="$(sed -n 's/^BENCH_RESULT //p' "$WORK/wrk-held.txt")"
  exec 7>&-
  wait "$HOLD_PID" || true
  HOLD_PID=""
  closed="$(sed -n 's/^closed_by_server \([0-9]*\)/\1/p' "$WORK/hold.out")"
  per_conn_bytes="$(calc "($rss_held - $rss_before) * 1024 / ($held > 0 ? $held : 1)" 0)"
  held_rps="$(calc "$(field "$held_result" rps)+0" 0)"
  held_errors="$(field "$held_result" errors)"
  held_p99="$(calc "($(field "$held_result" p99_us)+0) / 1000" 2)"
  IDLE_MD="| connections held | $held of $IDLE_CONNS (failed ${failed}, opened in ${open_secs} s, closed by the service while held: ${closed:-?}) |
| service RSS before / while held | $(calc "$rss_before / 1024" 1) MiB / $(calc "$rss_held / 1024" 1) MiB |
| RSS per held connection | **$per_conn_bytes bytes** |
| health check while held | $health_code in $(calc "$health_secs * 1000" 2) ms |
| read scenario while held (5 s, 64 conns) | ${held_rps} req/s, p99 ${held_p99} ms, errors ${held_errors:-?} |"
  IDLE_JSON="{\"requested\":$IDLE_CONNS,\"held\":$held,\"failed\":$failed,\"closed_by_service\":${closed:-null},\"rss_before_kib\":$rss_before,\"rss_held_kib\":$rss_held,\"bytes_per_connection\":$per_conn_bytes,\"health_status\":$health_code,\"read_rps_while_held\":$held_rps,\"read_errors_while_held\":${held_errors:-null}}"
  log "idle connections: $held held, $per_conn_bytes bytes each"
fi

# --- report ---
CPU_MODEL="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
{
  echo "# Load benchmark results"
  echo
  echo "- date: $START_DATE; commit: $COMMIT"
  echo "- machine: $(nproc) cores ($CPU_MODEL), load average at start $LOAD1 / $LOAD5 / $LOAD15"
  echo "- each scenario: $ROUNDS rounds of wrk ${DURATION} s ($WRK_CONNS connections, $WRK_THREADS threads), each followed by"
  echo "  the same statements with pgbench ${DURATION} s ($PG_CONNS connections, \`-M extended\`); data reseeded before each run;"
  echo "  p50 and p99 are those of all the rounds' requests together"
  echo "- memories per user: $PER_USER (users seeded: $(for n in "${PER_USER_LIST[@]}"; do printf '%s at %s, ' "$(per_user_users "$n")" "$n"; done | sed 's/, $//'))"
  echo "- command: \`${QUILLERY_TEXT_SEARCH_INDEXES:+QUILLERY_TEXT_SEARCH_INDEXES=$QUILLERY_TEXT_SEARCH_INDEXES }scripts/bench.sh -d $DURATION -r $ROUNDS -s $SCENARIOS$([[ $PG_CONNS == 25 ]] || echo " --pg-conns $PG_CONNS")$([[ $PER_USER == 100 ]] || echo " --per-user $PER_USER")\`"
  echo
  echo "## Scenarios"
  echo
  echo "| scenario | req/s | p50 ms | p99 ms | p99/p50 | errors | service CPU µs/req | PG CPU µs/req | service/PG CPU | ceiling tps | PG CPU µs/txn at ceiling | ceiling failures | req/s ÷ ceiling | peak RSS MiB |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${ROWS_MD[@]}"
  echo
  echo "CPU seconds spent during each run, and the cores they add up to (of $(nproc); the rest went"
  echo "to other programs on the machine):"
  echo
  echo "| scenario | service s | PG s | wrk s | cores busy | connections the service opened | PG s (pgbench run) | pgbench s | cores busy |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${CPU_MD[@]}"
  echo
  echo "## Memory"
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| service RSS at idle after start | $(calc "$RSS_IDLE_START / 1024" 1) MiB |"
  echo "| service peak RSS under load | $(calc "$PEAK_MAX / 1024" 1) MiB |"
  echo "| service RSS at idle after the load | $(calc "$RSS_IDLE_AFTER / 1024" 1) MiB |"
  echo
  echo "## Idle keep-alive connections"
  echo
  echo "| | |"
  echo "|---|---|"
  echo "$IDLE_MD"
  echo
  echo "## Latency of single requests (sequential, nothing else running)"
  echo
  echo "| request | min ms | median ms | max ms | samples |"
  echo "|---|---|---|---|---|"
  echo "| intake of a new memory, user holding 100 | $INEW_MIN | $INEW_MED | $INEW_MAX | ${#INTAKE_NEW[@]} |"
  echo "| intake of a near-duplicate, user holding 100 | $IDUP_MIN | $IDUP_MED | $IDUP_MAX | ${#INTAKE_DUP[@]} |"
  echo
  echo "| consolidation of 500 memories (freshly seeded each time) | ms | merged |"
  echo "|---|---|---|"
  printf '%s\n' "${CONSOLIDATION_ROWS[@]}"
  echo
  echo "Columns: *service CPU* and *PG CPU* are utime+stime from /proc during the wrk run divided"
  echo "by the requests served (PostgreSQL: every backend and helper process, exited ones included);"
  echo "*ceiling* is pgbench running the same statements with parameters from the same pools;"
  echo "*peak RSS* is the service's VmHWM during that scenario."
} >"$OUT"
{
  printf '{"date":"%s","commit":"%s","cores":%s,"load_average_at_start":[%s,%s,%s],' \
    "$START_DATE" "$COMMIT" "$(nproc)" "$LOAD1" "$LOAD5" "$LOAD15"
  printf '"per_user":[%s],' "$PER_USER"
  printf '"duration_s":%s,"rounds":%s,"wrk_connections":%s,"pgbench_connections":%s,' "$DURATION" "$ROUNDS" "$WRK_CONNS" "$PG_CONNS"
  printf '"scenarios":[%s],' "$(IFS=,; echo "${ROWS_JSON[*]}")"
  printf '"rss_kib":{"idle_after_start":%s,"peak_under_load":%s,"idle_after_load":%s,"peak_per_scenario":%s},' \
    "$RSS_IDLE_START" "$PEAK_MAX" "$RSS_IDLE_AFTER" "$([[ $PEAK_RESETS == 1 ]] && echo true || echo false)"
  printf '"idle_connections":%s,' "$IDLE_JSON"
  printf '"intake_ms":{"new":[%s],"near_duplicate":[%s]},' "$(IFS=,; echo "${INTAKE_NEW[*]}")" "$(IFS=,; echo "${INTAKE_DUP[*]}")"
  printf '"consolidation_500":[%s]}\n' "$(printf '%s\n' "${CONSOLIDATION_ROWS[@]}" | { grep -v '^$' || true; } | awk -F'|' '{ gsub(/ /, ""); printf "%s{\"ms\":%s,\"merged\":%s}", (NR > 1 ? "," : ""), $3, $4 }')"
} >"$JSON_OUT"
log "report: $OUT ($JSON_OUT)"
cat "$OUT"
