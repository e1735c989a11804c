#!/usr/bin/env bash
# One client against the others, at full size: replays each attack that once
# stalled or locked the service for everyone, against a fresh service each,
# and prints what other clients got meanwhile.
#
#   bench/web/abuse.sh [-d seconds, default 30] [-w seconds after, default 60]
#       [-a "attack ..."] <qor99 program> <qor99_reference_words>
#
# The attacks (abuse.py holds them):
#   json     2 addresses send bodies of a mebibyte of short members to
#            /api/server/setup and /api/auth/cancel without pause
#   workers  40 addresses x 3 connections send wrong approvals and
#            master-secret guesses for their own sign-ins
#   caps     11 addresses x (1 001 setups + 1 001 sign-ins), all held
#   proxy    behind --trust-proxy 127.0.0.1, one forwarded client opens
#            1 000 setups and 1 000 sign-ins and holds 256 polls
#   idle     40 addresses x 256 idle keep-alive connections (10 240, beyond
#            the cap of 10 000)
#   polls    40 addresses keep 1 000 polls abandoned (25 each, sent and
#            closed every second)
#   tls      40 addresses x 250 idle HTTPS connections (10 000)
# For each: other clients' requests of the same kind (100, spread over the
# attack's -d seconds, each from an address of its own) and how many
# succeeded, /health on a new connection every 50 ms (failures, p50, p99),
# and the service's resident size before, at its peak and -w seconds after
# the attack ended (its connections closed). A summary follows, against
# the bar: other clients 99 of 100, no /health failure, resident size back
# within 20 % of before.
#
# `qor99_reference_words` (built with the tests, tests/frontend) gives the
# username and base proof of the other clients' sign-ins. Needs python3 and
# openssl. Raises the open-file limit as far as the hard limit allows (at
# least 10 500 for the idle and tls attacks). Takes about 3 minutes per
# attack with the defaults.
set -euo pipefail
seconds=30
wait_after=60
attacks="json workers caps proxy idle polls tls"
while [[ "${1:-}" == -* ]]; do
  case "$1" in
    -d)
      seconds="$2"
      shift 2
      ;;
    -w)
      wait_after="$2"
      shift 2
      ;;
    -a)
      attacks="$2"
      shift 2
      ;;
    *)
      echo "unknown option $1" >&2
      exit 2
      ;;
  esac
done
if [[ $# -ne 2 ]]; then
  echo "usage: $0 [-d seconds] [-w seconds] [-a \"attack ...\"] <qor99> <qor99_reference_words>" >&2
  exit 2
fi
program="$(realpath "$1")"
reference="$(realpath "$2")"
here="$(dirname "$(realpath "$0")")"
ulimit -n "$(ulimit -Hn)"
# shellcheck source=bench/web/service.sh
source "$here/service.sh"

secret="bench secret words"
username="$(printf '%s\n\n' "$secret" | "$reference" identity 1 |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["user_identity"])')"
base_proof="$(printf '%s\n\n' "$secret" | "$reference" proof base)"

echo "== $program, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
results=()
for attack in $attacks; do
  scheme=http
  service_args=()
  case "$attack" in
    proxy) service_args=(--trust-proxy 127.0.0.1) ;;
    tls) scheme=https ;;
  esac
  echo
  echo "== $attack"
  start_service "$program"
  output="$(python3 "$here/abuse.py" "$attack" "$port" "$pid" "$scheme" "$seconds" "$wait_after" \
    "$username" "$base_proof")"
  grep -v '^RESULT ' <<<"$output"
  results+=("$(grep '^RESULT ' <<<"$output")")
  stop_service
done

echo
echo "== summary (bar: other clients >= 99 %, no /health failure, resident within 20 % after)"
printf '%s\n' "${results[@]}" | awk '
  BEGIN {
    printf "%-8s %9s %7s %8s %8s %10s %8s %9s %7s  %s\n", "attack", "other", "health", "p50/ms",
      "p99/ms", "before/MB", "peak/MB", "after/MB", "after", "met"
  }
  {
    met = ($3 * 100 >= $4 * 99 && $5 == 0 && $10 * 100 <= $8 * 120) ? "yes" : "no"
    printf "%-8s %5d/%-3d %7d %8.1f %8.1f %10.1f %8.1f %9.1f %+6.0f%%  %s\n", $2, $3, $4, $5, $6,
      $7, $8 / 1024, $9 / 1024, $10 / 1024, 100 * ($10 - $8) / $8, met
  }'
