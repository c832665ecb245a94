"""Mutants of the real files with their changed pages stamped again reach the parsers, and every
one reads or raises a documented error (restamped_mutants.py; the script runs 2,000)."""

from __future__ import annotations

import re
from pathlib import Path

import pytest
import restamped_mutants as sweep

import _tamarack as tk

# A mutant is read whole through read_arrow, as every output reads it.
pytest.importorskip("pyarrow", reason="the whole-file read goes through read_arrow, which needs pyarrow")

# Mutants that once raised a plain ValueError from a datetime out of range ("year 10113 is out
# of range"): (file, seed) as the sweep names them.
ONCE_UNDOCUMENTED = [
    ("umbraco-40", 731644238, "cmsPropertyData"),
    ("northwind-35", 3655020719, "Orders"),
    ("tsort-35-sync", 639756416, "Store"),
    ("ksr-35-encrypted", 1978117560, "T_FILE_LIST"),
    ("musicstore-40", 1236383729, "Carts"),
    ("northwind-35", 4023324536, "Orders"),
    ("northwind-40", 3504355751, "Orders"),
    ("dentist-40-encrypted", 408455536, "Reservations"),
    ("tsort-35-sync", 1894102310, "Client"),
    ("northwind-35", 3179988621, "Orders"),
]


_IMAGES: dict[str, bytes] = {}


@pytest.fixture
def images(corpus_dir: Path) -> dict[str, bytes]:
    if not _IMAGES:
        _IMAGES.update(sweep.corpus_images())
    return _IMAGES


@pytest.mark.parametrize("name, seed, table", ONCE_UNDOCUMENTED)
def test_a_datetime_out_of_range_in_a_mutant_is_damage(images: dict[str, bytes], tmp_path: Path, name: str,
                                                       seed: int, table: str) -> None:
    data, _ = sweep.mutant(images[name], seed)
    path = tmp_path / "mutant.sdf"
    path.write_bytes(data)
    assert sweep.read_whole(str(path)) is None
    with tk.SqlceDatabase(str(path)) as db:
        # The iterator goes on after a damaged row: among the errors of the table's rows is the
        # row of the datetime, named with its column and row (or, where the same change broke
        # the offsets of a value before it in that row, with that value).
        errors = []
        rows = db.iterate_table(table)
        for _ in range(100_000):
            try:
                next(rows)
            except StopIteration:
                break
            except tk.InvalidSdfError as error:
                errors.append(str(error))
        assert any(re.search(rf"column [^:]+: (datetime out of its range|variable-data offsets do not add up) .*\(row \d+ of table {table}\)$", error)
                   for error in errors), errors
        assert "value" in [problem.kind for problem in db.check() if problem.table == table]


def test_a_sample_of_mutants_reads_or_raises_documented_errors(corpus_dir: Path) -> None:
    outcome = sweep.sweep(120, seed=20270104, workers=3)
    assert outcome.mutants == 120
    assert (outcome.undocumented, outcome.crashes, outcome.hangs) == ([], [], [])
    # The mutants reach the parsers: some reads fail with the reader's own errors.
    assert sum(count for what, count in outcome.documented.items() if what != "read whole") > 0
