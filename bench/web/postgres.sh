# A throw-away PostgreSQL cluster for the benchmarks that run the service on
# the shared database; sourced, not run.
#
#   postgres_start [setting...]
#                    initdb in a new temporary directory (as the account
#                    nobody when run as root: PostgreSQL refuses root), the
#                    server listening on a Unix socket in that directory only,
#                    with PostgreSQL's own settings (fsync and synchronous
#                    commit on, as deployed) and the given ones (such as
#                    synchronous_commit=off); sets POSTGRES_URI to a new
#                    empty database
#   postgres_new     makes another empty database, prints its URI
#   postgres_stop    stops the server and removes its directory
#
# Needs Debian's postgresql (any version under /usr/lib/postgresql).
postgres_bin=""
postgres_dir=""
postgres_as=()

postgres_start() {
  postgres_dir="$(mktemp -d /tmp/qor99-bench-pg-XXXXXX)"
  postgres_bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  if [[ -z "$postgres_bin" ]]; then
    echo "PostgreSQL is not installed (apt install postgresql)" >&2
    return 1
  fi
  if [[ "$(id -u)" == 0 ]]; then
    chown nobody "$postgres_dir"
    postgres_as=(runuser -u nobody --)
  fi
  "${postgres_as[@]}" "$postgres_bin/initdb" --pgdata="$postgres_dir/pg" --username=qor99 \
    --auth=trust --encoding=UTF8 --locale=C >"$postgres_dir/initdb.log" 2>&1
  local settings="-c listen_addresses='' -k $postgres_dir -c max_connections=100"
  for setting in "$@"; do settings+=" -c $setting"; done
  "${postgres_as[@]}" "$postgres_bin/pg_ctl" -D "$postgres_dir/pg" -l "$postgres_dir/server.log" \
    -o "$settings" -w start >/dev/null
  POSTGRES_URI="$(postgres_new)"
}

# A new empty database: its URI.
postgres_new() {
  # Named by the clock: callers run this in a subshell ($(...)), so no
  # counter survives between calls.
  local name="bench_$(date +%s%N)"
  "$postgres_bin/psql" -X -q -h "$postgres_dir" -U qor99 -d postgres -c "CREATE DATABASE $name" >&2
  echo "postgresql://qor99@/$name?host=$postgres_dir"
}

postgres_stop() {
  [[ -n "$postgres_dir" ]] || return 0
  if [[ -f "$postgres_dir/pg/postmaster.pid" ]]; then
    "${postgres_as[@]}" "$postgres_bin/pg_ctl" -D "$postgres_dir/pg" -m fast -w stop >/dev/null || true
  fi
  rm -rf "$postgres_dir"
  postgres_dir=""
}
