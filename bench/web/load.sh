#!/usr/bin/env bash
# Load on the running service with wrk: requests per second and latency
# percentiles of /health and /api/generate-with-proof at 8 and 256
# connections, new connections per second (a fresh connection, and over HTTPS
# a full handshake, for every request), then the service's memory with 10 000
# idle connections open.
#
#   bench/web/load.sh [-d seconds per run, default 10] [--https] <qor99 program>...
#
# With --https the service runs with a throwaway self-signed certificate
# (made with the openssl command) and everything is measured over TLS; the
# idle connections then finish their handshakes and one request first.
#
# With several programs (say, this build and an older one), each is measured
# in turn in the same run, so their figures can be compared.
#
# Needs wrk and python3. Runs the service in a temporary directory on a free
# loopback port; raises the open-file limit of itself (and so of the service)
# as far as the hard limit allows.
set -euo pipefail
seconds=10
scheme=http
while [[ "${1:-}" == -* ]]; do
  case "$1" in
    -d)
      seconds="$2"
      shift 2
      ;;
    --https)
      scheme=https
      shift
      ;;
    *)
      echo "unknown option $1" >&2
      exit 2
      ;;
  esac
done
ulimit -n "$(ulimit -Hn)"
# shellcheck source=bench/web/service.sh
source "$(dirname "$0")/service.sh"

measure() {
program="$(realpath "$1")"
echo "== $program"
start_service "$program" || return 1

cat >"$work/proof.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Access-Token"] = "$token"
wrk.body = '{"proof":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","mode":0,"wordCount":24}'
LUA
# The audit log grows with every derivation; keep it out of the figures' way.
summary() { awk '/Requests\/sec/ {rps=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2} END {printf "%s req/s  p50 %s  p99 %s\n", rps, p50, p99}'; }
for connections in 8 256; do
  threads=$((connections < 2 ? connections : 2))
  echo -n "/health                   c=$connections: "
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$base/health" | summary
  echo -n "/api/generate-with-proof  c=$connections: "
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/proof.lua" \
    "$base/api/generate-with-proof" | summary
done
# Every request on a connection of its own: connections (handshakes) per second.
echo -n "/health new connections   c=8: "
wrk -t2 -c8 -d"${seconds}s" --latency -H "Connection: close" "$base/health" | summary

rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
echo "service memory before idle connections: $(rss) kB"
python3 - "$port" "$pid" "$scheme" <<'PY'
import socket, ssl, sys, time
port, pid, scheme = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
held = []
for i in range(10000):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (2 + i // 200), 0))  # below the cap per client address
    s.connect(("127.0.0.1", port))
    if scheme == "https":
        # One request each, so that the connection waits under the idle
        # time-out (120 s) rather than the first request's deadline.
        s = context.wrap_socket(s)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: b\r\n\r\n")
        s.recv(4096)
    held.append(s)
def rss():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
def fds():
    import os
    return len(os.listdir("/proc/%s/fd" % pid))
for _ in range(600):
    if fds() >= 10000: break
    time.sleep(0.1)
print("service memory with %d idle connections open (%d descriptors): %d kB" % (len(held), fds(), rss()))
PY
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
rm -rf "$work"
pid=""
work=""
}

for program in "$@"; do measure "$program"; done
