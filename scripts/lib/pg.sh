# shellcheck shell=bash disable=SC2034  # the variables serve the scripts that source this file
# Shared by the scripts that run a PostgreSQL cluster of their own (pg-local.sh for tests,
# run-db.sh for the run command). Sourced after common.sh.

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
