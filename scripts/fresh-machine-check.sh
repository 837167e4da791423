#!/usr/bin/env bash
# Fresh-machine check: the README's commands on a minimal Debian 12 root, as a new user would
# run them, from a clean clone of what is committed (HEAD).
#
#   scripts/fresh-machine-check.sh [--with-tests] [--keep] [--refresh-root]
#                                  [--http-port P] [--pg-port P] [--results DIR]
#
#   --with-tests    after the run part, run the test command in the root too (long: it installs
#                   the test tools and builds and runs every preset there)
#   --keep          leave the root behind (processes and mounts are cleaned up all the same)
#   --refresh-root  make the pristine root anew with debootstrap instead of taking the cached one
#   --http-port P   the service's port (default 18791)
#   --pg-port P     the run cluster's port in the root (default 55791); with --with-tests the
#                   test command's clusters there use the next two
#   --results DIR   report and logs (default build/fresh-check)
#
# Run part: a pristine `debootstrap --variant=minbase bookworm` root (mirror from this machine's
# apt sources; cached under /var/cache/quillery, nothing the project installs is cached), proc,
# sysfs, devpts and /dev/shm mounted, no service autostart (policy-rc.d). In it, the run command
# (scripts/run.sh) until health answers "ok"; one memory created and read back over HTTP; a burst
# of acknowledged writes, the run cluster's postmaster killed with SIGKILL at once, the service
# stopped and the run command started again: every write must still be there. Then the service
# is stopped, and the database with the README's command. No clang, LLVM development files, wrk
# or fuzzing runtime may have come with the run command. It needs root (chroot, mounts) and
# removes processes, mounts and the root on every way out. Report: <results>/latest.md.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source-path=SCRIPTDIR source=lib/pg.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/pg.sh"
cd "$QUILLERY_ROOT"

WITH_TESTS=""
KEEP=""
REFRESH=""
HTTP_PORT=18791
PG_PORT=55791
RESULTS="build/fresh-check"
ARGS=("$@")
while (($#)); do
  case "$1" in
    --with-tests) WITH_TESTS=1 ;;
    --keep) KEEP=1 ;;
    --refresh-root) REFRESH=1 ;;
    --http-port) HTTP_PORT="${2:?--http-port needs a port}"; shift ;;
    --pg-port) PG_PORT="${2:?--pg-port needs a port}"; shift ;;
    --results) RESULTS="${2:?--results needs a folder}"; shift ;;
    -h | --help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) die "unknown option $1 (--help)" ;;
  esac
  shift
done
# It builds a root file system and runs commands in it with chroot: that takes root.
if [[ $EUID -ne 0 ]]; then
  command -v sudo >/dev/null 2>&1 || die "needs root (or sudo): it mounts file systems and uses chroot"
  exec sudo -- "$0" "${ARGS[@]}"
fi
for p in "$HTTP_PORT" "$PG_PORT"; do
  [[ "$p" =~ ^[0-9]+$ ]] || die "ports are numbers, not '$p'"
done
[[ "$PG_PORT" != 55432 ]] || die "55432 is the test cluster's port; the root needs its own"

SUITE=bookworm
BURST=200                      # acknowledged writes before the postmaster is killed
FIRST_START_LIMIT=3600         # seconds for installs, build and start on a fresh root
CACHE="/var/cache/quillery/fresh-root"
BASE_URL="http://127.0.0.1:$HTTP_PORT"
CHECKOUT_IN_ROOT="/root/quillery"   # root's home: the place a root user clones to
RUN_DATA_IN_ROOT="/var/lib/quillery"

apt_install_missing debootstrap curl git
mkdir -p "$RESULTS"
RESULTS="$(cd "$RESULTS" && pwd -P)"
rm -f "$RESULTS"/{latest.md,run.log,test.log,debootstrap.log,packages-base.txt,packages-run.txt,packages-test.txt}

taken=()
ports=("$HTTP_PORT" "$PG_PORT")
[[ -z "$WITH_TESTS" ]] || ports+=($((PG_PORT + 1)) $((PG_PORT + 2)) $((HTTP_PORT + 1)))
for p in "${ports[@]}"; do
  if port_taken "$p"; then taken+=("$p"); fi
