# Starting the built program as a web service for the load scripts beside
# this file (sourced, not run): a temporary directory, a free loopback port,
# with `scheme=https` a throwaway self-signed certificate, and the stop of all
# of it when the script ends.
#
#   start_service <qor99 program>   sets pid, work, port, base and token
#   stop_service                     stops it and removes its directory
#
# The array `service_args`, when set, holds further options of the program
# (say, --trust-proxy 127.0.0.1).

pid=""
work=""
if [[ -z "${service_args+set}" ]]; then service_args=(); fi
cleanup_service() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; fi
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
}
trap cleanup_service EXIT

start_service() {
  local program="$1"
  work="$(mktemp -d)"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  local tls=()
  if [[ ${scheme:-http} == https ]]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
      -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
    chmod 600 "$work/key.pem"
    tls=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
  fi
  base="${scheme:-http}://127.0.0.1:$port"
  (cd "$work" && exec "$program" --web internal --listen "127.0.0.1:$port" "${tls[@]}" \
    "${service_args[@]}" >out.log 2>err.log) &
  pid=$!
  token=""
  for _ in $(seq 600); do
    token="$(grep -o 'Access token: [0-9a-f]*' "$work/err.log" 2>/dev/null | awk '{print $3}' || true)"
    if [[ -n "$token" ]] && curl -sfk "$base/health" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "the service did not start" >&2
  return 1
}

stop_service() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
  pid=""
  work=""
}
