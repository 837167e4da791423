# shellcheck shell=bash disable=SC2034  # the variables serve the scripts that source this file
# Shared by the scripts in scripts/: checkout location, the service's database
# defaults, the failure report and small helpers. Meant to be sourced, not run.

QUILLERY_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)"

# A failing command must never end a script with a bare exit status: the ERR
# trap names the command, its status and where it ran (with the calls that led
# there). errtrace and inherit_errexit make functions and command substitutions
# fail the same way as the script's own lines.
set -E
shopt -s inherit_errexit
quillery_on_error() {
  local status=$1 cmd=$2 i src line text
  shift 2
  # Clean-up code that turned errexit off on purpose tolerates failures.
  [[ $- == *e* ]] || return 0
  # A wrapper's "$@" says nothing: show the words it ran (the trap passes the
  # failing function's own arguments).
  if [[ "$cmd" == '"$@"' ]]; then
    cmd="$*"
  fi
  log "error: command failed with status $status: $cmd"
  for ((i = 1; i < ${#BASH_SOURCE[@]}; i++)); do
    src="${BASH_SOURCE[i]}"
    line="${BASH_LINENO[i - 1]}"
    text="$(sed -n "${line}{s/^[[:space:]]*//;p;q}" "$src" 2>/dev/null || true)"
    src="$(realpath -m "$src" 2>/dev/null || printf '%s' "$src")"
    src="${src#"$QUILLERY_ROOT"/}"
    if [[ "${FUNCNAME[i]:-main}" == main ]]; then
      log "  at $src:$line: $text"
    else
      log "  at $src:$line (${FUNCNAME[i]}): $text"
    fi
  done
  exit "$status"
}
trap 'quillery_on_error "$?" "$BASH_COMMAND" "$@"' ERR

# The service's built-in database defaults. The password is the same build-time
# setting the binary is compiled with (scripts/run.sh hands it to CMake), so the
# test cluster's role and the binary agree on it; the run cluster's role has a
# generated password of its own (scripts/run-db.sh).
: "${QUILLERY_DEFAULT_DB_PASSWORD:=swap_this}"
QUILLERY_SERVICE_DB_USER="tessel"
QUILLERY_SERVICE_DB_NAME="tessel_ai"

# Superuser of the local cluster; tests create a fresh database per fixture with it.
QUILLERY_TEST_ROLE="quillery_test"

# PostgreSQL 15 programs (QUILLERY_PG_BIN: another build of them).
PG_BIN="${QUILLERY_PG_BIN:-/usr/lib/postgresql/15/bin}"

log() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# Runs a command with root rights: directly as root, through sudo otherwise.
as_root() {
  if [[ $EUID -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    die "need root (or sudo) to run: $*"
  fi
}

# True when the Debian package is installed (status "install ok installed").
pkg_installed() {
  [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" == ii* ]]
}

# Installs the given packages that are missing; refreshes the package lists
# only when something has to be installed, so a ready machine costs one
# dpkg-query call. A package dpkg has never heard of is as missing as one that
# is known but not installed: dpkg-query says so with exit status 1 (every
# package on a fresh machine), which is an answer here, not a failure.
apt_install_missing() {
  local status=0 installed missing=() p
  installed="$(dpkg-query -W -f='${Package}:${db:Status-Abbrev}\n' "$@" 2>/dev/null)" || status=$?
  ((status <= 1)) || die "dpkg-query failed with status $status"
  installed=" $(awk -F: '$2 ~ /^ii/ {printf "%s ", $1}' <<<"$installed")"
  for p in "$@"; do
    [[ "$installed" == *" $p "* ]] || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  log "installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The candidate version apt would install, empty when there is none.
apt_candidate() {
  local c
  c="$(apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}')"
  [[ -n "$c" && "$c" != "(none)" ]] && printf '%s\n' "$c"
  return 0
}

# Waits until the service at a base URL answers health "ok"; stops the script when the process
# exits first or after 20 s.
wait_healthy() {  # base URL, pid, log file
  local i
  for ((i = 0; i < 100; i++)); do
    if curl -fsS "$1/api/v1/health" 2>/dev/null | grep -q '"ok"'; then return 0; fi
    kill -0 "$2" 2>/dev/null || die "the service at $1 exited (log: $3)"
    sleep 0.2
  done
  die "the service at $1 is not ready (log: $3)"
}
