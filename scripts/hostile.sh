#!/usr/bin/env bash
# Hostile load: the release build of the service on a throwaway cluster, a steady legitimate mixed
# load, and attackers, one kind after the other and then all together, trying to make the service
# or its database spend without bound (bench/load/hostile.cpp lists them). Loopback only, bounded in
# time (about 9 phases of --seconds plus seeding and a costly-pattern measurement).
#
#   scripts/hostile.sh [--seconds S] [--build-dir DIR] [--pg-port P] [--http-port P] [--out FILE]
#                      [-- DRIVER ARGS]
#
#   --seconds     length of each phase (default 20)
#   --build-dir   release build to use and (re)build (default build/release)
#   --pg-port     the run's own cluster (default 56515; never the shared 55432)
#   --http-port   the service under attack (default 19515)
#   --out         report (default bench/results/hostile-latest.md)
#   -- ARGS       passed on to load_hostile, e.g. -- --phases quiet,costly-recall
#
# Run it alone on the machine (figures taken while other work competes for the cores are noise):
# flock /work/locks/bench scripts/hostile.sh. Exit status 0 when every target held and the
# service stopped in order on SIGTERM afterwards.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source-path=SCRIPTDIR source=lib/pg.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/pg.sh"
cd "$QUILLERY_ROOT"

seconds=20
build_dir="build/release"
pg_port=56515
http_port=19515
out="bench/results/hostile-latest.md"
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift ;;
    --build-dir) build_dir="$2"; shift ;;
    --pg-port) pg_port="$2"; shift ;;
    --http-port) http_port="$2"; shift ;;
    --out) out="$2"; shift ;;
    --) shift; break ;;
    -h | --help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) die "unknown option $1 (--help)" ;;
  esac
  shift
done
[[ "$pg_port" != 55432 ]] || die "55432 is the shared cluster's port; the run needs its own"
mkdir -p "$(dirname "$out")"
work="$build_dir/hostile-run"
rm -rf "$work"
mkdir -p "$work"

# The attackers hold hundreds of connections, the service one descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# ---- Build.
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake --preset release -B "$build_dir" >/dev/null
fi
cmake --build "$build_dir" -j2 --target quillery load_hostile >/dev/null
service_bin="$build_dir/quillery"
driver_bin="$build_dir/bench/load_hostile"

# ---- The run's own cluster, fresh every time.
export QUILLERY_PG_DATA="/tmp/quillery-hostile-$pg_port"
export QUILLERY_PG_PORT="$pg_port"
pg_data="$QUILLERY_PG_DATA/data"
service_pid=""
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local rc=$?
  if [[ -n "$service_pid" ]]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  throwaway_cluster_remove
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

throwaway_cluster_fresh
db="quillery_hostile"
throwaway_database "$db"
db_url="postgres://$QUILLERY_SERVICE_DB_USER:$QUILLERY_DEFAULT_DB_PASSWORD@127.0.0.1:$pg_port/$db?sslmode=disable"
postmaster_pid="$(head -n 1 "$pg_data/postmaster.pid")"
base="http://127.0.0.1:$http_port"

# Starts the service with the given extra environment; sets service_pid.
start_service() {
  env "$@" DB_URL="$db_url" PORT="$http_port" "$service_bin" 2>>"$work/service.log" &
  service_pid=$!
  wait_healthy "$base" "$service_pid" "$work/service.log"
}
# Stops it with SIGTERM; sets stop_rc (its exit status) and stop_secs (how long it took).
stop_service() {
  local t0 t1 rc=0
  t0="$(date +%s.%N)"
  kill -TERM "$service_pid"
  for ((i = 0; i < 300; i++)); do
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$service_pid" 2>/dev/null; then
    kill -KILL "$service_pid" 2>/dev/null || true
  fi
  wait "$service_pid" || rc=$?
  t1="$(date +%s.%N)"
  service_pid=""
  stop_rc="$rc"
  stop_secs="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
}
pg_ticks() {
  local total=0 file line pid rest
  local -a f
  for file in /proc/[0-9]*/stat; do
    { read -r line <"$file"; } 2>/dev/null || continue
    pid="${line%% *}"
    rest="${line##*) }"
    read -r -a f <<<"$rest"
    if [[ "$pid" == "$postmaster_pid" ]]; then
      total=$((total + f[11] + f[12] + f[13] + f[14]))
    elif [[ "${f[1]}" == "$postmaster_pid" ]]; then
      total=$((total + f[11] + f[12]))
    fi
  done
  echo "$total"
}
clk_tck="$(getconf CLK_TCK)"

# ---- One costly pattern, before and after the bounds: one 1 MiB memory, recall texts of 5,000
# and 20,000 characters. "Before" is the service with both bounds turned off, which is how every
# statement ran before them.
costly_rows=()
for mode in unbounded bounded; do
  if [[ "$mode" == unbounded ]]; then
    start_service QUILLERY_QUERY_TEXT_LIMIT=0 QUILLERY_STATEMENT_TIMEOUT=0
  else
    start_service
  fi
  throwaway_psql -d "$db" -c "DELETE FROM memory_entries WHERE user_id = 'pattern'" \
    -c "INSERT INTO memory_entries (user_id, content) VALUES ('pattern', repeat('a', 1048576))"
  for n in 5000 20000; do
    body="{\"user_id\":\"pattern\",\"query_text\":\"$(head -c $((n - 1)) /dev/zero | tr '\0' a)b\"}"
    ticks0="$(pg_ticks)"
    read -r code secs < <(curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 120 \
      --data-binary "$body" "$base/api/v1/memories/query" || echo "0 120")
    ticks1="$(pg_ticks)"
    costly_rows+=("| $mode | $n | $code | $secs | $(awk -v t=$((ticks1 - ticks0)) -v c="$clk_tck" 'BEGIN { printf "%.2f", t / c }') |")
  done
  stop_service
done
throwaway_psql -d "$db" -c "DELETE FROM memory_entries WHERE user_id = 'pattern'"

# ---- The hostile run, on the service with its defaults.
start_service
log "service pid $service_pid on :$http_port, PostgreSQL pid $postmaster_pid on :$pg_port"
status=0
"$driver_bin" --port "$http_port" --db "$db_url" --service-pid "$service_pid" \
  --pg-pid "$postmaster_pid" --seconds "$seconds" --out "$work/phases.md" "$@" || status=$?
if ! kill -0 "$service_pid" 2>/dev/null; then
  stop_line="the service process is gone"
  status=1
else
  stop_service
  stop_line="SIGTERM after the run: exit status $stop_rc in $stop_secs s"
  if [[ "$stop_rc" != 0 ]] || awk -v s="$stop_secs" 'BEGIN { exit !(s > 5) }'; then status=1; fi
fi

read -r load1 load5 load15 _ </proc/loadavg
{
  printf '# Hostile load (%s, commit %s, %s s per phase)\n\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" \
    "$(git rev-parse --short HEAD)" "$seconds"
  printf 'Load average when it ended: %s %s %s.\n\n' "$load1" "$load5" "$load15"
  cat "$work/phases.md"
  printf '\n%s.\n\n' "$stop_line"
  printf 'One costly recall pattern over one 1 MiB memory (PostgreSQL CPU of the request):\n\n'
  printf '| service | query_text characters | status | seconds | PostgreSQL CPU s |\n|---|---|---|---|---|\n'
  printf '%s\n' "${costly_rows[@]}"
} >"$out"
cat "$out"
log "report in $out (status $status)"
exit "$status"
