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
