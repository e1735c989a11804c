#!/usr/bin/env bash
# The service's memory with many idle connections: its resident size before,
# with N idle keep-alive connections open (each has finished one request, and
# over HTTPS its handshake), right after they closed, and a while later; with
# -r, the same again for several rounds (what stays behind should not grow).
#
#   bench/web/idle_memory.sh [-n connections, default 10000] [-w seconds to
#       wait after closing, default 60] [-r rounds, default 1] [--https]
#       <qor99 program>...
#
# With --https the service runs with a throwaway self-signed certificate
# (P-256, made with the openssl command) and the clients speak TLS 1.3. The
# connections come from 127.0.0.2 upwards, 200 from each address (below the
# service's cap per client address). With several programs (say, this build
# and an older one), each is measured in turn.
#
# Needs python3 and openssl. Runs the service in a temporary directory on a
# free loopback port; raises the open-file limit as far as the hard limit
# allows (the service needs one descriptor per connection, and so does this
# script).
set -euo pipefail
count=10000
wait_after=60
rounds=1
scheme=http
while [[ "${1:-}" == -* ]]; do
  case "$1" in
    -n)
      count="$2"
      shift 2
      ;;
    -w)
      wait_after="$2"
      shift 2
      ;;
    -r)
      rounds="$2"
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
  echo "== $program ($scheme, $count idle connections)"
  start_service "$program" || return 1
  python3 - "$port" "$pid" "$scheme" "$count" "$wait_after" "$rounds" <<'PY'
import os, socket, ssl, sys, time
port, pid, scheme, count, wait_after, rounds = (int(sys.argv[1]), sys.argv[2], sys.argv[3],
                                                int(sys.argv[4]), int(sys.argv[5]),
                                                int(sys.argv[6]))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE

def rss():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS"):
            return int(line.split()[1])

def descriptors():
    return len(os.listdir("/proc/%s/fd" % pid))

def connect(source):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    if scheme == "https":
        s = context.wrap_socket(s)
    return s

def health(s):
    s.sendall(b"GET /health HTTP/1.1\r\nHost: b\r\n\r\n")
    reply = b""
    while b"\r\n\r\n" not in reply or not reply.endswith(b"}\n"):
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("closed by the service")
        reply += chunk
    return reply

for _ in range(600):
    try:
        s = connect("127.0.0.1")
        health(s)
        s.close()
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("the service did not start")
# A few requests first, so that the figure before counts what any running
# service holds (the I/O threads' first allocations, the TLS context's).
for _ in range(20):
    s = connect("127.0.0.1")
    health(s)
    s.close()
time.sleep(1)
base_descriptors = descriptors()
before = rss()
print("resident before:            %7d kB" % before)
for round in range(rounds):
    held = []
    start = time.monotonic()
    for i in range(count):
        s = connect("127.0.0.%d" % (2 + i // 200))
        health(s)  # then idle, under the keep-alive time-out
        held.append(s)
    opened = time.monotonic() - start
    for _ in range(600):
        if descriptors() >= base_descriptors + count:
            break
        time.sleep(0.1)
    peak = rss()
    for s in held:
        s.close()
    held.clear()
    for _ in range(600):
        if descriptors() <= base_descriptors:
            break
        time.sleep(0.1)
    time.sleep(1)
    closed = rss()
    time.sleep(wait_after)
    later = rss()
    if rounds > 1:
        print("round %d:" % (round + 1))
    print("opened in %.1f s" % opened)
    print("resident with %5d open:    %7d kB  (%.1f kB per connection)"
          % (count, peak, (peak - before) / count))
    print("resident 1 s after closing: %7d kB" % closed)
    print("resident %3d s after:        %7d kB  (%+.0f %% of before)"
          % (wait_after, later, 100.0 * (later - before) / before))
PY
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
  pid=""
  work=""
}

for program in "$@"; do measure "$program"; done
