#!/usr/bin/env bash
# Runs the tests of the scripts in scripts/: every tests/scripts/*_test.sh, each of which
# prints "ok - CASE" or "not ok - CASE" per case. Needs root for the cases that start a
# cluster (as the test command does). Exit status 0 when every case passed.
#
#   tests/scripts/run.sh [NAME...]   only these test files (e.g. common fail_loudly)
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")" || exit 1

files=()
if (($#)); then
  for n in "$@"; do files+=("${n%_test.sh}_test.sh"); done
else
  files=(*_test.sh)
fi

passed=0
failed=0
for f in "${files[@]}"; do
  out="$(bash "$f" 2>&1)"
  status=$?
  printf '%s\n' "$out" | sed "s/^/[${f%.sh}] /"
  p="$(grep -c '^ok - ' <<<"$out")"
  n="$(grep -c '^not ok - ' <<<"$out")"
  passed=$((passed + p))
  failed=$((failed + n))
  # A test file that ends early has failed, whatever it printed.
  if ((status != 0 && n == 0)); then
    printf '[%s] not ok - the test file ended with status %s\n' "${f%.sh}" "$status"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
((failed == 0))
