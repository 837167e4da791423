#!/usr/bin/env bash
# The run command's own PostgreSQL 15 cluster, meant to keep the service's data.
#
#   scripts/run-db.sh init     create the cluster if missing, start it, make sure the
#                              service's role (with the password of the password file)
#                              and database exist
#   scripts/run-db.sh start    start it (no-op when running) and wait until ready
#   scripts/run-db.sh stop     shut it down (fast: sessions are ended, every commit is kept)
#   scripts/run-db.sh status   exit 0 running, 3 stopped, 4 not initialised
#   scripts/run-db.sh env      the service's settings: eval "$(scripts/run-db.sh env)"
#   scripts/run-db.sh psql ... psql as the cluster's administrator (extra arguments passed on)
#
# Folder: QUILLERY_RUN_DATA when set, else /var/lib/quillery for root, else
# ${XDG_DATA_HOME:-~/.local/share}/quillery. It holds pg/ (data/, run/ for the socket,
# postgresql.log) and db-password, the service role's password: generated once, mode 600.
# Listens on 127.0.0.1 only, port QUILLERY_RUN_PG_PORT (default 55433). fsync,
# full_page_writes and synchronous_commit stay at PostgreSQL's defaults (on): a
# commit the service acknowledged survives a crash. Over TCP every role gives its
# password (scram-sha-256); the administrator is the system user that runs the
# server (quillery-pg when started by root, else you), has no password and comes
# in through the Unix socket only (peer authentication).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source-path=SCRIPTDIR source=lib/pg.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/pg.sh"

DEFAULT_PORT=55433
if [[ -n "${QUILLERY_RUN_DATA:-}" ]]; then
  RUN_DATA="$QUILLERY_RUN_DATA"
elif [[ $EUID -eq 0 ]]; then
  RUN_DATA=/var/lib/quillery
else
  RUN_DATA="${XDG_DATA_HOME:-$HOME/.local/share}/quillery"
fi
CLUSTER="$RUN_DATA/pg"
PGDATA_DIR="$CLUSTER/data"
SOCKET_DIR="$CLUSTER/run"
LOG_FILE="$CLUSTER/postgresql.log"
PASSWORD_FILE="$RUN_DATA/db-password"

