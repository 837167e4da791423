#!/usr/bin/env bash
# The project's own PostgreSQL 15 cluster for tests (the run command's is run-db.sh).
#
#   scripts/pg-local.sh init     create the cluster if missing, start it, make sure
#                                the test superuser and the service's role and
#                                database exist
#   scripts/pg-local.sh start    start it (no-op when running) and wait until ready
#   scripts/pg-local.sh stop     fast shut-down
#   scripts/pg-local.sh status   exit 0 running, 3 stopped, 4 not initialised
#   scripts/pg-local.sh env      shell exports for the tests: eval "$(scripts/pg-local.sh env)"
#   scripts/pg-local.sh psql ... psql as the test superuser (extra arguments passed on)
#
# Data lives in <checkout>/.pgdata (data/, run/ for the socket, postgresql.log),
# or in QUILLERY_PG_DATA when set (a second, throwaway cluster for benchmarks
# and fault runs; it must be reachable by the server's user).
# It listens on 127.0.0.1 only, port QUILLERY_PG_PORT (default 55432).
# PostgreSQL refuses to run as root: as root, the server runs as the system user
# quillery-pg. When that user cannot reach the checkout (a checkout under /root,
# say), the data goes to /var/tmp/quillery-pg-<hash of the checkout path> and
# .pgdata becomes a symbolic link to it.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source-path=SCRIPTDIR source=lib/pg.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/pg.sh"

DEFAULT_PORT=55432
LINK="${QUILLERY_PG_DATA:-$QUILLERY_ROOT/.pgdata}"

