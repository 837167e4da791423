# shellcheck shell=bash disable=SC2034  # the variables serve the scripts that source this file
# Shared by the scripts that run a PostgreSQL cluster of their own (pg-local.sh for tests,
# run-db.sh for the run command, the throwaway ones of fault.sh, scale-out-check.sh and
# hostile.sh). Sourced after common.sh.

# PostgreSQL refuses to run as root: started by root, a cluster runs as this system user.
PG_OS_USER="quillery-pg"

# Runs a command as the user that owns the clusters. From / so that the server
# never starts in a folder it cannot read.
run_pg() {
  if [[ $EUID -eq 0 ]]; then
    (cd / && runuser -u "$PG_OS_USER" -- "$@")
  else
    (cd / && "$@")
  fi
}

ensure_os_user() {
  [[ $EUID -eq 0 ]] || return 0
  id -u "$PG_OS_USER" >/dev/null 2>&1 && return 0
  log "creating system user $PG_OS_USER"
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$PG_OS_USER"
}

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The throwaway clusters of the fault suite, the scale-out check and the hostile-load run: a test
# cluster (pg-local.sh) in $QUILLERY_PG_DATA, which the caller exports with QUILLERY_PG_PORT.
# Nothing in one is kept: it stops in immediate mode.
throwaway_cluster_remove() {
  if [[ -f "$QUILLERY_PG_DATA/data/PG_VERSION" ]]; then
    run_pg "$PG_BIN/pg_ctl" stop -D "$QUILLERY_PG_DATA/data" -m immediate >/dev/null 2>&1 || true
  fi
  rm -rf "$QUILLERY_PG_DATA"
}

# Removes what an earlier run left in the folder, then creates and starts the cluster.
throwaway_cluster_fresh() {
  throwaway_cluster_remove
  scripts/pg-local.sh init 2>&1 | sed 's/^/  /' >&2
}

# psql as the throwaway cluster's superuser over TCP.
throwaway_psql() {
  "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$QUILLERY_PG_PORT" \
    -U "$QUILLERY_TEST_ROLE" "$@"
}

# A database of the throwaway cluster for the service's role, with the vector extension.
throwaway_database() {  # name
  throwaway_psql -d postgres -c "CREATE DATABASE $1 OWNER $QUILLERY_SERVICE_DB_USER"
  throwaway_psql -d "$1" -c "SET client_min_messages = warning; CREATE EXTENSION IF NOT EXISTS vector"
}
