#!/usr/bin/env bash
# What the shared database costs (docs/deploy.md, "Several instances"), with a
# throw-away PostgreSQL cluster on this machine (bench/web/postgres.sh,
# PostgreSQL's own settings: fsync and synchronous commit on):
#  - sign-in round trips per second: init, approve (with the owner's base
#    proof; the callback answered 204 by a local ZELK stand-in, so that the
#    outcome waits for the poller) and result,
#    from client processes each on loopback addresses of its own (under the
#    per-client init rate), for -d seconds; with one instance without
#    --database (memory and tokens.json), one instance on PostgreSQL, and
#    two on PostgreSQL with every request sent to a randomly chosen one;
#  - the service's memory (resident size) per pending sign-in (5 000 opened)
#    and per waiting registration poll (800 waiting, each over a connection
#    of its own), without and with --database;
#  - bootstrap and heartbeat per second with 1 000 servers, on tokens.json
#    and on PostgreSQL (bench/web/registry_load.sh without and with -p, 4
#    connections).
#
#   bench/web/shared_database.sh [-d seconds per run, default 10]
#       [-c client processes, default 8] [-a] [-o parts, default
#       trips,memory,tokens] <qor99> <qor99_reference_words>
#
# -o runs only the parts named: trips (the sign-in round trips), memory,
# tokens (bootstrap and heartbeat).
# -a runs PostgreSQL with synchronous_commit=off: a commit then no longer
# waits for its disk flush, which leaves out what the disk costs (a few
# milliseconds a commit on a slow virtual disk), not a setting for a
# deployment that must lose nothing acknowledged.
#
# qor99_reference_words is built with the tests
# (build/release/tests/frontend/qor99_reference_words). Needs python3, curl,
# wrk and PostgreSQL. Runs everything in a temporary directory on free
# loopback ports, and removes it at the end.
set -euo pipefail
seconds=10
clients=8
settings=()
parts=trips,memory,tokens
while [[ "${1:-}" == -* ]]; do
  case "$1" in
    -d) seconds="$2"; shift ;;
    -c) clients="$2"; shift ;;
    -o) parts="$2"; shift ;;
    -a) settings=(synchronous_commit=off) ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
