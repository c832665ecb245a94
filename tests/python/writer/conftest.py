"""Puts the test kit (testkit/, next to tests/) and this folder on sys.path."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTKIT = HERE.parents[2] / "testkit"

for path in (TESTKIT, HERE):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))
