#!/usr/bin/env bash
# Load on the running service with wrk, side by side with nginx answering a
# constant /health on the same machine: requests per second, latency
# percentiles and CPU time per request of /health and of
# /api/generate-with-proof (27 words) at 8, 64 and 256 connections, the same
# at 64 connections with 9 900 idle connections open, and new connections
# per second (a fresh connection, and over HTTPS a full handshake, for every
# request). Also the service's memory with the idle connections open.
#
#   bench/web/load.sh [-d seconds per cell, default 10] [-r rounds, default 3]
#       [--https] [--no-nginx] <qor99 program>...
#
# nginx (Debian's nginx-light, installed through scripts/deps when missing)
# runs from a temporary directory on a free loopback port with one worker per
# core, started and stopped here; it answers /health with the service's own
# body (it has no proof cells). nginx and each program run
# alternately, one round each, `-r` rounds in all; at the end every cell is
# shown with the median of its rounds and the ratio of each program's
# requests per second (and CPU time per request) to nginx's /health figure
# at the same number of connections.
#
# CPU µs/req is the CPU time (user and system) the server's processes used
# during the cell, divided by the requests answered: wrk runs on the same
# cores, so requests per second alone hides what the server spends.
#
# With --https both servers speak TLS with a throwaway self-signed
# certificate (made with the openssl command); the idle connections then
# finish their handshakes and one request first.
#
# With several programs (say, this build and an older one), each is measured
# in turn in every round, so their figures can be compared.
#
# Needs wrk, curl and python3. Raises the open-file limit of itself (and so of
# the servers) as far as the hard limit allows.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds=10
rounds=3
scheme=http
with_nginx=1
while [[ "${1:-}" == -* ]]; do
  case "$1" in
    -d)
      seconds="$2"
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
    --no-nginx)
      with_nginx=0
      shift
      ;;
    *)
      echo "unknown option $1" >&2
      exit 2
      ;;
  esac
done
if (($# == 0)); then
  echo "usage: $0 [-d seconds] [-r rounds] [--https] [--no-nginx] <qor99 program>..." >&2
  exit 2
fi
ulimit -n "$(ulimit -Hn)"
nginx_program=/usr/sbin/nginx
if ((with_nginx)) && [[ ! -x $nginx_program ]]; then
  "$root/scripts/deps" bench
fi
programs=()
for program in "$@"; do programs+=("$(realpath "$program")"); done

# shellcheck source=bench/web/service.sh
source "$here/service.sh"

results="$(mktemp)"
work_lua="$(mktemp --suffix=.lua)"
nginx_dir=""
nginx_pid=""
idle_pid=""
stop_all() {
  if [[ -n "$idle_pid" ]]; then kill "$idle_pid" 2>/dev/null || true; fi
  if [[ -n "$nginx_pid" ]]; then kill "$nginx_pid" 2>/dev/null || true; fi
  if [[ -n "$nginx_dir" ]]; then rm -rf "$nginx_dir"; fi
  cleanup_service
  rm -f "$results" "$work_lua"
}
trap stop_all EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

health_body='{"status":"ok","version":"2.0.0"}'

# nginx on a free loopback port in a temporary directory: sets nginx_pid,
# nginx_dir, base and server_pids.
start_nginx() {
  nginx_dir="$(mktemp -d)"
  port="$(free_port)"
  local listen="127.0.0.1:$port" tls=""
  if [[ $scheme == https ]]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
      -addext subjectAltName=IP:127.0.0.1 -keyout "$nginx_dir/key.pem" -out "$nginx_dir/cert.pem" \
      2>/dev/null
    listen="$listen ssl"
    tls="ssl_certificate $nginx_dir/cert.pem; ssl_certificate_key $nginx_dir/key.pem;
      ssl_protocols TLSv1.2 TLSv1.3;"
  fi
  cat >"$nginx_dir/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 65536;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $nginx_dir/body;
  proxy_temp_path $nginx_dir/proxy;
  fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi;
  scgi_temp_path $nginx_dir/scgi;
  keepalive_requests 1000000;
  server {
    listen $listen;
    $tls
    location = /health {
      default_type application/json;
      return 200 '$health_body\n';
    }
  }
}
CONF
  "$nginx_program" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -g 'daemon off;' 2>"$nginx_dir/start.log" &
  nginx_pid=$!
  base="$scheme://127.0.0.1:$port"
  for _ in $(seq 600); do
    if curl -sfk "$base/health" >/dev/null 2>&1; then
      server_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
      return 0
    fi
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$nginx_dir/start.log" "$nginx_dir/error.log" >&2 || true
  return 1
}

stop_nginx() {
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$nginx_dir"
  nginx_pid=""
  nginx_dir=""
}

stop_program() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
  pid=""
  work=""
}

