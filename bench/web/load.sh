#!/usr/bin/env bash
# Load on the running service with wrk: requests per second and latency
# percentiles of /health and /api/generate-with-proof at 8 and 256
# connections, then the service's memory with 10 000 idle connections open.
#
#   bench/web/load.sh [-d seconds per run, default 10] <qor99 program>...
#
# With several programs (say, this build and an older one), each is measured
# in turn in the same run, so their figures can be compared.
#
# Needs wrk and python3. Runs the service in a temporary directory on a free
# loopback port; raises the open-file limit of itself (and so of the service)
# as far as the hard limit allows.
set -euo pipefail
seconds=10
if [[ "${1:-}" == "-d" ]]; then
  seconds="$2"
  shift 2
fi
ulimit -n "$(ulimit -Hn)"
pid=""
work=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; fi
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
}
trap cleanup EXIT

measure() {
program="$(realpath "$1")"
echo "== $program"
work="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
(cd "$work" && exec "$program" --web internal --listen "127.0.0.1:$port" >out.log 2>err.log) &
pid=$!
for _ in $(seq 600); do
  token="$(grep -o 'Access token: [0-9a-f]*' "$work/err.log" 2>/dev/null | awk '{print $3}' || true)"
  if [[ -n "$token" ]] && curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1; then break; fi
  sleep 0.1
done
[[ -n "$token" ]] || { echo "the service did not start" >&2; return 1; }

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
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$port/health" | summary
  echo -n "/api/generate-with-proof  c=$connections: "
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/proof.lua" \
    "http://127.0.0.1:$port/api/generate-with-proof" | summary
done

rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
echo "service memory before idle connections: $(rss) kB"
python3 - "$port" "$pid" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
held = []
for i in range(10000):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (2 + i // 200), 0))  # below the cap per client address
    s.connect(("127.0.0.1", port))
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
