#!/usr/bin/env bash
# The Debian packages that the Python tests run against, installed where missing (as root, or
# through sudo): real components, never mocks. Safe to run again; each package is checked by name.
#   postgresql, postgresql-client  the throw-away server of the PostgreSQL export tests (initdb,
#                                  pg_ctl, psql; tests/python/pg_server.py starts it)
#   sqlite3                        the SQLite shell that runs the SQLite script
#   util-linux                     setpriv, to run that server as an unprivileged user under root
#   graphviz                       dot, which draws the schema diagrams as SVG and PNG
#   chromium                       the headless browser that loads the pages of tamarack browse
#   openjdk-17-jre-headless        Java for the local Spark of the Spark data source tests
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/debian_packages.sh"
TEST_PACKAGES=(
    postgresql postgresql-client
    sqlite3
    util-linux
    graphviz
    chromium
    openjdk-17-jre-headless
)
ensure_debian_packages "${TEST_PACKAGES[@]}"