# CPU time in clock ticks (user and system, all threads) of the given processes.
cpu_ticks() {
  local total=0 p
  for p in "$@"; do
    if [[ -r /proc/$p/stat ]]; then
      total=$((total + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$p/stat")))
    fi
  done
  echo "$total"
}
ticks_per_second="$(getconf CLK_TCK)"

# One cell: wrk against $base$path; prints and records req/s, p50, p99 and
# CPU µs per request of $server_pids.
#   cell <server> <round> <cell name> <connections> <path> [wrk options...]
cell() {
  local server="$1" round="$2" name="$3" connections="$4" path="$5"
  shift 5
  local threads=$((connections < 2 ? connections : 2))
  local before after output
  # shellcheck disable=SC2086
  before="$(cpu_ticks $server_pids)"
  output="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" "$base$path")"
  # shellcheck disable=SC2086
  after="$(cpu_ticks $server_pids)"
  local line
  line="$(awk -v cpu="$((after - before))" -v hz="$ticks_per_second" '
    function us(t) {  # wrk latency ("812.00us", "1.20ms", "2.01s") in microseconds
      if (t ~ /us$/) return t + 0; if (t ~ /ms$/) return t * 1000; if (t ~ /s$/) return t * 1e6
      if (t ~ /m$/) return t * 6e7; return t + 0 }
    / requests in / {requests = $1}
    /Requests\/sec/ {rps = $2}
    /^ +50%/ {p50 = us($2)}
    /^ +99%/ {p99 = us($2)}
    END {
      cpu_us = requests > 0 ? cpu / hz * 1e6 / requests : 0
      printf "%.0f %.0f %.0f %.1f\n", rps, p50, p99, cpu_us
    }' <<<"$output")"
  read -r rps p50 p99 cpu_us <<<"$line"
  printf '  %-28s %7s req/s  p50 %7s us  p99 %7s us  CPU %6s us/req\n' \
    "$name" "$rps" "$p50" "$p99" "$cpu_us"
  echo "$server|$round|$name|$rps|$p50|$p99|$cpu_us" >>"$results"
}

# Holds 9 900 idle connections (from 127.0.0.2 upwards, 200 per address,
# below the per-address cap) until killed, replacing any the server closes;
# prints "ready" on standard output once all are open. With the cell's own
# 64 that is just under the service's cap of 10 000 open connections, at
# which it would close idle connections to admit new ones. A silent
# connection is closed at its first request's deadline (30 s): the two cells
# that run with them end before that with the default -d.
hold_idle() {
  python3 -u - "$port" "$scheme" <<'PY'
import selectors, socket, ssl, sys, time
port, scheme = int(sys.argv[1]), sys.argv[2]
count = 9900
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
selector = selectors.DefaultSelector()
def open_one(i):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (2 + i // 200), 0))
    s.connect(("127.0.0.1", port))
    if scheme == "https":
        # One request each, so that the connection waits under the idle
        # time-out rather than the first request's deadline.
        s = context.wrap_socket(s)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: b\r\n\r\n")
        s.recv(4096)
    selector.register(s, selectors.EVENT_READ, i)
for i in range(count):
    open_one(i)
print("ready", flush=True)
while True:
    # A silent connection is closed by the service at its first request's
    # deadline: open another in its place.
    for key, _ in selector.select(timeout=1):
        selector.unregister(key.fileobj)
        key.fileobj.close()
        try:
            open_one(key.data)
        except OSError:
            pass
PY
}

# Every cell against the server at $base; $server_pids are its processes.
measure() {
  local server="$1" round="$2"
  local proof=(-s "$work_lua")
  for connections in 8 64 256; do
    cell "$server" "$round" "/health c=$connections" "$connections" /health
    if [[ $server != nginx ]]; then
      cell "$server" "$round" "proof c=$connections" "$connections" /api/generate-with-proof "${proof[@]}"
    fi
  done
  cell "$server" "$round" "/health new connections c=8" 8 /health -H "Connection: close"
  local ready
  coproc IDLE { hold_idle; }
  idle_pid=$IDLE_PID
  read -r ready <&"${IDLE[0]}"
  if [[ $ready == ready ]]; then
    if [[ $server != nginx ]]; then
      echo "  service memory with 9900 idle connections open: $(awk '/^VmRSS/ {print $2}' "/proc/$pid/status") kB"
    fi
    cell "$server" "$round" "/health c=64 +9900 idle" 64 /health
    if [[ $server != nginx ]]; then
      cell "$server" "$round" "proof c=64 +9900 idle" 64 /api/generate-with-proof "${proof[@]}"
    fi
  fi
  kill "$idle_pid" 2>/dev/null || true
  wait "$idle_pid" 2>/dev/null || true
  idle_pid=""
}

for round in $(seq "$rounds"); do
  if ((with_nginx)); then
    echo "== round $round: nginx $("$nginx_program" -v 2>&1 | sed 's/.*: //')"
    start_nginx
    measure nginx "$round"
    stop_nginx
  fi
  for program in "${programs[@]}"; do
    echo "== round $round: $program"
    start_service "$program"
    server_pids="$pid"
    cat >"$work_lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Access-Token"] = "$token"
wrk.body = '{"proof":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","mode":0,"wordCount":27}'
LUA
    measure "$program" "$round"
    stop_program
  done
done

echo
echo "== medians of $rounds rounds (ratio: requests per second and CPU per request against nginx's /health at the same connections)"
python3 - "$results" <<'PY'
import statistics, sys
rows = [line.rstrip("\n").split("|") for line in open(sys.argv[1])]
cells, servers = [], []
figures = {}
for server, _, cell, rps, p50, p99, cpu in rows:
    if cell not in cells: cells.append(cell)
    if server not in servers: servers.append(server)
    figures.setdefault((server, cell), []).append((float(rps), float(p50), float(p99), float(cpu)))
def median(server, cell):
    runs = figures.get((server, cell))
    if not runs: return None
    return [statistics.median(column) for column in zip(*runs)]
def reference(cell):
    # nginx's constant /health with as many connections
    name = cell.replace("proof", "/health")
    return median("nginx", name)
for server in servers:
    print(server)
    for cell in cells:
        m = median(server, cell)
        if m is None: continue
        line = "  %-28s %7.0f req/s  p50 %7.0f us  p99 %7.0f us  CPU %6.1f us/req" % (cell, *m)
        ref = reference(cell)
        if server != "nginx" and ref and ref[0] > 0:
            line += "   %.2fx nginx req/s, %.2fx its CPU/req" % (m[0] / ref[0], m[3] / ref[3] if ref[3] else 0)
        print(line)
PY