usage() {
  sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

initialised() { [[ -f "$PGDATA_DIR/PG_VERSION" ]]; }
# The process named by the server's lock file, if any: the postmaster, or what is left of it.
lock_pid() { sed -n 1p "$PGDATA_DIR/postmaster.pid" 2>/dev/null || true; }
# A process that has ended but is not yet reaped by its parent. A postmaster killed a moment ago
# stays one until init collects it (in some containers seconds later); pg_ctl and the server
# itself take it for a running postmaster meanwhile.
zombie() { [[ -n "$1" && "$(sed -E 's/.*\) ([A-Za-z]).*/\1/' "/proc/$1/stat" 2>/dev/null)" == Z ]]; }
running() {
  run_pg "$PG_BIN/pg_ctl" status -D "$PGDATA_DIR" >/dev/null 2>&1 && ! zombie "$(lock_pid)"
}

# The port of the running server, else the configured one.
port() {
  local p=""
  if running; then
    p="$(sed -n 4p "$PGDATA_DIR/postmaster.pid" 2>/dev/null || true)"
  fi
  printf '%s\n' "${p:-${QUILLERY_RUN_PG_PORT:-$DEFAULT_PORT}}"
}

admin_psql() {
  run_pg "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$SOCKET_DIR" -p "$(port)" -d postgres "$@"
}

prepare_folder() {
  # The administrator reaches the server through the socket alone.
  ((${#SOCKET_DIR} + 16 <= 107)) ||
    die "$SOCKET_DIR is too long for a Unix socket path: choose a shorter QUILLERY_RUN_DATA"
  if [[ ! -d "$RUN_DATA" ]]; then
    mkdir -p "$RUN_DATA"
    # The server's user passes through it to pg/; the password file has its own mode.
    chmod 755 "$RUN_DATA"
  fi
  mkdir -p "$CLUSTER"
  if [[ $EUID -eq 0 ]]; then
    chown "$PG_OS_USER:$PG_OS_USER" "$CLUSTER"
  fi
  chmod 700 "$CLUSTER"
  run_pg test -w "$CLUSTER" ||
    die "$PG_OS_USER cannot reach $CLUSTER: choose a QUILLERY_RUN_DATA that it can reach"
}

write_settings() {
  run_pg tee "$PGDATA_DIR/quillery.conf" >/dev/null <<EOF
# Written by scripts/run-db.sh init; edits are overwritten (put your own in postgresql.conf
# after the include line, or in postgresql.auto.conf through ALTER SYSTEM).
listen_addresses = '127.0.0.1'
unix_socket_directories = '$SOCKET_DIR'
unix_socket_permissions = 0700
password_encryption = 'scram-sha-256'
timezone = 'UTC'
log_timezone = 'UTC'
EOF
  if ! grep -q "^include_if_exists = 'quillery.conf'" "$PGDATA_DIR/postgresql.conf"; then
    printf "\ninclude_if_exists = 'quillery.conf'\n" | run_pg tee -a "$PGDATA_DIR/postgresql.conf" >/dev/null
  fi
  run_pg tee "$PGDATA_DIR/pg_hba.conf" >/dev/null <<EOF
# Written by scripts/run-db.sh init; edits are overwritten.
# Through the socket (mode 0700), only the server's own system user, as itself;
# over TCP, every role with its password. A role without one cannot log in.
local all all peer
host all all 127.0.0.1/32 scram-sha-256
EOF
}

cmd_start() {
  initialised || die "no cluster in $PGDATA_DIR: run scripts/run-db.sh init"
  local p
  if running; then
    p="$(port)"
    if [[ -n "${QUILLERY_RUN_PG_PORT:-}" && "$QUILLERY_RUN_PG_PORT" != "$p" ]]; then
      log "warning: already running on port $p, not QUILLERY_RUN_PG_PORT=$QUILLERY_RUN_PG_PORT"
    fi
    log "already running on 127.0.0.1:$p"
    return 0
  fi
  p="${QUILLERY_RUN_PG_PORT:-$DEFAULT_PORT}"
  if port_taken "$p"; then
    die "port $p on 127.0.0.1 is taken by another program: set QUILLERY_RUN_PG_PORT to a free port"
  fi
  mkdir -p "$SOCKET_DIR"
  [[ $EUID -ne 0 ]] || chown "$PG_OS_USER:$PG_OS_USER" "$SOCKET_DIR"
  chmod 700 "$SOCKET_DIR"
  # The server refuses to start while its lock file names a process that still exists, a killed
  # postmaster not yet reaped included: wait for it to go (a minute at most).
  local stale i
  stale="$(lock_pid)"
  for ((i = 0; i < 600; i++)); do
    zombie "$stale" || break
    ((i > 0)) || log "waiting for the killed server (pid $stale) to be reaped"
    sleep 0.1
  done
  # After a crash the server replays its log before it answers: give it time.
  if ! run_pg "$PG_BIN/pg_ctl" start -D "$PGDATA_DIR" -l "$LOG_FILE" -w -t 600 -o "-p $p" >/dev/null; then
    tail -n 20 "$LOG_FILE" >&2 || true
    die "the server did not start (log: $LOG_FILE)"
  fi
  log "running on 127.0.0.1:$p (data: $PGDATA_DIR)"
}

# The service role's password: generated once (48 hexadecimal digits, so that it goes
# into a connection URL as it is), then always taken from the file.
read_password() {
  local pw
  if [[ ! -s "$PASSWORD_FILE" ]]; then
    (
      umask 077
      od -An -tx1 -N24 /dev/urandom | tr -d ' \n' >"$PASSWORD_FILE.new"
      printf '\n' >>"$PASSWORD_FILE.new"
    )
    mv "$PASSWORD_FILE.new" "$PASSWORD_FILE"
    log "generated the service role's password into $PASSWORD_FILE"
  fi
  chmod 600 "$PASSWORD_FILE"
  pw="$(tr -d '[:space:]' <"$PASSWORD_FILE")"
  [[ "$pw" =~ ^[A-Za-z0-9._~-]+$ ]] ||
    die "$PASSWORD_FILE must hold letters, digits and . _ ~ - only (the service puts it into a URL as it is)"
  printf '%s' "$pw"
}

# The service's role with the file's password (the file is what counts), its database, and
# the vector extension in it when the server has one.
ensure_roles() {
  local pw
  pw="$(read_password)"
  # The statement holds the password: it goes through stdin, never a command line, and the
  # session logs no failing statement.
  admin_psql -v user="$QUILLERY_SERVICE_DB_USER" -v db="$QUILLERY_SERVICE_DB_NAME" <<SQL
SET log_min_error_statement = panic;
SELECT format('CREATE ROLE %I', :'user')
  WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'user') \gexec
ALTER ROLE :"user" WITH LOGIN NOSUPERUSER PASSWORD '$pw';
SELECT format('CREATE DATABASE %I OWNER %I', :'db', :'user')
  WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = :'db') \gexec
SQL
  if [[ "$(admin_psql -tA -c "SELECT count(*) FROM pg_available_extensions WHERE name = 'vector'")" == 1 ]]; then
    admin_psql -d "$QUILLERY_SERVICE_DB_NAME" -c "SET client_min_messages = warning; CREATE EXTENSION IF NOT EXISTS vector"
  else
    log "warning: no vector extension installed (scripts/install-vector.sh)"
  fi
}

cmd_init() {
  ensure_os_user
  prepare_folder
  if ! initialised; then
    log "creating the cluster in $PGDATA_DIR"
    run_pg "$PG_BIN/initdb" -D "$PGDATA_DIR" -E UTF8 --locale=C.UTF-8 \
      --auth-local=peer --auth-host=scram-sha-256 --no-instructions >/dev/null
    local old="$QUILLERY_ROOT/.pgdata/data/PG_VERSION"
    if [[ -f "$old" ]]; then
      log "note: earlier versions kept the service's data in the test cluster (.pgdata);" \
        "README, 'Data of earlier versions', says how to move it here"
    fi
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
  run_pg "$PG_BIN/pg_ctl" stop -D "$PGDATA_DIR" -m fast -w -t 600 >/dev/null
  log "stopped"
}

cmd_status() {
  if ! initialised; then
    echo "not initialised (data would go to $PGDATA_DIR)"
    exit 4
  fi
  if running; then
    echo "running on 127.0.0.1:$(port), data in $PGDATA_DIR, log $LOG_FILE, password in $PASSWORD_FILE"
  else
    echo "stopped, data in $PGDATA_DIR"
    exit 3
  fi
}

cmd_env() {
  printf 'export POSTGRES_HOST=127.0.0.1 POSTGRES_PORT=%q POSTGRES_USER=%q POSTGRES_DB=%q\n' \
    "$(port)" "$QUILLERY_SERVICE_DB_USER" "$QUILLERY_SERVICE_DB_NAME"
  printf 'QUILLERY_RUN_PASSWORD_FILE=%q\n' "$PASSWORD_FILE"
}

[[ $# -ge 1 ]] || usage
cmd="$1"
shift
case "$cmd" in
  init) cmd_init ;;
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  env) cmd_env ;;
  psql) admin_psql "$@" ;;
  *) usage ;;
esac
