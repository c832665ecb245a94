"""A damaged page of a real file never changes a strict read in silence (damage_sweep.py)."""

from __future__ import annotations

from pathlib import Path

import pytest
from damage_sweep import DAMAGE_KINDS, corpus_files, sampled_pages, sweep_file

# Pages sampled per file and damage kind: enough to reach every kind of page across the files,
# few enough that the sweep stays a matter of seconds. `python damage_sweep.py` runs it all.
PAGES_PER_FILE = 4


@pytest.mark.parametrize("kind", DAMAGE_KINDS)
def test_a_damaged_page_raises_or_reads_as_the_intact_file(corpus_dir: Path, kind: str) -> None:
    details: list[str] = []
    damages = 0
    for name, data, password in corpus_files():
        found: list[str] = []
        outcome = sweep_file(data, password, sampled_pages(data, PAGES_PER_FILE, DAMAGE_KINDS.index(kind)), (kind,),
                             3, found)
        damages += outcome.damages
        details += [f"{name}: {line}" for line in found]
    assert damages > 0
    assert details == []
