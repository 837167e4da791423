# shellcheck shell=bash
# Helpers of the scripts' tests: a throwaway folder, failing stand-ins for outside commands,
# a copy of scripts/ as a checkout of its own, and the "ok"/"not ok" lines run.sh counts.

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)"
T="$(mktemp -d)"
chmod 755 "$T"
trap 'rm -rf "$T"' EXIT

ok() { printf 'ok - %s\n' "$1"; }
not_ok() {
  printf 'not ok - %s\n' "$1"
  shift
  (($#)) && printf '    %s\n' "$@"
  return 0
}

# stub DIR NAME STATUS [OUTPUT]: a command NAME in DIR that prints OUTPUT and exits with STATUS.
stub() {
  mkdir -p "$1"
  printf '#!/bin/sh\nprintf "%%s" %q\nexit %s\n' "${4:-}" "$3" >"$1/$2"
  chmod 755 "$1/$2"
}

# sandbox DIR: a checkout of its own holding a copy of scripts/, so that whatever a script
# makes in its checkout (build/, .pgdata) stays in DIR.
sandbox() {
  mkdir -p "$1"
  cp -r "$REPO/scripts" "$1/"
}

# expect_output NAME OUTPUT REGEX...: one case, passed when every extended REGEX matches a line.
expect_output() {
  local name=$1 out=$2 re missing=()
  shift 2
  for re in "$@"; do
    grep -Eq -- "$re" <<<"$out" || missing+=("no line matches: $re")
  done
  if ((${#missing[@]})); then
    not_ok "$name" "${missing[@]}" "output:" "      ${out//$'\n'/$'\n'      }"
  else
    ok "$name"
  fi
}

# A port nobody listens on, from FROM upwards.
free_port() {
  local p
  for ((p = $1; p < $1 + 100; p++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}
