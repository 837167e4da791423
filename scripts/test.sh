#!/usr/bin/env bash
# The project's test command: installs what is missing (both package sets),
# brings up the local test PostgreSQL with the vector extension, runs the tests
# of the scripts and the run part of the fresh-machine check (the run command on
# a minimal Debian 12 root), then builds and runs the suite in each preset. The
# normal and ASan+UBSan builds run every test; the TSan build runs the
# concurrency and end-to-end tests. Before them, every fuzz target runs for a
# few seconds; after the ASan+UBSan build, the short database fault suite and the
# short scale-out check run on that build (each on its own throwaway cluster:
# ports 55690 and 18690; 55695 and 18695-18699).
#
#   QUILLERY_PRESETS="debug"   limit the presets (default: "debug tsan asan")
#   QUILLERY_CTEST_ARGS="..."  extra ctest arguments, e.g. "-R Json"
#   QUILLERY_SKIP_FRESH=1      skip the fresh-machine check
#   QUILLERY_SKIP_FUZZ=1       skip the short fuzz runs
#   QUILLERY_SKIP_FAULTS=1     skip the short fault suite
#   QUILLERY_FAULT_PG_PORT, QUILLERY_FAULT_HTTP_PORT  the fault suite's ports
#   QUILLERY_SKIP_SCALE=1      skip the short scale-out check (two instances,
#                              HAProxy, PgBouncer)
#   QUILLERY_SCALE_PG_PORT, QUILLERY_SCALE_PORT_BASE  the scale-out check's ports
#
# A build failure stops at once; failing tests let the other presets run and
# make the exit status non-zero.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cd "$QUILLERY_ROOT"

presets="${QUILLERY_PRESETS:-debug tsan asan}"
read -r -a ctest_extra <<<"${QUILLERY_CTEST_ARGS:-}"

scripts/install-deps.sh test
scripts/install-vector.sh
scripts/pg-local.sh init
scripts/pg-local.sh start
eval "$(scripts/pg-local.sh env)"

failed=()
scripts/test-vector.sh || failed+=("vector check")

log "== tests of the scripts"
tests/scripts/run.sh || failed+=("script tests")

if [[ -z "${QUILLERY_SKIP_FRESH:-}" ]]; then
  log "== fresh-machine check (run command on a minimal Debian 12 root)"
  scripts/fresh-machine-check.sh || failed+=("fresh-machine check")
fi

# Leak checks work as root here; every sanitizer report fails the test.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

if [[ -z "${QUILLERY_SKIP_FUZZ:-}" ]]; then
  log "== fuzz targets (short)"
  scripts/fuzz.sh --short || failed+=("fuzzing")
fi

for preset in $presets; do
  case "$preset" in
    debug | asan | release) labels=() ;;
    tsan) labels=(-L 'concurrency|e2e') ;;
    *) die "unknown preset '$preset' (debug, asan, tsan, release)" ;;
  esac
  log "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j2
  if [[ "$preset" == asan && -z "${QUILLERY_SKIP_FAULTS:-}" ]]; then
    log "== asan: database fault suite (short)"
    scripts/fault.sh --short --build-dir build/asan --pg-port "${QUILLERY_FAULT_PG_PORT:-55690}" \
      --http-port "${QUILLERY_FAULT_HTTP_PORT:-18690}" || failed+=("fault suite")
  fi
  if [[ "$preset" == asan && -z "${QUILLERY_SKIP_SCALE:-}" ]]; then
    log "== asan: scale-out check (short)"
    scripts/scale-out-check.sh --short --build-dir build/asan \
      --pg-port "${QUILLERY_SCALE_PG_PORT:-55695}" \
      --port-base "${QUILLERY_SCALE_PORT_BASE:-18695}" || failed+=("scale-out check")
  fi
  log "== $preset: tests"
  if ! ctest --test-dir "build/$preset" --output-on-failure "${labels[@]}" "${ctest_extra[@]}"; then
    failed+=("$preset tests")
  fi
done

if ((${#failed[@]})); then
  log "FAILED: ${failed[*]}"
  exit 1
fi
