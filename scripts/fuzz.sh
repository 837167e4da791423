#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, preset "fuzz": ASan+UBSan) and runs each in turn, one
# process at a time, seeded with fuzz/corpus/<name> and fuzz/regress/<name>. Inputs that find new
# coverage go to build/fuzz-corpus/<name> (not committed); crashing, leaking or hanging inputs to
# build/fuzz-findings/. Exits non-zero when any target reports a finding.
#
#   scripts/fuzz.sh                    every target for 600 s
#   scripts/fuzz.sh --time 3600        every target for an hour
#   scripts/fuzz.sh --runs 10000000    every target for ten million executions
#   scripts/fuzz.sh --runs N --time S  each until N executions or S seconds, whichever comes first
#   scripts/fuzz.sh --short            every target for 10 s (CI)
#   scripts/fuzz.sh json router        only these targets (names as in fuzz/<name>_fuzz.cpp)
#   scripts/fuzz.sh --no-build ...     run the targets already built in build/fuzz
#
# The figures of each run (executions, exec/s, coverage, time) are appended to
# build/fuzz-findings/summary.txt and printed at the end.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cd "$QUILLERY_ROOT"

seconds=
runs=
build=1
targets=()
while (($#)); do
  case "$1" in
    --time) seconds="${2:?--time needs seconds}"; shift 2 ;;
    --runs) runs="${2:?--runs needs a count}"; shift 2 ;;
    --short) seconds=10; shift ;;
    --no-build) build=; shift ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    -*) die "unknown option '$1'" ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ -n "$runs" || -n "$seconds" ]] || seconds=600
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do
    n="$(basename "$f" .cpp)"
    targets+=("${n%_fuzz}")
  done
fi

if [[ -n "$build" ]]; then
  scripts/install-deps.sh
  log "== fuzz: configure and build"
  cmake --preset fuzz >/dev/null
  cmake --build build/fuzz -j2 --target fuzz_targets
fi

findings=build/fuzz-findings
mkdir -p "$findings"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
summary=()
for name in "${targets[@]}"; do
  bin="build/fuzz/fuzz/${name}_fuzz"
  [[ -x "$bin" ]] || die "no fuzz target '$name' ($bin)"
  work="build/fuzz-corpus/$name"
  mkdir -p "$work"
  seeds=("fuzz/corpus/$name")
  [[ -d "fuzz/regress/$name" ]] && seeds+=("fuzz/regress/$name")
  args=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$name-")
  [[ -f "fuzz/dict/$name.dict" ]] && args+=(-dict="fuzz/dict/$name.dict")
  [[ -n "$runs" ]] && args+=(-runs="$runs")
  [[ -n "$seconds" ]] && args+=(-max_total_time="$seconds")
  # The session's handler logs every failed store call; libFuzzer keeps its own and the
  # sanitizers' reports on a copy of stderr.
  [[ "$name" == session ]] && args+=(-close_fd_mask=2)

  out="$findings/$name.log"
  log "== fuzz: $name (${runs:+$runs runs }${seconds:+$seconds s})"
  start=$SECONDS
  status=0
  "$bin" "${args[@]}" "$work" "${seeds[@]}" >"$out" 2>&1 || status=$?
  elapsed=$((SECONDS - start))
  execs="$(awk '/stat::number_of_executed_units/ {print $2}' "$out" | tail -1)"
  rate="$(awk '/stat::average_exec_per_sec/ {print $2}' "$out" | tail -1)"
  cov="$({ grep -o 'cov: [0-9]*' "$out" || true; } | tail -1 | awk '{print $2}')"
  ft="$({ grep -o 'ft: [0-9]*' "$out" || true; } | tail -1 | awk '{print $2}')"
  line="$(printf '%-9s execs %-10s exec/s %-7s cov %-5s ft %-6s %5ss  %s' "$name" "${execs:-?}" \
    "${rate:-?}" "${cov:-?}" "${ft:-?}" "$elapsed" "$([[ $status == 0 ]] && echo ok || echo FINDING)")"
  summary+=("$line")
  printf '%s %s\n' "$(date -u +%FT%TZ)" "$line" >>"$findings/summary.txt"
  if ((status != 0)); then
    tail -n 60 "$out" >&2
    failed+=("$name")
  fi
done

printf '%s\n' "${summary[@]}" >&2
if ((${#failed[@]})); then
  log "FINDINGS in: ${failed[*]} (inputs in $findings/, logs in $findings/<name>.log)"
  exit 1
fi