done
((${#taken[@]} == 0)) || die "port(s) ${taken[*]} on 127.0.0.1 are taken: choose others (--http-port, --pg-port)"

# ---- Clean-up on every way out: processes of the root, its mounts, the root itself.
ROOT=""
SERVICE_PID=""
root_pids() {
  local d
  for d in /proc/[0-9]*; do
    [[ "$(readlink "$d/root" 2>/dev/null)" == "$ROOT" ]] && printf '%s\n' "${d#/proc/}"
  done
  return 0
}
root_mounts() {
  awk -v r="$ROOT" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
stop_root_processes() {
  local pids i
  pids="$(root_pids)"
  [[ -n "$pids" ]] || return 0
  # shellcheck disable=SC2086  # one pid per word
  kill -TERM $pids 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    [[ -n "$(root_pids)" ]] || return 0
    sleep 0.1
  done
  # shellcheck disable=SC2046
  kill -KILL $(root_pids) 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    [[ -n "$(root_pids)" ]] || return 0
    sleep 0.1
  done
}
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local rc=$? m left
  set +e
  trap - ERR
  if [[ -n "$ROOT" && -d "$ROOT" ]]; then
    stop_root_processes
    for m in $(root_mounts); do
      umount "$m" 2>/dev/null || umount -l "$m"
    done
    left="$(root_mounts)"
    if [[ -n "$left" ]]; then
      log "error: still mounted, so $ROOT is left in place: $left"
      rc=1
    elif [[ -n "$KEEP" ]]; then
      log "root kept: $ROOT"
    else
      rm -rf --one-file-system "$ROOT"
    fi
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- Timings and sizes for the report.
declare -A TIME
timed_from() { TIME[$1]=$((SECONDS - $2)); }
mmss() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

# A login's bare environment, nothing of this machine's.
ROOT_ENV=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb)
in_root() { chroot "$ROOT" /usr/bin/env -i "${ROOT_ENV[@]}" "$@"; }
packages_snapshot() {  # name -> file of "package installed-size-KiB", sorted
  # shellcheck disable=SC2016  # dpkg-query's own ${field} syntax
  in_root dpkg-query -W -f='${binary:Package} ${Installed-Size}\n' | LC_ALL=C sort -k1,1 >"$RESULTS/packages-$1.txt"
}
# "count KiB" of the packages in snapshot $2 that are not in snapshot $1
packages_added() {
  LC_ALL=C join -v 2 "$RESULTS/packages-$1.txt" "$RESULTS/packages-$2.txt" |
    awk '{ n++; k += $2 } END { printf "%d %d\n", n, k }'
}
root_mib() { du -sxm "$ROOT" | cut -f1; }

# ---- The mirror, as this machine's apt sources name it (deb822 first, then one-line lists).
sources_uri() {  # suite
  local f uri=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    uri="$(awk -v suite="$1" 'BEGIN { RS = ""; FS = "\n" }
      { types = uris = suites = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^[ \t]*#/) continue
          if ($i ~ /^Types:/) types = $i " "
          if ($i ~ /^URIs:/) uris = $i
          if ($i ~ /^Suites:/) suites = $i " " }
        if (types ~ /[ \t]deb[ \t]/ && index(suites, " " suite " ")) {
          sub(/^URIs:[ \t]*/, "", uris); split(uris, u, /[ \t]+/); print u[1]; exit } }' "$f")"
    [[ -z "$uri" ]] || break
  done
  if [[ -z "$uri" ]]; then
    uri="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk -v suite="$1" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit } }')"
  fi
  printf '%s\n' "${uri%/}"
}
MIRROR="$(sources_uri "$SUITE")"
SECURITY="$(sources_uri "$SUITE-security")"
if [[ -z "$MIRROR" ]]; then
  MIRROR="http://deb.debian.org/debian"
  log "no $SUITE source in this machine's apt sources: using $MIRROR"
fi
: "${SECURITY:=http://deb.debian.org/debian-security}"

# ---- The pristine root: debootstrap's, or its cached copy (refreshed after 30 days).
ROOT="$(mktemp -d /var/tmp/quillery-fresh.XXXXXX)"
chmod 755 "$ROOT"
ARCH="$(dpkg --print-architecture)"
TARBALL="$CACHE/$SUITE-minbase-$ARCH.tar.gz"
t0=$SECONDS
if [[ -z "$REFRESH" && -f "$TARBALL" && "$(cat "$TARBALL.mirror" 2>/dev/null)" == "$MIRROR" ]] &&
  [[ -n "$(find "$TARBALL" -mtime -30)" ]]; then
  ROOT_SOURCE="cached debootstrap root ($TARBALL)"
  tar -C "$ROOT" --numeric-owner -xzf "$TARBALL"
else
  ROOT_SOURCE="debootstrap --variant=minbase $SUITE $MIRROR"
  log "making the pristine root: $ROOT_SOURCE"
  if ! debootstrap --variant=minbase "$SUITE" "$ROOT" "$MIRROR" >"$RESULTS/debootstrap.log" 2>&1; then
    tail -n 20 "$RESULTS/debootstrap.log" >&2
    die "debootstrap failed (log: $RESULTS/debootstrap.log)"
  fi
  mkdir -p "$CACHE"
  tar -C "$ROOT" --numeric-owner -czf "$TARBALL.new" .
  mv "$TARBALL.new" "$TARBALL"
  printf '%s\n' "$MIRROR" >"$TARBALL.mirror"
fi
timed_from root "$t0"
log "pristine root in $ROOT ($(mmss "${TIME[root]}"), from $ROOT_SOURCE)"

# ---- What a stock Debian 12 machine has, and what a chroot needs.
rm -f "$ROOT/etc/apt/sources.list"
cat >"$ROOT/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $MIRROR
Suites: $SUITE $SUITE-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $SECURITY
Suites: $SUITE-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
cat /etc/resolv.conf >"$ROOT/etc/resolv.conf"
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' "$(hostname)" >"$ROOT/etc/hosts"
# Packages must not start their services here (the server package's default cluster, say).
printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
chmod 755 "$ROOT/usr/sbin/policy-rc.d"
# debootstrap made the device nodes; a private devpts and shared memory for PostgreSQL join them.
mount -t proc proc "$ROOT/proc"
mount -t sysfs -o ro sysfs "$ROOT/sys"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$ROOT/dev/pts"
mount -t tmpfs -o mode=1777,size=1g tmpfs "$ROOT/dev/shm"

packages_snapshot base
BASE_MIB="$(root_mib)"

# ---- A clean clone of what is committed.
HEAD_COMMIT="$(git rev-parse HEAD)"
if [[ -n "$(git status --porcelain 2>/dev/null)" ]]; then
  log "note: uncommitted changes are not part of the check (it clones HEAD ${HEAD_COMMIT:0:12})"
fi
git clone --quiet --no-hardlinks --no-checkout "$QUILLERY_ROOT" "$ROOT$CHECKOUT_IN_ROOT"
git -C "$ROOT$CHECKOUT_IN_ROOT" checkout --quiet --detach "$HEAD_COMMIT"

# ---- The run command, until health answers "ok".
RUN_LOG="$RESULTS/run.log"
start_service() {  # log file
  # chroot itself in the background (not a function), so that the pid is the run command's,
  # and, once run.sh has exec'd it, the service's.
  chroot "$ROOT" /usr/bin/env -i "${ROOT_ENV[@]}" PORT="$HTTP_PORT" QUILLERY_RUN_PG_PORT="$PG_PORT" \
    bash -c "cd $CHECKOUT_IN_ROOT && exec scripts/run.sh" >>"$1" 2>&1 &
  SERVICE_PID=$!
}
wait_healthy() {  # seconds log
  local deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    if [[ "$(curl -s --max-time 5 "$BASE_URL/api/v1/health" 2>/dev/null || true)" == *'"status":"ok"'* ]]; then
      return 0
    fi
    if ! kill -0 "$SERVICE_PID" 2>/dev/null; then
      tail -n 40 "$2" >&2
      die "the run command ended before the service answered \"ok\" (log: $2)"
    fi
    sleep 1
  done
  tail -n 20 "$2" >&2
  die "no \"ok\" from $BASE_URL/api/v1/health within $1 s (log: $2)"
}
stop_service() {
  local i status=0
  kill -TERM "$SERVICE_PID"
  for ((i = 0; i < 300; i++)); do
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$SERVICE_PID" 2>/dev/null && die "the service did not stop within 30 s of SIGTERM"
  wait "$SERVICE_PID" || status=$?
  SERVICE_PID=""
  ((status == 0)) || die "the service exited with status $status on SIGTERM"
}

log "run command in the root (log: $RUN_LOG)"
t0=$SECONDS
start_service "$RUN_LOG"
wait_healthy "$FIRST_START_LIMIT" "$RUN_LOG"
timed_from run "$t0"
log "health \"ok\" after $(mmss "${TIME[run]}")"

# ---- One memory over HTTP, created and read back.
REPLY_BODY=""
REPLY_CODE=""
http() {  # method path [body]
  local out
  out="$(curl -sS --max-time 30 -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data-binary "$3"} -w '\n%{http_code}' "$BASE_URL$2")"
  REPLY_CODE="${out##*$'\n'}"
  REPLY_BODY="${out%$'\n'*}"
}
memory_id() { { grep -o '"id":"[0-9a-f-]\{36\}"' <<<"$REPLY_BODY" || true; } | head -n 1 | cut -d'"' -f4; }

CONTENT="新机器上的第一条记忆: fresh root, clean clone"
http POST /api/v1/memories "{\"user_id\":\"fresh-check\",\"content\":\"$CONTENT\",\"category\":\"knowledge\",\"importance\":6}"
[[ "$REPLY_CODE" == 201 ]] || die "creating a memory answered $REPLY_CODE: $REPLY_BODY"
FIRST_ID="$(memory_id)"
[[ -n "$FIRST_ID" ]] || die "no memory id in: $REPLY_BODY"
http GET "/api/v1/memories/$FIRST_ID"
[[ "$REPLY_CODE" == 200 && "$REPLY_BODY" == *"\"id\":\"$FIRST_ID\""* && "$REPLY_BODY" == *"\"content\":\"$CONTENT\""* ]] ||
  die "reading memory $FIRST_ID back answered $REPLY_CODE: $REPLY_BODY"
log "memory $FIRST_ID created and read back"

# ---- The run cluster: settings, authentication, owner.
PG_DATA_IN_ROOT="$ROOT$RUN_DATA_IN_ROOT/pg/data"
settings="$(in_root bash -c "cd $CHECKOUT_IN_ROOT && scripts/run-db.sh psql -tA \
  -c 'SHOW fsync' -c 'SHOW full_page_writes' -c 'SHOW synchronous_commit'" | tr '\n' ' ')"
[[ "$settings" == "on on on " ]] ||
  die "the run cluster's fsync, full_page_writes, synchronous_commit are '$settings', not on"
[[ "$(stat -c '%a %U' "$ROOT$RUN_DATA_IN_ROOT/db-password")" == "600 root" ]] ||
  die "the password file is not root's with mode 600: $(stat -c '%a %U' "$ROOT$RUN_DATA_IN_ROOT/db-password")"
if in_root "$PG_BIN/psql" -X -w -h 127.0.0.1 -p "$PG_PORT" -U "$PG_OS_USER" -d postgres -c 'SELECT 1' >/dev/null 2>&1; then
  die "the run cluster's administrator logs in over TCP without a password"
fi
POSTMASTER="$(head -n 1 "$PG_DATA_IN_ROOT/postmaster.pid")"
[[ "$(stat -c %u "/proc/$POSTMASTER")" != 0 ]] || die "the run cluster's server runs as root"

# ---- A burst of acknowledged writes, then SIGKILL to the postmaster at once. Each write has
# a user of its own, so that none is folded into another as a near-duplicate.
declare -a BURST_IDS=()
for ((i = 1; i <= BURST; i++)); do
  http POST /api/v1/memories "{\"user_id\":\"fresh-burst-$i\",\"content\":\"写入 $i: acknowledged before the crash\",\"importance\":5}"
  [[ "$REPLY_CODE" == 201 ]] || die "write $i of the burst answered $REPLY_CODE: $REPLY_BODY"
  BURST_IDS+=("$(memory_id)")
done
kill -KILL "$POSTMASTER"
log "$BURST acknowledged writes, then SIGKILL to the postmaster (pid $POSTMASTER)"
# Its children notice the postmaster's death and end; only then can a new one start.
for ((i = 0; i < 600; i++)); do
  left=0
  for pid in $(root_pids); do
    [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == postgres ]] && left=1
  done
  ((left)) || break
  sleep 0.1
done
((left == 0)) || die "processes of the killed cluster still run after 60 s"
stop_service

log "run command again after the crash"
t0=$SECONDS
start_service "$RUN_LOG"
wait_healthy 900 "$RUN_LOG"
timed_from restart "$t0"
lost=()
for id in "$FIRST_ID" "${BURST_IDS[@]}"; do
  http GET "/api/v1/memories/$id"
  [[ "$REPLY_CODE" == 200 && "$REPLY_BODY" == *"\"id\":\"$id\""* ]] || lost+=("$id ($REPLY_CODE)")
done
((${#lost[@]} == 0)) || die "${#lost[@]} acknowledged writes lost after the crash: ${lost[*]}"
log "all $((BURST + 1)) acknowledged writes there after the restart ($(mmss "${TIME[restart]}"))"

# ---- Stop the service, then the database with the README's command.
stop_service
in_root bash -c "cd $CHECKOUT_IN_ROOT && scripts/run-db.sh stop" >>"$RUN_LOG" 2>&1
status=0
in_root bash -c "cd $CHECKOUT_IN_ROOT && scripts/run-db.sh status" >/dev/null 2>&1 || status=$?
((status == 3)) || die "the run cluster is not stopped after scripts/run-db.sh stop (status $status)"

packages_snapshot run
RUN_MIB="$(root_mib)"
RUN_BUILD_MIB="$(du -sxm "$ROOT$CHECKOUT_IN_ROOT/build" | cut -f1)"
RUN_ARCHIVES_MIB="$(du -sxm "$ROOT/var/cache/apt/archives" | cut -f1)"
read -r RUN_PKGS RUN_KIB <<<"$(packages_added base run)"
# The run command brings no clang, LLVM development files, wrk or fuzzing runtime
# (PostgreSQL's own JIT library, libllvm, is part of the server).
forbidden="$(LC_ALL=C join -v 2 "$RESULTS/packages-base.txt" "$RESULTS/packages-run.txt" | cut -d' ' -f1 |
  grep -E 'clang|^llvm|^wrk(:|$)|fuzz' || true)"
[[ -z "$forbidden" ]] || die "the run command installed test tools: $(tr '\n' ' ' <<<"$forbidden")"

# ---- The test command (optional).
TEST_STATUS="not run (--with-tests)"
if [[ -n "$WITH_TESTS" ]]; then
  TEST_LOG="$RESULTS/test.log"
  log "test command in the root (log: $TEST_LOG)"
  t0=$SECONDS
  status=0
  in_root QUILLERY_SKIP_FRESH=1 QUILLERY_PG_PORT=$((PG_PORT + 1)) \
    QUILLERY_FAULT_PG_PORT=$((PG_PORT + 2)) QUILLERY_FAULT_HTTP_PORT=$((HTTP_PORT + 1)) \
    bash -c "cd $CHECKOUT_IN_ROOT && scripts/test.sh" >"$TEST_LOG" 2>&1 || status=$?
  timed_from test "$t0"
  packages_snapshot test
  TEST_MIB="$(root_mib)"
  read -r TEST_PKGS TEST_KIB <<<"$(packages_added run test)"
  TEST_STATUS="exit status $status, $(mmss "${TIME[test]}")"
  if ((status != 0)); then
    tail -n 40 "$TEST_LOG" >&2
  fi
fi

# ---- Report.
{
  printf '# Fresh-machine check\n\n'
  printf 'Commit %s, %s, root from %s.\n\n' "${HEAD_COMMIT:0:12}" "$(date -u '+%Y-%m-%d %H:%M UTC')" "$ROOT_SOURCE"
  printf '| step | wall time |\n|---|---|\n'
  printf '| pristine root | %s |\n' "$(mmss "${TIME[root]}")"
  printf '| run command, first start (installs, build, start) to health "ok" | %s |\n' "$(mmss "${TIME[run]}")"
  printf '| run command again after SIGKILL to the postmaster, to health "ok" | %s |\n' "$(mmss "${TIME[restart]}")"
  [[ -z "$WITH_TESTS" ]] || printf '| test command | %s |\n' "$(mmss "${TIME[test]}")"
  printf '\n| | packages | installed size (dpkg) | root (du) |\n|---|---|---|---|\n'
  printf '| minimal root | %s | %s MiB | %s MiB |\n' "$(wc -l <"$RESULTS/packages-base.txt")" \
    "$(awk '{ k += $2 } END { printf "%d", k / 1024 }' "$RESULTS/packages-base.txt")" "$BASE_MIB"
  printf '| added by the run command | +%s | +%s MiB | +%s MiB (build folder %s MiB, downloaded archives %s MiB) |\n' \
    "$RUN_PKGS" $((RUN_KIB / 1024)) $((RUN_MIB - BASE_MIB)) "$RUN_BUILD_MIB" "$RUN_ARCHIVES_MIB"
  [[ -z "$WITH_TESTS" ]] || printf '| added by the test command | +%s | +%s MiB | +%s MiB |\n' \
    "$TEST_PKGS" $((TEST_KIB / 1024)) $((TEST_MIB - RUN_MIB))
  printf '\n- one memory created and read back over HTTP\n'
  printf -- '- %s acknowledged writes, SIGKILL to the postmaster right after: none lost\n' "$BURST"
  printf -- '- no clang, LLVM development files, wrk or fuzzing runtime from the run command\n'
  printf -- '- test command: %s\n' "$TEST_STATUS"
  printf -- '- packages: packages-{base,run%s}.txt beside this report\n' "${WITH_TESTS:+,test}"
} >"$RESULTS/latest.md"
cat "$RESULTS/latest.md" >&2
if [[ -n "$WITH_TESTS" && "$TEST_STATUS" != "exit status 0,"* ]]; then
  die "the test command failed in the root (log: $TEST_LOG)"
fi
log "passed (report: $RESULTS/latest.md)"
