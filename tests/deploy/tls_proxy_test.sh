#!/usr/bin/env bash
# The TLS-terminating proxy of the deployment example (deploy/haproxy.cfg), run as it is in front
# of the built service with keys on: curl trusts only the throwaway certificate made here, reaches
# the service through the proxy with and without a key, and gets the service's answers byte for
# byte, header names included. Plain HTTP on the TLS port and an unverified certificate fail.
#
#   tests/deploy/tls_proxy_test.sh QUILLERY_BINARY
#
# Exit 77 (skipped) when haproxy, openssl or curl is missing.
set -euo pipefail

BINARY="${1:?usage: $0 QUILLERY_BINARY}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
for tool in haproxy openssl curl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

WORK="$(mktemp -d /tmp/quillery-tls-XXXXXX)"
SERVICE_PID=""
PROXY_PID=""
cleanup() {
  local rc=$?
  set +e
  [[ -n "$PROXY_PID" ]] && kill "$PROXY_PID" 2>/dev/null && wait "$PROXY_PID" 2>/dev/null
  [[ -n "$SERVICE_PID" ]] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in service.log proxy.log; do
    [[ -f "$WORK/$f" ]] && { echo "--- $f" >&2; cat "$WORK/$f" >&2; }
  done
  exit 1
}

# A port nothing listens on now, on 127.0.0.1, below the kernel's range for the local ports of
# outgoing connections: one of those, held by a test running alongside, accepts no connection here
# yet cannot be bound.
free_port() {
  local p low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  ((low > 21000)) || low=32768
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % (low - 20000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  fail "no free port"
}
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "nothing listens on port $1"
}

# A throwaway certificate for localhost, and the PEM that HAProxy reads (certificate, then key).
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>"$WORK/openssl.log" || fail "openssl: $(cat "$WORK/openssl.log")"
cat "$WORK/cert.pem" "$WORK/key.pem" >"$WORK/proxy.pem"

# A key for every user, made as operators make them.
"$BINARY" new-key proxied '*' >"$WORK/new-key.txt" 2>/dev/null
KEY="$(sed -n 1p "$WORK/new-key.txt")"
sed -n 2p "$WORK/new-key.txt" >"$WORK/keys"

# The service on loopback only; no database is needed to see the access check through the proxy.
SERVICE_PORT="$(free_port)"
DB_PORT="$(free_port)"
PORT="$SERVICE_PORT" LISTEN_ADDR=127.0.0.1 API_KEYS_FILE="$WORK/keys" \
  DB_URL="postgres://nobody:x@127.0.0.1:$DB_PORT/none?sslmode=disable" \
  "$BINARY" 2>"$WORK/service.log" &
SERVICE_PID=$!
wait_port "$SERVICE_PORT"

TLS_PORT="$(free_port)"
QUILLERY_TLS_BIND="127.0.0.1:$TLS_PORT" QUILLERY_TLS_PEM="$WORK/proxy.pem" \
  QUILLERY_UPSTREAM="127.0.0.1:$SERVICE_PORT" haproxy -c -f "$ROOT/deploy/haproxy.cfg" \
  >"$WORK/check.log" 2>&1 || fail "haproxy -c: $(cat "$WORK/check.log")"
QUILLERY_TLS_BIND="127.0.0.1:$TLS_PORT" QUILLERY_TLS_PEM="$WORK/proxy.pem" \
  QUILLERY_UPSTREAM="127.0.0.1:$SERVICE_PORT" haproxy -db -f "$ROOT/deploy/haproxy.cfg" \
  >"$WORK/proxy.log" 2>&1 &
PROXY_PID=$!
wait_port "$TLS_PORT"

# One request through the proxy: the status line, the headers but Date and the body, exactly.
# request NAME METHOD PATH [curl options...]
request() {
  local name="$1" method="$2" path="$3"
  shift 3
  curl -sS --cacert "$WORK/cert.pem" -X "$method" -D "$WORK/$name.head" -o "$WORK/$name.body" \
    "$@" "https://localhost:$TLS_PORT$path" || fail "curl $name"
  tr -d '\r' <"$WORK/$name.head" | grep -v '^Date: ' | sed '/^$/d' >"$WORK/$name.got"
}
expect() {  # NAME EXPECTED-HEAD EXPECTED-BODY
  diff -u <(printf '%s\n' "$2") "$WORK/$1.got" || fail "$1: head differs"
  diff -u <(printf '%s' "$3") "$WORK/$1.body" || fail "$1: body differs"
}

request health GET /api/v1/health
expect health "HTTP/1.1 200 OK
Content-Type: application/json
Content-Length: 42" '{"status":"degraded","service":"quillery"}'

request nokey GET /api/v1/thinking/stats
expect nokey "HTTP/1.1 401 Unauthorized
Content-Type: application/json
WWW-Authenticate: Bearer
Content-Length: 30" '{"error":"缺少 API 密钥"}
'

request withkey GET /api/v1/thinking/stats -H "Authorization: Bearer $KEY"
expect withkey "HTTP/1.1 500 Internal Server Error
Content-Type: application/json
Content-Length: 87" '{"error":"记忆系统未就绪: 数据库连接不可用，正在后台重试连接"}
'

# TLS only, and only with a certificate the client trusts.
if curl -s -o /dev/null "http://127.0.0.1:$TLS_PORT/api/v1/health" -w '%{http_code}' 2>/dev/null |
  grep -q '^200$'; then
  fail "plain HTTP answered on the TLS port"
fi
if curl -s -o /dev/null "https://localhost:$TLS_PORT/api/v1/health" 2>/dev/null; then
  fail "an unverified certificate was accepted"
fi
# The key never reaches the service's log.
grep -q -- "$KEY" "$WORK/service.log" && fail "the key is in the service's log"
echo "ok: TLS through haproxy on port $TLS_PORT to the service on $SERVICE_PORT"
