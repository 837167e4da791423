#!/usr/bin/env bash
# The project's test command: installs what is missing (both package sets),
# brings up the local test PostgreSQL with the vector extension, runs the tests
# of the scripts and the run part of the fresh-machine check (the run command on
# a minimal Debian 12 root), then builds and runs the suite in each preset. The
# normal and ASan+UBSan builds run every test; the TSan build runs the
# concurrency and end-to-end tests. Before them, every fuzz target runs for a
# few seconds; after the ASan+UBSan build, the short database fault suite and the
# short scale-out check run on that build (each on its own throwaway cluster:
# ports 25690 and 18690; 25695 and 18695-18699).
#
#   QUILLERY_PRESETS="debug"   limit the presets (default: "debug tsan asan")
#   QUILLERY_CTEST_ARGS="..."  extra ctest arguments, e.g. "-R Json"
#   QUILLERY_SKIP_FRESH=1      skip the fresh-machine check
#   QUILLERY_SKIP_FUZZ=1       skip the short fuzz runs
#   QUILLERY_SKIP_FAULTS=1     skip the short fault suite
#   QUILLERY_FAULT_PG_PORT, QUILLERY_FAULT_HTTP_PORT  the fault suite's ports (a second run
#                              takes the next ones)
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

# The short fault suite on the ASan build. Its timing checks (recovery within a limit, every answer
# within a deadline, no error after healing) can miss on a machine that other work slows down, and
# its set-up can meet a port that something else holds; such a run is run once more, on the next
# ports. A lost, altered, resurrected or doubled write is never run again. The failures of every
# run are printed again at the end, where the last lines of the output show them.
fault_notes=()
fault_suite() {
  local attempt results pg_port http_port
  for attempt in 1 2; do
    results="build/fault-results/run-$attempt.md"
    pg_port=$((${QUILLERY_FAULT_PG_PORT:-25690} + attempt - 1))
    http_port=$((${QUILLERY_FAULT_HTTP_PORT:-18690} + attempt - 1))
    rm -f "$results"
    if scripts/fault.sh --short --build-dir build/asan --results "$results" \
      --pg-port "$pg_port" --http-port "$http_port"; then
      return 0
    fi
    if [[ ! -f "$results" ]]; then
      fault_notes+=("run $attempt: stopped before its check (its output above says why)")
    else
      fault_notes+=("run $attempt ($results):")
      mapfile -t -O "${#fault_notes[@]}" fault_notes < <(
        awk '/^Failures:/ { on = 1 } on || /^FAILURE/' "$results" | head -n 20)
      if grep -E -q 'is missing|differs from|is still in the database|stored twice|more rows stored' \
        "$results"; then
        return 1
      fi
    fi
    ((attempt == 2)) || log "the fault suite failed on timing or set-up alone; running it once more"
  done
  return 1
}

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
    fault_suite || failed+=("fault suite")
  fi
  if [[ "$preset" == asan && -z "${QUILLERY_SKIP_SCALE:-}" ]]; then
    log "== asan: scale-out check (short)"
    scripts/scale-out-check.sh --short --build-dir build/asan \
      --pg-port "${QUILLERY_SCALE_PG_PORT:-25695}" \
      --port-base "${QUILLERY_SCALE_PORT_BASE:-18695}" || failed+=("scale-out check")
  fi
  log "== $preset: tests"
  if ! ctest --test-dir "build/$preset" --output-on-failure "${labels[@]}" "${ctest_extra[@]}"; then
    failed+=("$preset tests")
  fi
done

for preset in $presets; do
  failed_list="build/$preset/Testing/Temporary/LastTestsFailed.log"
  if [[ " ${failed[*]} " == *" $preset tests "* && -s "$failed_list" ]]; then
    log "$preset: failed tests:"
    sed 's/^/  /' "$failed_list" >&2
  fi
done
if ((${#fault_notes[@]})); then
  log "fault suite:"
  printf '  %s\n' "${fault_notes[@]}" >&2
fi
if ((${#failed[@]})); then
  log "FAILED: ${failed[*]}"
  exit 1
fi
