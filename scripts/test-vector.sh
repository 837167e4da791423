#!/usr/bin/env bash
# Regression check of the project's own vector extension against the local
# cluster (scripts/pg-local.sh init): runs pg/vector/test/test.sql through psql
# and bind_check.c through libpq in a fresh database, and compares the output
# with pg/vector/test/expected.out. Exits non-zero on any difference.
# QUILLERY_ACCEPT=1 rewrites expected.out from the actual output instead.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

src="$QUILLERY_ROOT/pg/vector/test"
build="$QUILLERY_ROOT/build/pg-vector"
control="$("$PG_BIN/pg_config" --sharedir)/extension/vector.control"

if ! grep -qs quillery-stand-in "$control"; then
  log "the installed vector extension is not the project's own: nothing to check"
  exit 0
fi
"$QUILLERY_ROOT/scripts/pg-local.sh" status >/dev/null ||
  die "the local cluster is not running: scripts/pg-local.sh init"
eval "$("$QUILLERY_ROOT/scripts/pg-local.sh" env)"

mkdir -p "$build"
cc -std=c11 -Wall -Wextra -Werror -o "$build/bind_check" "$src/bind_check.c" \
  -I"$("$PG_BIN/pg_config" --includedir)" -lpq

db="quillery_vector_check_$$"
admin() { "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$QUILLERY_PG_PORT" \
  -U "$QUILLERY_TEST_ROLE" -d postgres "$@"; }
admin -c "CREATE DATABASE $db OWNER $QUILLERY_SERVICE_DB_USER"
trap 'admin -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" || true' EXIT

actual="$build/test.out"
export PGPASSWORD="$QUILLERY_DEFAULT_DB_PASSWORD"
"$PG_BIN/psql" -X -a -q -h 127.0.0.1 -p "$QUILLERY_PG_PORT" -U "$QUILLERY_SERVICE_DB_USER" \
  -d "$db" <"$src/test.sql" >"$actual" 2>&1 || true
"$build/bind_check" "host=127.0.0.1 port=$QUILLERY_PG_PORT user=$QUILLERY_SERVICE_DB_USER dbname=$db" \
  >>"$actual" 2>&1 || true

if [[ "${QUILLERY_ACCEPT:-}" == 1 ]]; then
  cp "$actual" "$src/expected.out"
  log "expected output rewritten: review git diff pg/vector/test/expected.out"
  exit 0
fi
if ! diff -u "$src/expected.out" "$actual"; then
  log "vector check FAILED (actual output: $actual)"
  exit 1
fi
log "vector check passed"
