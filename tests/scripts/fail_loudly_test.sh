#!/usr/bin/env bash
# A failing step of every script in scripts/ ends it with a report that names the failing
# command, its status and the script and line, never with a bare exit status. Each script runs
# from a copy of scripts/ with failing stand-ins first on PATH, as on a machine where nothing is
# installed: dpkg knows no package, apt-get cannot reach its mirror, and cmake, make and the
# PostgreSQL programs fail.
# shellcheck disable=SC2016,SC2001  # the table quotes code as the report shows it
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SB="$T/checkout"
sandbox "$SB"
STUBS="$T/stubs"
stub "$STUBS" dpkg-query 1
stub "$STUBS" apt-get 100
stub "$STUBS" apt-cache 0
stub "$STUBS" cmake 1
stub "$STUBS" make 2
stub "$STUBS" pg_config 1
stub "$STUBS" psql 2
stub "$STUBS" quillery 1

# script and arguments (@T@: the test's folder) | extra environment | exit status |
# the failing command as reported
cases=(
  'install-deps.sh run||100|env DEBIAN_FRONTEND=noninteractive apt-get update -qq'
  'install-deps.sh test||100|env DEBIAN_FRONTEND=noninteractive apt-get update -qq'
  'run.sh||100|scripts/install-deps.sh run'
  'test.sh||100|scripts/install-deps.sh test'
  'fuzz.sh --short||100|scripts/install-deps.sh'
  'bench.sh --idle-conns 0||100|scripts/install-deps.sh'
  'bench-keys.sh -o @T@/keys/keys.md||100|scripts/install-deps.sh'
  'bench-user-data.sh --build-dir @T@/stubs|QUILLERY_TEST_PG=postgres://nobody@127.0.0.1:1/postgres|2|"$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 "$BASE/$1" "${@:2}"'
  'hostile.sh --build-dir @T@/no-build --out @T@/hostile/latest.md --pg-port 56997||1|cmake --preset release -B "$build_dir"'
  'fault.sh --build-dir @T@/no-build --results @T@/fault/latest.md --pg-port 56999||1|cmake --preset "$preset" -B "$build_dir"'
  'scale-out-check.sh --build-dir @T@/no-build --results @T@/scale/latest.md --pg-port 56998||1|cmake --preset "$preset" -B "$build_dir"'
  'install-vector.sh||1|"$PG_CONFIG" --sharedir'
  'pg-local.sh init|QUILLERY_PG_DATA=/dev/null/cluster|1|mkdir -p'
  'run-db.sh init|QUILLERY_RUN_DATA=/dev/null/run|1|mkdir -p "$RUN_DATA"'
  'test-vector.sh||1|"$PG_BIN/pg_config" --sharedir'
  'fresh-machine-check.sh||100|env DEBIAN_FRONTEND=noninteractive apt-get update -qq'
)

covered=()
for c in "${cases[@]}"; do
  IFS='|' read -r cmdline extra want_status want_cmd <<<"${c//@T@/$T}"
  read -r -a words <<<"$cmdline"
  read -r -a envs <<<"$extra"
  script="${words[0]}"
  covered+=("$script")
  out="$(cd "$SB" && env PATH="$STUBS:$PATH" QUILLERY_PG_BIN="$STUBS" "${envs[@]}" \
    bash "scripts/$script" "${words[@]:1}" </dev/null 2>&1)"
  status=$?
  if ((status != want_status)); then
    not_ok "$cmdline: a failing step ends it with its status" "status $status, want $want_status" \
      "output:" "$(sed 's/^/      /' <<<"$out")"
    continue
  fi
  want_cmd_re="$(sed 's/[][\.*^$()+?{}|]/\\&/g' <<<"$want_cmd")"
  expect_output "$cmdline: a failing step names the command, its status and where" "$out" \
    "^\[$script\] error: command failed with status $want_status: $want_cmd_re" \
    "^\[$script\]   at scripts/$script:[0-9]+: "
done

# Every script is in the table.
for f in "$REPO"/scripts/*.sh; do
  name="$(basename "$f")"
  if [[ " ${covered[*]} " != *" $name "* ]]; then
    not_ok "$name has a case in fail_loudly_test.sh"
  fi
done