program="$(realpath "$1")"
reference="$(realpath "$2")"
here="$(dirname "$(realpath "$0")")"
ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d)"
pids=()
source "$here/postgres.sh"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  postgres_stop
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The ZELK stand-in: answers every callback 204, which the service counts as
# failed, so the outcome waits for /api/auth/result (asyncio, so that it is
# not what limits the round trips).
peer_port="$(free_port)"
python3 - "$peer_port" >/dev/null 2>&1 <<'PY' &
import asyncio, sys
class Peer(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport, self.data = transport, b""
    def data_received(self, data):
        self.data += data
        while b"\r\n\r\n" in self.data:
            head, rest = self.data.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(rest) < length:
                return
            self.data = rest[length:]
            self.transport.write(b"HTTP/1.1 204 No Content\r\n\r\n")
async def main():
    server = await asyncio.get_running_loop().create_server(Peer, "127.0.0.1", int(sys.argv[1]), backlog=1024)
    await server.serve_forever()
asyncio.run(main())
PY
pids+=($!)

postgres_start "${settings[@]}"
(umask 077; python3 -c 'import os; print(os.urandom(32).hex())' >"$work/data-key")

# start <name> [options...]: an instance in $work/<name>; its port in $started.
start() {
  local name="$1"
  shift
  local port
  port="$(free_port)"
  mkdir -p "$work/$name"
  (cd "$work/$name" && exec "$program" --web internal --listen "127.0.0.1:$port" \
    --token-file "$work/access-token" "$@" >out.log 2>err.log) &
  pids+=($!)
  for _ in $(seq 600); do
    if curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  started="$port"
  started_pid="${pids[-1]}"
}
stop_all() {
  for p in "${pids[@]:1}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=("${pids[0]}")
}
database() {
  local uri
  uri="$(postgres_new)"
  "$program" --database "$uri" --migrate >/dev/null 2>&1
  echo "$uri"
}

secret="bench secret words"
username="$(printf '%s\n\n' "$secret" | "$reference" identity 1 | python3 -c 'import json,sys; print(json.load(sys.stdin)["user_identity"])')"
base_proof="$(printf '%s\n\n' "$secret" | "$reference" proof base)"

cat >"$work/trips.py" <<'PY'
"""Sign-in round trips for a while from several processes; prints the rate."""
import http.client, json, multiprocessing, random, sys, time
ports, user, base_proof, peer = [int(p) for p in sys.argv[1].split(",")], sys.argv[2], sys.argv[3], sys.argv[4]
clients, seconds = int(sys.argv[5]), float(sys.argv[6])
TRIPS_PER_ADDRESS = 30  # under the burst of 32 inits per client address

def worker(index, deadline, done):
    count, errors, address, first_error = 0, 0, 0, None
    while time.monotonic() < deadline:
        source = "127.%d.%d.%d" % (10 + index, address // 250, address % 250 + 1)
        address += 1
        connections = {p: http.client.HTTPConnection("127.0.0.1", p, source_address=(source, 0)) for p in ports}
        def call(method, path, body=None):
            c = connections[random.choice(ports)]
            c.request(method, path, json.dumps(body) if body is not None else None,
                      {"Content-Type": "application/json"})
            r = c.getresponse()
            return r.status, json.loads(r.read())
        for _ in range(TRIPS_PER_ADDRESS):
            if time.monotonic() >= deadline:
                break
            status, body = call("POST", "/api/auth/init", {"username": user, "server_addr": "127.0.0.1:%s" % peer})
            if status != 200:
                errors += 1
                first_error = first_error or "init: %d %s" % (status, body)
                continue
            code = body["code"]
            status, reply = call("POST", "/api/auth/approve", {"code": code, "proof": "ab" * 32,
                                 "username": user, "fingerprint": "0" * 16, "base_proof": base_proof})
            status_result, result = call("GET", "/api/auth/result?code=" + code)
            if status == 200 and status_result == 200 and result.get("status") == "approved":
                count += 1
            else:
                errors += 1
                first_error = first_error or "approve: %d %s, result: %d %s" % (
                    status, reply, status_result, result)
        for c in connections.values():
            c.close()
    done.put((count, errors, first_error))

if __name__ == "__main__":
    done = multiprocessing.Queue()
    start = time.monotonic()
    deadline = start + seconds
    workers = [multiprocessing.Process(target=worker, args=(i, deadline, done)) for i in range(clients)]
    for w in workers: w.start()
    results = [done.get() for _ in workers]
    for w in workers: w.join()
    elapsed = time.monotonic() - start
    count, errors = sum(r[0] for r in results), sum(r[1] for r in results)
    print("%6.0f round trips/s  (%d in %.1f s, %d failed)" % (count / elapsed, count, elapsed, errors))
    for r in results:
        if r[2]:
            print("  first failure: %s" % r[2])
            break
PY

cat >"$work/memory.py" <<'PY'
"""The service's resident size per pending sign-in and per waiting poll."""
import http.client, json, socket, sys, time
port, pid, user, peer = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def rss():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
def call(source, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, source_address=(source, 0))
    c.request(method, path, json.dumps(body) if body is not None else None, {"Content-Type": "application/json"})
    r = c.getresponse()
    return r.status, json.loads(r.read())

# Warm up: a few of each, so that pools, connections and caches exist.
for i in range(20):
    call("127.0.9.%d" % (i + 1), "POST", "/api/auth/init", {"username": user, "server_addr": "127.0.0.1:" + peer})
    call("127.0.9.%d" % (i + 1), "POST", "/api/server/setup", {})
time.sleep(1)

count = 5000
before = rss()
opened = 0
for a in range(count // 25):
    for _ in range(25):
        status, _ = call("127.1.%d.%d" % (a // 250, a % 250 + 1), "POST", "/api/auth/init",
                         {"username": user, "server_addr": "127.0.0.1:" + peer})
        opened += status == 200
time.sleep(1)
after = rss()
print("  pending sign-ins: %d opened, %+d kB = %.0f bytes each" % (opened, after - before, (after - before) * 1024.0 / max(opened, 1)))

addresses, per_address = 100, 8
codes = []
for a in range(addresses):
    source = "127.2.0.%d" % (a + 1)
    for _ in range(per_address):
        status, body = call(source, "POST", "/api/server/setup", {})
        if status == 200:
            codes.append((source, body["code"]))
time.sleep(1)
before = rss()
polls = []
for source, code in codes:
    s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
    body = json.dumps({"code": code})
    s.sendall(("POST /api/server/poll HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: %d\r\n\r\n%s" % (len(body), body)).encode())
    polls.append(s)
    # Paced, so that the worker pool's queue (32 jobs) never fills: with the
    # database, each poll's first step is a statement on a worker.
    time.sleep(0.01)
time.sleep(3)
after = rss()
# Still waiting: none has been answered yet.
for s in polls:
    s.setblocking(False)
answered, first = 0, None
for s in polls:
    try:
        reply = s.recv(4096)
        answered += len(reply) > 0
        first = first or reply.decode(errors="replace").split("\r\n")[0] + " " + reply.decode(errors="replace").split("\r\n\r\n")[-1].strip()
    except BlockingIOError:
        pass
print("  waiting polls: %d waiting (%d answered already%s), %+d kB = %.0f bytes each"
      % (len(polls) - answered, answered, ": " + first if first else "", after - before,
         (after - before) * 1024.0 / max(len(polls), 1)))
for s in polls:
    s.close()
PY

echo "== $program${settings:+ (PostgreSQL with ${settings[*]})}"
if [[ ",$parts," == *",trips,"* ]]; then
  echo "-- sign-in round trips (init, approve, result), $clients client processes, ${seconds} s"
  start memory
  printf "%-34s" "one instance, memory:"
  python3 "$work/trips.py" "$started" "$username" "$base_proof" "$peer_port" "$clients" "$seconds"
  stop_all

  uri="$(database)"
  start db1 --database "$uri" --data-key-file "$work/data-key"
  printf "%-34s" "one instance, PostgreSQL:"
  python3 "$work/trips.py" "$started" "$username" "$base_proof" "$peer_port" "$clients" "$seconds"
  stop_all

  uri="$(database)"
  start db2a --database "$uri" --data-key-file "$work/data-key"
  first="$started"
  start db2b --database "$uri" --data-key-file "$work/data-key"
  printf "%-34s" "two instances, PostgreSQL:"
  python3 "$work/trips.py" "$first,$started" "$username" "$base_proof" "$peer_port" "$clients" "$seconds"
  stop_all
fi

if [[ ",$parts," == *",memory,"* ]]; then
  echo "-- memory"
  start memory2
  echo "without --database:"
  python3 "$work/memory.py" "$started" "$started_pid" "$username" "$peer_port"
  stop_all
  uri="$(database)"
  start db3 --database "$uri" --data-key-file "$work/data-key"
  echo "with --database:"
  python3 "$work/memory.py" "$started" "$started_pid" "$username" "$peer_port"
  stop_all
fi

if [[ ",$parts," == *",tokens,"* ]]; then
  # Four connections from one client: what that client may have running and
  # waiting on the workers of a 2-core machine (more are refused at once, 503).
  echo "-- bootstrap and heartbeat, 1 000 servers, tokens.json"
  "$here/registry_load.sh" -c 4 -d "$seconds" "$program" | grep -v '^tokens.json'
  echo "-- bootstrap and heartbeat, 1 000 servers, PostgreSQL"
  "$here/registry_load.sh" -c 4 -p ${settings:+-a} -d "$seconds" "$program" | grep -v '^tokens.json\|^Imported'
fi