usage() {
  sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

data_root() {
  if [[ -L "$LINK" ]]; then
    readlink -f "$LINK"
  else
    printf '%s\n' "$LINK"
  fi
}

set_paths() {
  DATA_ROOT="$(data_root)"
  PGDATA_DIR="$DATA_ROOT/data"
  SOCKET_DIR="$DATA_ROOT/run"
  LOG_FILE="$DATA_ROOT/postgresql.log"
}

initialised() { [[ -f "$PGDATA_DIR/PG_VERSION" ]]; }

# Picks and creates the data root so that the server's user can reach it.
prepare_data_root() {
  if [[ $EUID -ne 0 ]]; then
    mkdir -p "$LINK"
    chmod 700 "$LINK"
    return
  fi
  if [[ -z "${QUILLERY_PG_DATA:-}" && ! -e "$LINK" && ! -L "$LINK" ]] && ! runuser -u "$PG_OS_USER" -- test -x "$QUILLERY_ROOT" 2>/dev/null; then
    local fallback
    fallback="/var/tmp/quillery-pg-$(printf '%s' "$QUILLERY_ROOT" | sha256sum | cut -c1-12)"
    log "$PG_OS_USER cannot reach $QUILLERY_ROOT: keeping the cluster in $fallback (.pgdata links to it)"
    mkdir -p "$fallback"
    ln -s "$fallback" "$LINK"
  fi
  local root
  root="$(data_root)"
  mkdir -p "$root"
  chown "$PG_OS_USER:$PG_OS_USER" "$root"
  chmod 700 "$root"
  runuser -u "$PG_OS_USER" -- test -w "$root" ||
    die "$PG_OS_USER cannot write $root; remove $LINK and run init again"
}

# Settings for a disposable test cluster: durability off, many connections.
write_settings() {
  local sockets="$SOCKET_DIR"
  # A Unix socket path is limited to 107 bytes; a deep checkout goes TCP-only.
  if ((${#SOCKET_DIR} + 16 > 107)); then
    sockets=""
  fi
  run_pg tee "$PGDATA_DIR/quillery.conf" >/dev/null <<EOF
# Written by scripts/pg-local.sh init; edits are overwritten.
listen_addresses = '127.0.0.1'
unix_socket_directories = '$sockets'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
timezone = 'UTC'
log_timezone = 'UTC'
EOF
  if ! grep -q "^include_if_exists = 'quillery.conf'" "$PGDATA_DIR/postgresql.conf"; then
    printf "\ninclude_if_exists = 'quillery.conf'\n" | run_pg tee -a "$PGDATA_DIR/postgresql.conf" >/dev/null
  fi
  # The test superuser connects without a password over loopback; every other
  # role, the service's included, must give its password.
  run_pg tee "$PGDATA_DIR/pg_hba.conf" >/dev/null <<EOF
# Written by scripts/pg-local.sh init; edits are overwritten.
local all all trust
host all $QUILLERY_TEST_ROLE 127.0.0.1/32 trust
host all all 127.0.0.1/32 scram-sha-256
EOF
}

running() { run_pg "$PG_BIN/pg_ctl" status -D "$PGDATA_DIR" >/dev/null 2>&1; }

# The port of the running server, else the configured one.
port() {
  local p=""
  if running; then
    p="$(sed -n 4p "$PGDATA_DIR/postmaster.pid" 2>/dev/null || true)"
  fi
  printf '%s\n' "${p:-${QUILLERY_PG_PORT:-$DEFAULT_PORT}}"
}

cmd_start() {
  initialised || die "no cluster in $PGDATA_DIR: run scripts/pg-local.sh init"
  local p
  if running; then
    p="$(port)"
    if [[ -n "${QUILLERY_PG_PORT:-}" && "$QUILLERY_PG_PORT" != "$p" ]]; then
      log "warning: already running on port $p, not QUILLERY_PG_PORT=$QUILLERY_PG_PORT"
    fi
    log "already running on 127.0.0.1:$p"
    return 0
  fi
  p="${QUILLERY_PG_PORT:-$DEFAULT_PORT}"
  if port_taken "$p"; then
    die "port $p on 127.0.0.1 is taken by another program: set QUILLERY_PG_PORT to a free port"
  fi
  mkdir -p "$SOCKET_DIR"
  [[ $EUID -ne 0 ]] || chown "$PG_OS_USER:$PG_OS_USER" "$SOCKET_DIR"
  chmod 700 "$SOCKET_DIR"
  if ! run_pg "$PG_BIN/pg_ctl" start -D "$PGDATA_DIR" -l "$LOG_FILE" -w -t 60 -o "-p $p" >/dev/null; then
    tail -n 20 "$LOG_FILE" >&2 || true
    die "the server did not start (log: $LOG_FILE)"
  fi
  local i
  for ((i = 0; i < 60; i++)); do
    "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$p" && break
    sleep 0.5
  done
  "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$p" || die "the server does not answer on 127.0.0.1:$p"
  log "running on 127.0.0.1:$p (data: $PGDATA_DIR)"
}

superuser_psql() {
  "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$(port)" -U "$QUILLERY_TEST_ROLE" -d postgres "$@"
}

# The service's default role and database, with the built-in default password,
# and the vector extension in that database when the server has one.
ensure_roles() {
  superuser_psql -v user="$QUILLERY_SERVICE_DB_USER" -v pw="$QUILLERY_DEFAULT_DB_PASSWORD" \
    -v db="$QUILLERY_SERVICE_DB_NAME" <<'SQL'
SELECT format('CREATE ROLE %I', :'user')
  WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'user') \gexec
ALTER ROLE :"user" WITH LOGIN PASSWORD :'pw';
SELECT format('CREATE DATABASE %I OWNER %I', :'db', :'user')
  WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = :'db') \gexec
SQL
  if [[ "$(superuser_psql -tA -c "SELECT count(*) FROM pg_available_extensions WHERE name = 'vector'")" == 1 ]]; then
    superuser_psql -d "$QUILLERY_SERVICE_DB_NAME" -c "SET client_min_messages = warning; CREATE EXTENSION IF NOT EXISTS vector"
  else
    log "warning: no vector extension installed (scripts/install-vector.sh)"
  fi
}

cmd_init() {
  ensure_os_user
  prepare_data_root
  set_paths
  if ! initialised; then
    log "creating the cluster in $PGDATA_DIR"
    run_pg "$PG_BIN/initdb" -D "$PGDATA_DIR" -U "$QUILLERY_TEST_ROLE" -A trust -E UTF8 \
      --locale=C.UTF-8 --no-sync --no-instructions >/dev/null
  fi
  write_settings
  if running; then
    run_pg "$PG_BIN/pg_ctl" reload -D "$PGDATA_DIR" >/dev/null
  fi
  cmd_start
  ensure_roles
}

cmd_stop() {
  if ! initialised || ! running; then
    log "not running"
    return 0
  fi
  run_pg "$PG_BIN/pg_ctl" stop -D "$PGDATA_DIR" -m fast -w >/dev/null
  log "stopped"
}

cmd_status() {
  if ! initialised; then
    echo "not initialised (data would go to $PGDATA_DIR)"
    exit 4
  fi
  if running; then
    echo "running on 127.0.0.1:$(port), data in $PGDATA_DIR, log $LOG_FILE"
  else
    echo "stopped, data in $PGDATA_DIR"
    exit 3
  fi
}

cmd_env() {
  local p
  p="$(port)"
  printf "export QUILLERY_PG_PORT=%s\n" "$p"
  printf "export QUILLERY_TEST_PG='postgres://%s@127.0.0.1:%s/postgres'\n" "$QUILLERY_TEST_ROLE" "$p"
}

[[ $# -ge 1 ]] || usage
cmd="$1"
shift
set_paths
case "$cmd" in
  init) cmd_init ;;
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  env) cmd_env ;;
  psql) exec "$PG_BIN/psql" -h 127.0.0.1 -p "$(port)" -U "$QUILLERY_TEST_ROLE" -d postgres "$@" ;;
  *) usage ;;
esac
