# shellcheck shell=bash disable=SC2034  # the variables serve the scripts that source this file
# Shared by the scripts in scripts/: checkout location, the service's database
# defaults and small helpers. Meant to be sourced, not run.

QUILLERY_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)"

# The service's built-in database defaults. The password is the same build-time
# setting the binary is compiled with (scripts/run.sh hands it to CMake), so the
# local cluster's role and the binary always agree on it.
: "${QUILLERY_DEFAULT_DB_PASSWORD:=swap_this}"
QUILLERY_SERVICE_DB_USER="tessel"
QUILLERY_SERVICE_DB_NAME="tessel_ai"

# Superuser of the local cluster; tests create a fresh database per fixture with it.
QUILLERY_TEST_ROLE="quillery_test"

PG_BIN="/usr/lib/postgresql/15/bin"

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
# dpkg-query call.
apt_install_missing() {
  local installed missing=() p
  installed=" $(dpkg-query -W -f='${Package}:${db:Status-Abbrev}\n' "$@" 2>/dev/null |
    awk -F: '$2 ~ /^ii/ {printf "%s ", $1}')"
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
