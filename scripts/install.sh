#!/usr/bin/env bash
# Builds the optimised extension and installs the tamarack package into the project's venv.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/bootstrap.sh"
export PATH="$root/.venv/bin:$PATH"
"$root/.venv/bin/python" -m pip install -q --no-build-isolation "$root"
