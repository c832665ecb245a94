#!/usr/bin/env bash
# The real components that the export tests run against, from Debian's packages where missing:
# a PostgreSQL server and its client (postgresql: initdb, pg_ctl, psql) and the SQLite command-line
# shell (sqlite3). The tests start their own throw-away server (tests/python/pg_server.py) as an
# unprivileged user; nothing here starts a service. Safe to run again.
set -euo pipefail

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || missing+=(postgresql)
command -v psql >/dev/null 2>&1 || missing+=(postgresql-client)
command -v sqlite3 >/dev/null 2>&1 || missing+=(sqlite3)
command -v setpriv >/dev/null 2>&1 || missing+=(util-linux)

if [ "${#missing[@]}" -gt 0 ]; then
    echo "postgres.sh: installing ${missing[*]}" >&2
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
