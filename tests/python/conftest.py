"""Shared fixtures: the real files of the corpus, their expected contents, and the test-file
writer (kept outside the package, in testkit/)."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CORPUS = ROOT.parent / "shared" / "corpus"
sys.path.insert(0, str(ROOT / "testkit"))


def corpus_files() -> list[str]:
    """Names of the real files that have an expected-contents document."""
    expected = CORPUS / "expected"
    if not expected.is_dir():
        return []
    return sorted(p.stem for p in expected.glob("*.json"))


def load_expected(name: str) -> dict:
    return json.loads((CORPUS / "expected" / f"{name}.json").read_text(encoding="utf-8"))


@pytest.fixture
def corpus_dir() -> Path:
    if not (CORPUS / "expected").is_dir():
        pytest.skip(f"real-file corpus not present at {CORPUS}")
    return CORPUS


@pytest.fixture(scope="session")
def postgres():
    """A PostgreSQL server of its own for the session (tests/python/pg_server.py). Skipped when
    the server programs are missing, unless TAMARACK_REQUIRE_SERVERS is set (scripts/test.sh sets
    it after installing them): then a missing server is a failure."""
    import os

    from pg_server import start_server

    try:
        server = start_server()
    except RuntimeError as error:
        if os.environ.get("TAMARACK_REQUIRE_SERVERS"):
            raise
        pytest.skip(str(error))
    yield server
    server.stop()


@pytest.fixture
def pg_database(postgres, request):
    """A new empty database on the session's server; its name."""
    import hashlib
    import re

    digest = hashlib.sha1(request.node.nodeid.encode()).hexdigest()[:8]
    name = "t_" + re.sub(r"\W", "_", request.node.name.lower())[:40] + "_" + digest
    postgres.psql("postgres", "-c", f'DROP DATABASE IF EXISTS "{name}"')
    postgres.create_database(name)
    return name
