#!/usr/bin/env bash
# Load on the sign-in endpoints of the running service:
#  - wrk against GET /api/auth/status (a live sign-in) and POST /api/auth/init
#    at 8 and 256 connections (init from one address reaches the per-client
#    share of 1 000 live sign-ins within the first second; the rest of its
#    run measures the 503 refusal);
#  - init + status + approve round trips per second (approval with the
#    owner's base proof, the callback answered 200 by a local ZELK stand-in);
#  - the service's memory before and with 10 000 live sign-ins (opened from
#    ten loopback addresses, the total cap).
#
#   bench/web/signin_load.sh [-d seconds per wrk run, default 10] <qor99> <qor99_reference_words>
#
# Needs wrk and python3. Runs the service in a temporary directory on a free
# loopback port.
set -euo pipefail
seconds=10
if [[ "${1:-}" == "-d" ]]; then
  seconds="$2"
  shift 2
fi
program="$(realpath "$1")"
reference="$(realpath "$2")"
ulimit -n "$(ulimit -Hn)"
pid=""
peer=""
work="$(mktemp -d)"
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; fi
  if [[ -n "$peer" ]]; then kill "$peer" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port="$(free_port)"
peer_port="$(free_port)"

# The ZELK stand-in: answers every callback 200.
python3 - "$peer_port" >/dev/null 2>&1 <<'PY' &
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class Peer(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Peer).serve_forever()
PY
peer=$!

(cd "$work" && exec "$program" --web internal --listen "127.0.0.1:$port" >out.log 2>err.log) &
pid=$!
for _ in $(seq 600); do
  if curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1; then break; fi
  sleep 0.1
done

secret="bench secret words"
username="$(printf '%s\n\n' "$secret" | "$reference" identity 1 | python3 -c 'import json,sys; print(json.load(sys.stdin)["user_identity"])')"
base_proof="$(printf '%s\n\n' "$secret" | "$reference" proof base)"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
echo "== $program"
echo "service memory at start: $(rss) kB"

# One live sign-in for the status runs, opened from an address of its own.
code="$(python3 - "$port" "$username" "$peer_port" <<'PY'
import http.client, json, sys
port, user, peer = int(sys.argv[1]), sys.argv[2], sys.argv[3]
c = http.client.HTTPConnection("127.0.0.1", port, source_address=("127.0.0.200", 0))
c.request("POST", "/api/auth/init", json.dumps({"username": user, "server_addr": "127.0.0.1:" + peer}),
          {"Content-Type": "application/json"})
print(json.loads(c.getresponse().read())["code"])
PY
)"

cat >"$work/init.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"username":"$username","server_addr":"127.0.0.1:$peer_port"}'
LUA
summary() {
  awk '/Requests\/sec/ {rps=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2} /Non-2xx/ {non2xx=$NF}
       END {printf "%s req/s  p50 %s  p99 %s  non-2xx %s\n", rps, p50, p99, non2xx ? non2xx : 0}'
}
for connections in 8 256; do
  echo -n "GET /api/auth/status   c=$connections: "
  wrk -t2 -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$port/api/auth/status?code=$code" | summary
done
echo -n "POST /api/auth/init    c=8: "
wrk -t2 -c8 -d"${seconds}s" --latency -s "$work/init.lua" "http://127.0.0.1:$port/api/auth/init" | summary

# Round trips and the memory with the store full, from fresh addresses.
python3 - "$port" "$pid" "$username" "$base_proof" "$peer_port" <<'PY'
import http.client, json, sys, threading, time
port, pid, user, base_proof, peer = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
def rss():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
def connect(address):
    return http.client.HTTPConnection("127.0.0.1", port, source_address=(address, 0))
def call(c, method, path, body=None):
    c.request(method, path, json.dumps(body) if body is not None else None,
              {"Content-Type": "application/json"})
    r = c.getresponse()
    return r.status, json.loads(r.read())
def init(c):
    return call(c, "POST", "/api/auth/init", {"username": user, "server_addr": "127.0.0.1:" + peer})

# Round trips: init, status, approve (identity check and callback), 2 clients.
rounds, done = 100, []
def trips(address):
    c = connect(address)
    for _ in range(rounds):
        status, body = init(c)
        assert status == 200, body
        call(c, "GET", "/api/auth/status?code=" + body["code"])
        status, reply = call(c, "POST", "/api/auth/approve", {"code": body["code"], "proof": "ab" * 32,
                             "username": user, "fingerprint": "0" * 16, "base_proof": base_proof})
        assert status == 200 and reply["message"] == "Authentication successful", reply
        done.append(1)
start = time.monotonic()
threads = [threading.Thread(target=trips, args=("127.0.0.%d" % (210 + i),)) for i in range(2)]
for t in threads: t.start()
for t in threads: t.join()
elapsed = time.monotonic() - start
print("init + status + approve round trips: %d in %.2f s = %.1f per second" % (len(done), elapsed, len(done) / elapsed))

# Fill the store: the sign-ins still held count against the total cap.
before = rss()
opened, refused = 0, 0
start = time.monotonic()
for a in range(20):
    c = connect("127.0.1.%d" % (1 + a))
    for _ in range(1000):
        status, _ = init(c)
        opened += status == 200
        refused += status == 503
elapsed = time.monotonic() - start
print("inits from 20 addresses: %d opened, %d refused (503) in %.2f s = %.0f per second (one client)"
      % (opened, refused, elapsed, (opened + refused) / elapsed))
print("service memory with the store full (10 000 sign-ins held): %d kB (%+d kB)" % (rss(), rss() - before))
PY
