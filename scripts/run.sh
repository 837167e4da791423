#!/usr/bin/env bash
# The project's run command: installs what running needs (scripts/install-deps.sh run),
# builds the release binary and starts it. Configuration is the service's own
# environment variables (README). When none of DB_URL and POSTGRES_* is set, the
# service gets the run command's own PostgreSQL (scripts/run-db.sh: lasting data,
# its own port, the service's role with a generated password handed over in
# POSTGRES_PASSWORD). Extra arguments go to the binary.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cd "$QUILLERY_ROOT"

scripts/install-deps.sh run
# A build folder of its own, without the tests and micro-benchmarks: their libraries belong
# to the test command. The binary's built-in password stays the shared build-time setting.
cmake --preset release -B build/run -DQUILLERY_TESTS=OFF -DQUILLERY_BENCH=OFF \
  -DQUILLERY_DEFAULT_DB_PASSWORD="$QUILLERY_DEFAULT_DB_PASSWORD" >/dev/null
cmake --build build/run -j2 --target quillery

db_configured=
for var in DB_URL POSTGRES_HOST POSTGRES_PORT POSTGRES_USER POSTGRES_PASSWORD POSTGRES_DB POSTGRES_SSLMODE; do
  [[ -n "${!var:-}" ]] && db_configured=1
done
if [[ -z "$db_configured" ]]; then
  scripts/install-vector.sh
  scripts/run-db.sh init
  eval "$(scripts/run-db.sh env)"
  POSTGRES_PASSWORD="$(tr -d '[:space:]' <"$QUILLERY_RUN_PASSWORD_FILE")"
  export POSTGRES_PASSWORD
  log "database: the run cluster on 127.0.0.1:$POSTGRES_PORT (scripts/run-db.sh status)"
fi

exec build/run/quillery "$@"
