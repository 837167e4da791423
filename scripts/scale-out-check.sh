#!/usr/bin/env bash
# Scale-out check: two instances of the built service behind HAProxy on one throwaway PostgreSQL
# cluster, once connected to PostgreSQL directly and once through PgBouncer in transaction mode
# (the instances then run with PGBOUNCER_TRANSACTION_MODE=1), each under a concurrent load of
# intake, replace, delete, consolidation, recall, reads and listings on a few users, so that
# writers of both instances meet on the same memories. Afterwards the driver checks in the database
# that every acknowledged write is accounted for and no near-duplicate is stored twice; any error
# answer fails the run. See tests/scale/README.md.
#
#   scripts/scale-out-check.sh [--short] [--build-dir DIR] [--preset NAME] [--seconds N]
#                              [--modes LIST] [--pg-port P] [--port-base P] [--results FILE]
#                              [--service PATH]
#
#   --short       8 s of load per mode (the test command's form); default 30 s
#   --build-dir   build folder holding (or to hold) the service and the driver (default
#                 build/release; configured with --preset when missing)
#   --preset      CMake preset for a missing build folder (default release)
#   --seconds     seconds of load per mode
#   --modes       comma-separated: direct,pgbouncer (default both)
#   --pg-port     port of the check's own throwaway cluster (default 25695)
#   --port-base   first of five loopback ports: the two instances, HAProxy, HAProxy's statistics
#                 and PgBouncer (default 18695)
#   --results     summary file (default build/scale-results/latest.md); logs are kept next to it
#   --service     the service binary to check (default: the build folder's), e.g. an older build
#
# It never touches the shared cluster: its cluster lives in /tmp/quillery-scale-<pg port> and is
# removed at the end, with the generated HAProxy and PgBouncer configuration. Exit status 0 when
# both modes pass.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source-path=SCRIPTDIR source=lib/pg.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/pg.sh"
cd "$QUILLERY_ROOT"

seconds=30
build_dir=""
preset="release"
modes="direct,pgbouncer"
# Below the range of local ports the kernel gives outgoing connections (32768-60999 on Debian): a
# connection attempt to a port in that range while nothing listens there can be given that very
# port as its own and connect to itself, and the server, started again, then finds its port taken.
pg_port=25695
port_base=18695
results=""
service_bin=""
while (($#)); do
  case "$1" in
    --short) seconds=8 ;;
    --build-dir) build_dir="$2"; shift ;;
    --preset) preset="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --modes) modes="$2"; shift ;;
    --pg-port) pg_port="$2"; shift ;;
    --port-base) port_base="$2"; shift ;;
    --results) results="$2"; shift ;;
    --service) service_bin="$(readlink -f "$2")"; shift ;;
    -h | --help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) die "unknown option $1 (--help)" ;;
  esac
  shift
done
[[ "$pg_port" != 55432 ]] || die "55432 is the shared cluster's port; the check needs its own"
build_dir="${build_dir:-build/$preset}"
results="${results:-build/scale-results/latest.md}"
results_dir="$(dirname "$results")"
mkdir -p "$results_dir"
results_dir="$(cd "$results_dir" && pwd -P)"

instance_ports=("$port_base" "$((port_base + 1))")
lb_port=$((port_base + 2))
stats_port=$((port_base + 3))
bouncer_port=$((port_base + 4))

# ---- Build the service and the driver.
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  log "configuring $build_dir (preset $preset)"
  cmake --preset "$preset" -B "$build_dir" >/dev/null
fi
cmake --build "$build_dir" -j2 --target quillery scale_driver >/dev/null
service_bin="${service_bin:-$(readlink -f "$build_dir/quillery")}"
driver_bin="$(readlink -f "$build_dir/tests/scale/scale_driver")"
command -v haproxy >/dev/null || die "haproxy is missing (scripts/install-deps.sh test)"
command -v pgbouncer >/dev/null || die "pgbouncer is missing (scripts/install-deps.sh test)"

# ---- The check's own cluster and a folder for the generated configuration, fresh every run.
export QUILLERY_PG_DATA="/tmp/quillery-scale-$pg_port"
export QUILLERY_PG_PORT="$pg_port"
pg_data="$QUILLERY_PG_DATA/data"
work="$QUILLERY_PG_DATA/work"
service_pids=()
lb_pid=""
stop_instances() {
  local pid rc=0 status
  for pid in "${service_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || continue
    status=0
    wait "$pid" 2>/dev/null || status=$?
    ((status == 0)) || rc=1
  done
  service_pids=()
  return "$rc"
}
stop_balancer() {
  if [[ -n "$lb_pid" ]]; then
    kill -TERM "$lb_pid" 2>/dev/null || true
    wait "$lb_pid" 2>/dev/null || true
    lb_pid=""
  fi
}
stop_bouncer() {
  if [[ -f "$work/pgbouncer.pid" ]]; then
    kill -TERM "$(cat "$work/pgbouncer.pid")" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      [[ -f "$work/pgbouncer.pid" ]] || break
      sleep 0.1
    done
  fi
}
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local rc=$?
  stop_instances || true
  stop_balancer
  stop_bouncer
  if [[ -f "$pg_data/PG_VERSION" ]]; then
    cp "$QUILLERY_PG_DATA/postgresql.log" "$results_dir/postgresql.log" 2>/dev/null || true
  fi
  throwaway_cluster_remove
  exit "$rc"
}
trap cleanup EXIT

throwaway_cluster_fresh
mkdir -p "$work"
[[ $EUID -ne 0 ]] || chown quillery-pg:quillery-pg "$work"

# HAProxy's statistics as CSV; nothing while it does not answer yet.
balancer_csv() { curl -s "http://127.0.0.1:$stats_port/stats;csv" 2>/dev/null || true; }

