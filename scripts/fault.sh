#!/usr/bin/env bash
# Fault suite: the built service under a steady mixed load while its PostgreSQL is broken in turn
# (immediate stop for a while, termination of the service's backends, quick restart), then a check
# in the database that every acknowledged write is there as acknowledged. See tests/fault/README.md.
#
#   scripts/fault.sh [--short] [--build-dir DIR] [--preset NAME] [--rounds N] [--outage S]
#                    [--pg-port P] [--http-port P] [--results FILE] [-- DRIVER ARGS]
#
#   --short       one round of each fault, a 35 s stop outage (long enough for one background
#                 check of the service to find the database gone); about 2 minutes
#   --build-dir   build folder holding (or to hold) the service and the driver
#                 (default build/release; configured with --preset when missing)
#   --preset      CMake preset used to configure a missing build folder (default release)
#   --rounds      rounds of each fault (default 3; --short: 1)
#   --outage      seconds PostgreSQL stays stopped in the stop fault (default 40; --short: 35)
#   --pg-port     port of the suite's own, throwaway cluster (default 25690)
#   --http-port   port of the service under test (default 18690)
#   --results     summary file (default build/fault-results/latest.md); the service's and the
#                 cluster's logs are kept next to it
#   -- ARGS       passed on to the driver (fault_driver --help), e.g. -- --faults stop --tamper
#
# It never touches the shared cluster: its cluster lives in /tmp/quillery-fault-<pg port> and is
# removed at the end. Exit status 0 when no acknowledged write was lost or altered, the service
# healed within one reconnect interval after every fault and no request went unanswered.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source-path=SCRIPTDIR source=lib/pg.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/pg.sh"
cd "$QUILLERY_ROOT"

short=0
build_dir=""
preset="release"
rounds=""
outage=""
# Below the range of local ports the kernel gives outgoing connections (32768-60999 on Debian): a
# connection attempt to a port in that range while nothing listens there can be given that very
# port as its own and connect to itself, and the server, started again, then finds its port taken.
pg_port=25690
http_port=18690
results=""
while (($#)); do
  case "$1" in
    --short) short=1 ;;
    --build-dir) build_dir="$2"; shift ;;
    --preset) preset="$2"; shift ;;
    --rounds) rounds="$2"; shift ;;
    --outage) outage="$2"; shift ;;
    --pg-port) pg_port="$2"; shift ;;
    --http-port) http_port="$2"; shift ;;
    --results) results="$2"; shift ;;
    --) shift; break ;;
    -h | --help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) die "unknown option $1 (--help)" ;;
  esac
  shift
done
[[ "$pg_port" != 55432 ]] || die "55432 is the shared cluster's port; the suite needs its own"

if ((short)); then
  : "${rounds:=1}" "${outage:=35}"
  timing=(--warmup 3 --settle 3)
else
  : "${rounds:=3}" "${outage:=40}"
  timing=(--warmup 10 --settle 10)
fi
build_dir="${build_dir:-build/$preset}"
results="${results:-build/fault-results/latest.md}"
results_dir="$(dirname "$results")"
mkdir -p "$results_dir"

# ---- Build the service and the driver.
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  log "configuring $build_dir (preset $preset)"
  cmake --preset "$preset" -B "$build_dir" >/dev/null
fi
cmake --build "$build_dir" -j2 --target quillery fault_driver >/dev/null
service_bin="$build_dir/quillery"
driver_bin="$build_dir/tests/fault/fault_driver"

# ---- The suite's own cluster, fresh every run.
export QUILLERY_PG_DATA="/tmp/quillery-fault-$pg_port"
export QUILLERY_PG_PORT="$pg_port"
pg_data="$QUILLERY_PG_DATA/data"
pg_ctl_cmd() {
  if [[ $EUID -eq 0 ]]; then
    printf 'cd / && runuser -u quillery-pg -- %q -D %q' "$PG_BIN/pg_ctl" "$pg_data"
  else
    printf '%q -D %q' "$PG_BIN/pg_ctl" "$pg_data"
  fi
}
service_pid=""
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local rc=$?
  if [[ -n "$service_pid" ]]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [[ -f "$pg_data/PG_VERSION" ]]; then
    cp "$QUILLERY_PG_DATA/postgresql.log" "$results_dir/postgresql.log" 2>/dev/null || true
  fi
  throwaway_cluster_remove
  exit "$rc"
}
trap cleanup EXIT

throwaway_cluster_fresh
# An acknowledged commit must survive an immediate stop: the throwaway cluster's speed settings
# turn that guarantee off, so the suite turns it back on (data files still skip fsync, which only
# matters when the machine itself goes down).
throwaway_psql -d postgres -c "ALTER SYSTEM SET synchronous_commit = on" -c "SELECT pg_reload_conf()" >/dev/null
db="quillery_fault"
throwaway_database "$db"

# ---- The service.
service_log="$results_dir/service.log"
DB_URL="postgres://$QUILLERY_SERVICE_DB_USER:$QUILLERY_DEFAULT_DB_PASSWORD@127.0.0.1:$pg_port/$db?sslmode=disable" \
  PORT="$http_port" "$service_bin" 2>"$service_log" &
service_pid=$!
wait_healthy "http://127.0.0.1:$http_port" "$service_pid" "$service_log"
log "service pid $service_pid on :$http_port, PostgreSQL on :$pg_port, $rounds round(s), stop outage ${outage}s"

# ---- Load, faults and the final check.
status=0
"$driver_bin" --port "$http_port" \
  --db "host=127.0.0.1 port=$pg_port user=$QUILLERY_TEST_ROLE dbname=$db" \
  --service-role "$QUILLERY_SERVICE_DB_USER" \
  --stop-immediate "$(pg_ctl_cmd) stop -m immediate -w >/dev/null" \
  --stop-fast "$(pg_ctl_cmd) stop -m fast -w >/dev/null" \
  --start "scripts/pg-local.sh start 2>/dev/null" \
  --rounds "$rounds" --outage "$outage" "${timing[@]}" --results "$results" "$@" || status=$?

# The service must still be up, and must stop in order on SIGTERM (exit status 0, promptly).
if ! kill -0 "$service_pid" 2>/dev/null; then
  printf '\nFAILURE: the service process is gone\n' | tee -a "$results"
  status=1
else
  kill -TERM "$service_pid"
  for ((i = 0; i < 100; i++)); do
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$service_pid" 2>/dev/null; then
    printf '\nFAILURE: the service did not stop within 10 s of SIGTERM\n' | tee -a "$results"
    kill -KILL "$service_pid" 2>/dev/null || true
    status=1
  fi
  service_rc=0
  wait "$service_pid" || service_rc=$?
  service_pid=""
  if ((service_rc != 0)); then
    printf '\nFAILURE: the service exited with status %s on SIGTERM\n' "$service_rc" | tee -a "$results"
    status=1
  fi
fi
{
  printf '\nService log: %s lines "connection lost", %s "reconnect failed", %s "reconnected"\n' \
    "$(grep -c '数据库连接丢失' "$service_log" || true)" \
    "$(grep -c '数据库重连失败' "$service_log" || true)" \
    "$(grep -c '数据库重连成功' "$service_log" || true)"
} | tee -a "$results"
log "summary in $results (status $status)"
exit "$status"
