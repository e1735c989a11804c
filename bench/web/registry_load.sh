#!/usr/bin/env bash
# Load on the token-database endpoints of the running service with wrk: requests
# per second and latency percentiles of /api/server/bootstrap,
# /api/server/heartbeat and /api/server/token with 1 000 enrolled servers
# (realistic key sizes, about 12 MB of tokens.json), each request naming a
# random server. Every bootstrap rewrites the whole file; heartbeats are
# written at most once a second. The time of one save at that size is
# measured by bench/registry (BM_SaveTokens).
#
# With -p the same servers are imported (--import-tokens) into a throw-away
# PostgreSQL database (bench/web/postgres.sh) and the service runs on it
# (--database): each bootstrap and heartbeat is then one transaction on its
# server's row, and no file is written; -a with it runs PostgreSQL with
# synchronous_commit=off (bench/web/shared_database.sh says why).
#
#   bench/web/registry_load.sh [-d seconds per run, default 10] [-c connections, default 8] [-p [-a]] <qor99 program>
#
# Needs wrk, curl and python3 (and PostgreSQL for -p). Runs the service in a
# temporary directory on a free loopback port.
set -euo pipefail
seconds=10
connections=8
database=0
settings=()
while [[ "${1:-}" == -* ]]; do
  case "$1" in
    -d) seconds="$2"; shift ;;
    -c) connections="$2"; shift ;;
    -p) database=1 ;;
    -a) settings=(synchronous_commit=off) ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
program="$(realpath "$1")"
servers=1000
pid=""
work="$(mktemp -d)"
source "$(dirname "$0")/postgres.sh"
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; fi
  postgres_stop
  rm -rf "$work"
}
trap cleanup EXIT

# The database a thousand registrations leave behind.
mkdir -p -m 0700 "$work/data/qor99"
python3 - "$work/data/qor99/tokens.json" "$servers" <<'PY'
import base64, json, os, sys
path, count = sys.argv[1], int(sys.argv[2])
def b64(n, byte):
    return base64.b64encode(bytes([byte]) * n).decode()
now = "2026-03-01T09:15:02.5Z"
servers, tokens = {}, {}
for i in range(count):
    sid = "%032x" % i
    token = "%064x" % (i + 1)
    servers[sid] = {
        "server_id": sid, "fingerprint": "fp-%d" % i, "device_name": "server-%d" % i,
        "dilithium_public": b64(2592, 1), "dilithium_private": b64(4864, 2),
        "ed25519_public": b64(32, 3), "ed25519_private": b64(64, 4), "pepper": b64(32, 5),
        "master_mnemonic": "a" * 64, "registered_at": now, "last_seen": now,
        "expires_at": now, "bootstrap_token": token,
        "token_expires_at": "2099-01-01T00:00:00Z",
    }
    tokens[sid] = {"Token": token, "ExpiresAt": "2099-01-01T00:00:00Z"}
with open(path, "w") as out:
    json.dump({"servers": servers, "bootstrap_tokens": tokens}, out, indent=2, sort_keys=True)
os.chmod(path, 0o600)
PY
echo "tokens.json: $(du -k "$work/data/qor99/tokens.json" | cut -f1) kB, $servers servers"

shared=()
if ((database)); then
  postgres_start "${settings[@]}"
  (umask 077; python3 -c 'import os; print(os.urandom(32).hex())' >"$work/data-key")
  shared=(--database "$POSTGRES_URI" --data-key-file "$work/data-key")
  "$program" "${shared[@]}" --migrate >/dev/null 2>&1
  "$program" "${shared[@]}" --import-tokens "$work/data/qor99/tokens.json" 2>&1 |
    grep -o 'Imported [0-9]* servers and [0-9]* tokens' || { echo "not imported" >&2; exit 1; }
  mv "$work/data/qor99/tokens.json" "$work/tokens.json.imported"
fi

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
(cd "$work" && exec "$program" --web internal --listen "127.0.0.1:$port" "${shared[@]}" >out.log 2>err.log) &
pid=$!
for _ in $(seq 600); do
  if curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1; then break; fi
  sleep 0.1
done
if ((!database)); then
  grep -o 'Loaded [0-9]* servers and [0-9]* tokens' "$work/err.log" || { echo "not loaded" >&2; exit 1; }
fi

# Each request names a random one of the servers.
cat >"$work/bootstrap.lua" <<LUA
math.randomseed(os.time())
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  local i = math.random(0, $servers - 1)
  local body = string.format('{"server_id":"%032x","bootstrap_token":"%064x"}', i, i + 1)
  return wrk.format(nil, nil, nil, body)
end
LUA
cat >"$work/heartbeat.lua" <<LUA
math.randomseed(os.time())
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  return wrk.format(nil, nil, nil, string.format('{"server_id":"%032x"}', math.random(0, $servers - 1)))
end
LUA
cat >"$work/token.lua" <<LUA
math.randomseed(os.time())
request = function()
  return wrk.format("GET", string.format("/api/server/token?server_id=%032x", math.random(0, $servers - 1)))
end
LUA
summary() {
  awk '/Requests\/sec/ {rps=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2} /Non-2xx/ {bad=$NF}
       END {printf "%s req/s  p50 %s  p99 %s  non-2xx %s\n", rps, p50, p99, bad == "" ? 0 : bad}'
}
threads=$((connections < 2 ? connections : 2))
for endpoint in heartbeat token bootstrap; do
  printf "%-22s c=%s: " "/api/server/$endpoint" "$connections"
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/$endpoint.lua" \
    "http://127.0.0.1:$port/api/server/$endpoint" | summary
done
echo "service memory: $(awk '/^VmRSS/ {print $2}' "/proc/$pid/status") kB"
