#!/usr/bin/env bash
# Prepares a fresh machine for building and testing: the project's virtual environment (made
# from python3.13), GoogleTest from Debian's packages when it is missing, and the Python tools.
# Safe to run again: every step is skipped when its result is already there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv"

find_python313() {
    local candidates=(python3.13)
    if command -v pyenv >/dev/null 2>&1; then
        candidates+=("$(pyenv root)"/versions/3.13*/bin/python3.13)
    fi
    candidates+=("$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13)
    local candidate
    for candidate in "${candidates[@]}"; do
        if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
            command -v "$candidate" 2>/dev/null || echo "$candidate"
            return 0
        fi
    done
    return 1
}

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

have_gtest() {
    [ -f /usr/include/gtest/gtest.h ] && { ls /usr/lib/*/libgtest.a >/dev/null 2>&1 || [ -f /usr/lib/libgtest.a ]; }
}

if ! have_gtest; then
    echo "bootstrap: installing GoogleTest (libgtest-dev)" >&2
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq libgtest-dev >/dev/null
fi

if [ ! -x "$venv/bin/python" ]; then
    python313="$(find_python313)" || {
        echo "bootstrap: python3.13 not found; install CPython 3.13 first" >&2
        exit 1
    }
    echo "bootstrap: creating $venv from $python313" >&2
    "$python313" -m venv "$venv"
fi

if ! "$venv/bin/python" -c 'import pybind11, scikit_build_core, pytest, cryptography, cmake, ninja, mypy' >/dev/null 2>&1; then
    echo "bootstrap: installing build and test tools into $venv" >&2
    "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
    "$venv/bin/python" -m pip install -q "pybind11>=3.0,<4" "scikit-build-core>=0.10" cmake ninja \
        pytest cryptography mypy
fi

# The optional extras' libraries, which the tests exercise: the columnar path's consumers
# (pyarrow, pandas, polars, DuckDB), Dask for batches across machines, the progress bar, and the
# packaging checks (build, auditwheel, cibuildwheel); the ADBC PostgreSQL driver of the PostgreSQL
# export, and the test tools of the SQL outputs (sqlglot parses the T-SQL script, hypothesis makes
# random databases).
if ! "$venv/bin/python" -c 'import pyarrow, pandas, polars, duckdb, dask.dataframe, distributed, tqdm, build, auditwheel, cibuildwheel, adbc_driver_postgresql.dbapi, sqlglot, hypothesis' >/dev/null 2>&1; then
    echo "bootstrap: installing the optional extras' libraries into $venv" >&2
    "$venv/bin/python" -m pip install -q pyarrow pandas polars duckdb "dask[dataframe]" distributed \
        tqdm build auditwheel cibuildwheel adbc-driver-postgresql sqlglot hypothesis
fi

# Datasette, which serves `tamarack browse` (the browse extra).
if ! "$venv/bin/python" -c 'import datasette, uvicorn' >/dev/null 2>&1; then
    echo "bootstrap: installing Datasette into $venv" >&2
    "$venv/bin/python" -m pip install -q "datasette>=0.64"
fi

# The Excel export's writer (XlsxWriter), and openpyxl, which its tests read the workbooks back with.
if ! "$venv/bin/python" -c 'import xlsxwriter, openpyxl' >/dev/null 2>&1; then
    echo "bootstrap: installing XlsxWriter and openpyxl into $venv" >&2
    "$venv/bin/python" -m pip install -q xlsxwriter openpyxl
fi

# PySpark, for the Spark data source (tamarack.spark); its tests also need Java
# (scripts/test_packages.sh installs it).
if ! "$venv/bin/python" -c 'import pyspark.sql.datasource' >/dev/null 2>&1; then
    "$venv/bin/python" -m pip install -q "pyspark>=4.0"
fi
