#!/usr/bin/env bash
# scripts/run-db.sh against a real PostgreSQL, in a folder and on a port of its own: the run
# cluster keeps PostgreSQL's durability defaults, lets no role in over TCP without a password,
# hands the service a generated password kept in a mode-600 file, and keeps password and data
# across a stop and a second init.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# run_pg: a command as the system user the run cluster's server runs as.
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib/pg.sh
source "$REPO/scripts/lib/pg.sh"

PG_BIN="${QUILLERY_PG_BIN:-/usr/lib/postgresql/15/bin}"
export QUILLERY_RUN_DATA="$T/run"
QUILLERY_RUN_PG_PORT="$(free_port 55800)" || { not_ok "a free port for the run cluster"; exit 1; }
export QUILLERY_RUN_PG_PORT
run_db() { "$REPO/scripts/run-db.sh" "$@"; }
trap 'run_db stop >/dev/null 2>&1; rm -rf "$T"' EXIT

# check NAME COMMAND...: one case, passed when COMMAND succeeds.
check() {
  local name=$1 out
  shift
  if out="$("$@" 2>&1)"; then ok "$name"; else not_ok "$name" "$out"; fi
}
# tcp_psql USER PASSWORD SQL: psql over TCP, never asking for a password.
tcp_psql() {
  PGPASSWORD="$2" "$PG_BIN/psql" -X -w -tA -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$QUILLERY_RUN_PG_PORT" \
    -U "$1" -d tessel_ai -c "$3"
}
admin_sql() { run_db psql -tA -c "$1"; }
equals() { [[ "$1" == "$2" ]] || { echo "got '$1', want '$2'"; return 1; }; }
fails() { if "$@"; then echo "succeeded: $*"; return 1; fi; }

if ! init_out="$(run_db init 2>&1)"; then
  not_ok "run-db.sh init creates and starts the cluster" "$init_out"
  exit 1
fi
ok "run-db.sh init creates and starts the cluster"
PASSWORD="$(tr -d '[:space:]' <"$QUILLERY_RUN_DATA/db-password")"
ADMIN="$(admin_sql 'SELECT current_user')"

check "durability settings are PostgreSQL's defaults" \
  equals "$(admin_sql "SELECT string_agg(name || '=' || setting, ' ' ORDER BY name) FROM pg_settings
    WHERE name IN ('fsync', 'full_page_writes', 'synchronous_commit')")" \
  "fsync=on full_page_writes=on synchronous_commit=on"
check "the password file is mode 600 and holds 48 hexadecimal digits" \
  equals "$(stat -c %a "$QUILLERY_RUN_DATA/db-password") $([[ "$PASSWORD" =~ ^[0-9a-f]{48}$ ]] && echo hex)" "600 hex"
check "the service's role logs in over TCP with the file's password and owns its database" \
  equals "$(tcp_psql tessel "$PASSWORD" "SELECT current_user || ' ' || pg_get_userbyid(datdba) || ' ' ||
    (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) FROM pg_database WHERE datname = current_database()")" \
  "tessel tessel false"
check "a wrong password is refused over TCP" fails tcp_psql tessel "x$PASSWORD" "SELECT 1"
check "the administrator, who has no password, is refused over TCP" fails tcp_psql "$ADMIN" "" "SELECT 1"
check "every TCP rule asks for a scram-sha-256 password" \
  equals "$(admin_sql "SELECT count(*) FROM pg_hba_file_rules WHERE type <> 'local' AND auth_method <> 'scram-sha-256'")" 0
check "the server listens on 127.0.0.1 only" equals "$(admin_sql 'SHOW listen_addresses')" "127.0.0.1"
check "env hands the service the run cluster's port and the password file" \
  equals "$(run_db env | tr '\n' ' ')" \
  "export POSTGRES_HOST=127.0.0.1 POSTGRES_PORT=$QUILLERY_RUN_PG_PORT POSTGRES_USER=tessel POSTGRES_DB=tessel_ai QUILLERY_RUN_PASSWORD_FILE=$QUILLERY_RUN_DATA/db-password "

tcp_psql tessel "$PASSWORD" "CREATE TABLE kept (v text); INSERT INTO kept VALUES ('before the stop')" >/dev/null
run_db stop >/dev/null 2>&1
status=0
run_db status >/dev/null || status=$?
check "stop stops it (status 3)" equals "$status" 3
run_db init >/dev/null 2>&1
check "a second init keeps the password and the data" \
  equals "$(tr -d '[:space:]' <"$QUILLERY_RUN_DATA/db-password") $(tcp_psql tessel "$PASSWORD" 'SELECT v FROM kept')" \
  "$PASSWORD before the stop"

# A server killed a moment ago stays a zombie until its parent, often init, reaps it (in some
# containers seconds later), and its lock file names that process meanwhile. Here the lock file of
# a stopped server names a zombie of the server's own user that lasts 3 s: a child whose parent
# never waits for it.
LOCK_FILE="$QUILLERY_RUN_DATA/pg/data/postmaster.pid"
lock="$(cat "$LOCK_FILE")"
run_db stop >/dev/null 2>&1
# shellcheck disable=SC2016  # expanded by the inner shell
zombie_pid="$(run_pg bash -c '(sleep 0.1 >/dev/null & echo $!; exec sleep 3 >/dev/null) &')"
sleep 0.5
printf '%s\n%s\n' "$zombie_pid" "$(tail -n +2 <<<"$lock")" >"$LOCK_FILE"
chmod 644 "$LOCK_FILE"
start_out="$(run_db start 2>&1)"
check "start waits for a killed server that is not reaped yet, then starts" \
  equals "$(admin_sql 'SELECT 1') $(grep -c 'to be reaped' <<<"$start_out")" "1 1"
