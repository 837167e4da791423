#!/usr/bin/env bash
# The project's run command: installs what is missing, builds the release
# binary and starts it. Configuration is the service's own environment
# variables (README). When none of DB_URL and POSTGRES_* is set, the service
# gets the project-local PostgreSQL (scripts/pg-local.sh) with the service's
# default role, password and database. Extra arguments go to the binary.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cd "$QUILLERY_ROOT"

scripts/install-deps.sh
# The binary's built-in password and the local cluster's role share one setting.
cmake --preset release -DQUILLERY_DEFAULT_DB_PASSWORD="$QUILLERY_DEFAULT_DB_PASSWORD" >/dev/null
cmake --build build/release -j2 --target quillery

db_configured=
for var in DB_URL POSTGRES_HOST POSTGRES_PORT POSTGRES_USER POSTGRES_PASSWORD POSTGRES_DB POSTGRES_SSLMODE; do
  [[ -n "${!var:-}" ]] && db_configured=1
done
if [[ -z "$db_configured" ]]; then
  scripts/install-vector.sh
  scripts/pg-local.sh init
  scripts/pg-local.sh start
  eval "$(scripts/pg-local.sh env)"
  export POSTGRES_HOST=127.0.0.1 POSTGRES_PORT="$QUILLERY_PG_PORT"
  log "database: the local cluster on 127.0.0.1:$POSTGRES_PORT"
fi

exec build/release/quillery "$@"
