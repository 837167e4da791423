#!/usr/bin/env bash
# lib/common.sh: which packages apt_install_missing takes as missing, and when the failure
# report speaks (every failure the script does not handle) and when it keeps quiet (failures
# the script tests for or tolerates on purpose).
# shellcheck disable=SC2016  # the snippets are code, expanded where they run
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

STUBS="$T/stubs"
mkdir -p "$STUBS"
# apt-get records its arguments; as_root runs it directly as root, else through a sudo that
# runs it the same way.
printf '#!/bin/sh\necho "apt-get $*" >>%q\n' "$T/apt.calls" >"$STUBS/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$STUBS/sudo"
chmod 755 "$STUBS/apt-get" "$STUBS/sudo"

# run_snippet CODE: bash runs CODE after sourcing common.sh with errexit, nounset and pipefail,
# as the scripts do; SNIPPET_OUT and SNIPPET_STATUS hold what came of it.
run_snippet() {
  local file="$T/snippet.sh"
  {
    echo 'set -euo pipefail'
    printf 'source %q\n' "$REPO/scripts/lib/common.sh"
    printf '%s\n' "$1"
  } >"$file"
  rm -f "$T/apt.calls"
  SNIPPET_OUT="$(env PATH="$STUBS:$PATH" bash "$file" 2>&1)"
  SNIPPET_STATUS=$?
}

# --- apt_install_missing: dpkg-query's answer -> what apt-get is asked to install.
# dpkg-query output (\n: newline) | its status | packages asked for | installed by apt-get
install_cases=(
  '|1|a b c|a b c'
  'a:ii \nb:un \n|1|a b c|b c'
  'a:ii \nb:rc \nc:ii \n|0|a b c|b'
  'a:iU \nb:ii \n|0|a b|a'
  'a:ii \nb:ii \n|0|a b|'
)
for c in "${install_cases[@]}"; do
  IFS='|' read -r dq_out dq_status asked want <<<"$c"
  printf '#!/bin/sh\nprintf "%s"\nexit %s\n' "$dq_out" "$dq_status" >"$STUBS/dpkg-query"
  chmod 755 "$STUBS/dpkg-query"
  run_snippet "apt_install_missing $asked; echo done"
  name="apt_install_missing: dpkg-query answers '${dq_out//\\n/ }' (status $dq_status) for '$asked': installs '$want'"
  calls="$(cat "$T/apt.calls" 2>/dev/null)"
  want_calls=""
  if [[ -n "$want" ]]; then
    want_calls="$(printf 'apt-get update -qq\napt-get install -y -qq --no-install-recommends %s' "$want")"
  fi
  if [[ $SNIPPET_STATUS -eq 0 && "$SNIPPET_OUT" == *done && "$calls" == "$want_calls" ]]; then
    ok "$name"
  else
    not_ok "$name" "status $SNIPPET_STATUS, apt-get calls:" "$calls" "output:" "$SNIPPET_OUT"
  fi
done

printf '#!/bin/sh\nexit 2\n' >"$STUBS/dpkg-query"
run_snippet 'apt_install_missing a; echo done'
name="apt_install_missing: dpkg-query failing outright stops the script, nothing installed"
if [[ $SNIPPET_STATUS -ne 0 && "$SNIPPET_OUT" == *"dpkg-query failed with status 2"* && ! -e "$T/apt.calls" ]]; then
  ok "$name"
else
  not_ok "$name" "status $SNIPPET_STATUS" "$SNIPPET_OUT"
fi

# --- The failure report: snippet, its exit status, and the extended regexes its output must
# match (separated by ";"), or "quiet": the snippet ends normally and prints only its "end".
# The snippet's own lines start at line 3 of its file.
report_cases=(
  'f() { ls /nonexistent-dir >/dev/null; }
g() { f; }
g' 2 'error: command failed with status 2: ls /nonexistent-dir;  at .*snippet\.sh:3 \(f\): f\(\);  at .*snippet\.sh:4 \(g\): g\(\) \{ f; \}$;  at .*snippet\.sh:5: g$'

  'x="$(sh -c "exit 3")"' 3 'error: command failed with status 3: sh -c "exit 3"'

  'as_root sh -c "exit 4"' 4 'error: command failed with status 4: sh -c exit 4$;  at scripts/lib/common\.sh:[0-9]+ \(as_root\)'

  'false | cat' 1 'error: command failed with status 1: cat$;  at .*snippet\.sh:3: false \| cat$'

  'if ! grep -q x /nonexistent 2>/dev/null; then :; fi
ls /nonexistent 2>/dev/null || true
y="$(sh -c "exit 5")" || true
pkg_installed no-such-package-anywhere || true
cleanup() { set +e; false; echo end; }
cleanup' 0 quiet
)
for ((i = 0; i < ${#report_cases[@]}; i += 3)); do
  snippet="${report_cases[i]}"
  want_status="${report_cases[i + 1]}"
  want="${report_cases[i + 2]}"
  run_snippet "$snippet"
  name="failure report of: $(head -n 1 <<<"$snippet")"
  [[ "$snippet" != *$'\n'* ]] || name+=" ..."
  if ((SNIPPET_STATUS != want_status)); then
    not_ok "$name" "status $SNIPPET_STATUS, want $want_status" "$SNIPPET_OUT"
  elif [[ "$want" == quiet ]]; then
    if [[ "$SNIPPET_OUT" == end ]]; then ok "$name"; else not_ok "$name" "$SNIPPET_OUT"; fi
  else
    IFS=';' read -r -a res <<<"$want"
    expect_output "$name" "$SNIPPET_OUT" "${res[@]}"
  fi
done
