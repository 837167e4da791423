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

[[ -x "$PG_CONFIG" ]] || die "$PG_CONFIG missing: run scripts/install-deps.sh run (postgresql-client-15)"
src="$QUILLERY_ROOT/pg/vector"
build="$QUILLERY_ROOT/build/pg-vector"
mkdir -p "$build"

# The server headers. Their package, postgresql-server-dev-15, depends on clang and LLVM (for
# JIT bitcode, of no use here), so where it is not installed the headers come from its archive,
# of the installed server's version, unpacked into the build folder: the run command installs
# no compiler toolchain beyond gcc.
server_headers="$("$PG_CONFIG" --includedir-server)"
if [[ ! -f "$server_headers/postgres.h" ]]; then
  version="$(dpkg-query -W -f='${Version}' postgresql-15)"
  unpacked="$build/server-dev-$version"
  if [[ ! -f "$unpacked$server_headers/postgres.h" ]]; then
    log "unpacking the server headers of postgresql-server-dev-15 $version into $unpacked"
    rm -rf "$build/server-dev-"*
    mkdir -p "$build/download"
    # As root apt would drop to its sandbox user, which cannot write a folder under /root.
    apt_opts=(-qq)
    [[ $EUID -ne 0 ]] || apt_opts+=(-o APT::Sandbox::User=root)
    # The server's own version; else (gone from the archive) the current one of the same major
    # version, whose headers keep the same interface for extensions.
    if ! (cd "$build/download" && apt-get download "${apt_opts[@]}" "postgresql-server-dev-15=$version" 2>/dev/null); then
      log "postgresql-server-dev-15 $version is not in the archive: using its current version"
      (cd "$build/download" && apt-get download "${apt_opts[@]}" postgresql-server-dev-15)
    fi
    dpkg-deb -x "$build"/download/postgresql-server-dev-15_*.deb "$unpacked"
    rm -rf "$build/download"
  fi
  server_headers="$unpacked$server_headers"
fi

# with_llvm=no: JIT bitcode of these few functions is of no use and would need clang.
make_args=(-s -C "$build" -f "$src/Makefile" VPATH="$src" PG_CONFIG="$PG_CONFIG" with_llvm=no
  includedir_server="$server_headers")
make "${make_args[@]}" >/dev/null
as_root make "${make_args[@]}" install >/dev/null
log "installed the project's vector extension into $ext_dir"
