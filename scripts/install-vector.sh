#!/usr/bin/env bash
# Makes the `vector` extension available to the local PostgreSQL 15.
# Order of preference: the distribution's package; any vector extension that
# is already installed; else the project's own minimal one from pg/vector,
# built with PGXS. The own one is rebuilt and reinstalled on every run (it
# takes a second), so changes to pg/vector always reach the server.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

PG_CONFIG="$PG_BIN/pg_config"
ext_dir="$("$PG_CONFIG" --sharedir)/extension"
control="$ext_dir/vector.control"
marker="quillery-stand-in"

if pkg_installed postgresql-15-pgvector; then
  log "using the distribution's vector extension (postgresql-15-pgvector)"
  exit 0
fi
if [[ -n "$(apt_candidate postgresql-15-pgvector)" ]]; then
  apt_install_missing postgresql-15-pgvector
  log "installed the distribution's vector extension (postgresql-15-pgvector)"
  exit 0
fi
if [[ -f "$control" ]] && ! grep -q "$marker" "$control"; then
  log "using the vector extension already installed in $ext_dir"
  exit 0
fi

[[ -x "$PG_CONFIG" ]] || die "$PG_CONFIG missing: run scripts/install-deps.sh (postgresql-server-dev-15)"
src="$QUILLERY_ROOT/pg/vector"
build="$QUILLERY_ROOT/build/pg-vector"
mkdir -p "$build"
# with_llvm=no: JIT bitcode of these few functions is of no use and would need clang.
make_args=(-s -C "$build" -f "$src/Makefile" VPATH="$src" PG_CONFIG="$PG_CONFIG" with_llvm=no)
make "${make_args[@]}" >/dev/null
as_root make "${make_args[@]}" install >/dev/null
log "installed the project's vector extension into $ext_dir"