# HAProxy in front of the two instances, each request balanced on its own (round robin), with
# its statistics on a port of their own. Loopback only.
start_balancer() {
  cat >"$work/haproxy.cfg" <<EOF
global
  maxconn 2000
defaults
  mode http
  timeout connect 5s
  timeout client 90s
  timeout server 90s
frontend api
  bind 127.0.0.1:$lb_port
  default_backend instances
backend instances
  balance roundrobin
  option httpchk GET /api/v1/health
  http-check expect status 200
  server one 127.0.0.1:${instance_ports[0]} check inter 1s
  server two 127.0.0.1:${instance_ports[1]} check inter 1s
listen stats
  bind 127.0.0.1:$stats_port
  stats enable
  stats uri /stats
EOF
  haproxy -db -f "$work/haproxy.cfg" >"$results_dir/haproxy-$1.log" 2>&1 &
  lb_pid=$!
  for ((i = 0; i < 100; i++)); do
    if [[ "$(balancer_csv | awk -F, '$1 == "instances" && $2 != "BACKEND" && $18 == "UP"' | wc -l)" == 2 ]]; then
      return 0
    fi
    kill -0 "$lb_pid" 2>/dev/null || die "haproxy exited (log: $results_dir/haproxy-$1.log)"
    sleep 0.2
  done
  die "haproxy does not see both instances up"
}

# Requests each instance served, from HAProxy's statistics ("one N, two M").
balancer_split() {
  balancer_csv |
    awk -F, '$1 == "instances" && $2 != "BACKEND" { printf "%s%s %s", sep, $2, $49; sep = ", " }'
}

# PgBouncer in transaction mode, as the cluster's system user, with the service role's password
# in its own user list (it logs in to PostgreSQL with it).
start_bouncer() {
  local db="$1"
  printf '"%s" "%s"\n' "$QUILLERY_SERVICE_DB_USER" "$QUILLERY_DEFAULT_DB_PASSWORD" >"$work/userlist.txt"
  cat >"$work/pgbouncer.ini" <<EOF
[databases]
$db = host=127.0.0.1 port=$pg_port dbname=$db
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bouncer_port
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $work/userlist.txt
pool_mode = transaction
max_client_conn = 200
default_pool_size = 20
logfile = $work/pgbouncer.log
pidfile = $work/pgbouncer.pid
EOF
  [[ $EUID -ne 0 ]] || chown quillery-pg:quillery-pg "$work/userlist.txt" "$work/pgbouncer.ini"
  chmod 600 "$work/userlist.txt"
  run_pg pgbouncer -d -q "$work/pgbouncer.ini" || die "pgbouncer did not start: $(tail -n 5 "$work/pgbouncer.log" 2>/dev/null)"
  for ((i = 0; i < 50; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$bouncer_port") 2>/dev/null && return 0
    sleep 0.1
  done
  die "pgbouncer does not listen on :$bouncer_port"
}

status=0
summary="$results"
{
  echo "# Scale-out check"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M:%S UTC'); commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "- two instances behind HAProxy (round robin per request), ${seconds} s of load per mode"
  echo
} >"$summary"

IFS=',' read -r -a mode_list <<<"$modes"
for mode in "${mode_list[@]}"; do
  db="quillery_scale_$mode"
  throwaway_database "$db"
  service_env=()
  case "$mode" in
    direct)
      url="postgres://$QUILLERY_SERVICE_DB_USER:$QUILLERY_DEFAULT_DB_PASSWORD@127.0.0.1:$pg_port/$db?sslmode=disable"
      ;;
    pgbouncer)
      start_bouncer "$db"
      url="postgres://$QUILLERY_SERVICE_DB_USER:$QUILLERY_DEFAULT_DB_PASSWORD@127.0.0.1:$bouncer_port/$db?sslmode=disable"
      service_env=(PGBOUNCER_TRANSACTION_MODE=1)
      ;;
    *) die "unknown mode $mode (direct, pgbouncer)" ;;
  esac

  for n in 0 1; do
    log_file="$results_dir/service-$mode-$n.log"
    env "${service_env[@]}" DB_URL="$url" PORT="${instance_ports[$n]}" "$service_bin" 2>"$log_file" &
    service_pids+=($!)
    wait_healthy "http://127.0.0.1:${instance_ports[$n]}" "${service_pids[$n]}" "$log_file"
  done
  # The instances made the table; the audit trigger goes on before any load.
  "$driver_bin" --setup --db "host=127.0.0.1 port=$pg_port user=$QUILLERY_TEST_ROLE dbname=$db"
  start_balancer "$mode"
  log "$mode: instances on :${instance_ports[0]} and :${instance_ports[1]}, HAProxy on :$lb_port, ${seconds}s of load"

  mode_status=0
  "$driver_bin" --port "$lb_port" --label "$mode" --seconds "$seconds" \
    --db "host=127.0.0.1 port=$pg_port user=$QUILLERY_TEST_ROLE dbname=$db" \
    --results "$summary" || mode_status=$?
  split="$(balancer_split)"
  stop_balancer
  if ! stop_instances; then
    printf 'FAILURE: an instance did not exit with status 0 on SIGTERM\n\n' | tee -a "$summary"
    mode_status=1
  fi
  [[ "$mode" != pgbouncer ]] || stop_bouncer
  errors="$(cat "$results_dir"/service-"$mode"-*.log | grep -c '\[memory-handler\]' || true)"
  printf 'Requests per instance (HAProxy): %s; error lines in the instances'"'"' logs: %s\n\n' \
    "$split" "$errors" | tee -a "$summary"
  ((errors == 0)) || mode_status=1
  ((mode_status == 0)) || status=1
done
log "summary in $summary (status $status)"
exit "$status"
