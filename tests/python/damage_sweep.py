"""One-page damage over real files: a page zeroed, filled with random bytes or with one bit
flipped, and what the strict read and the integrity check make of it.

The strict read of a damaged file must either raise or give exactly what the intact file gives
(tables, schemas, row counts, every row with its long values read); whenever it would give
something else, ``check`` must report a problem (kinds that are only listed do not count).
A damage that breaks the first rule is a *silent change*; one that also passes the check is a
*check miss*.

Run as a script for the whole measurement (``python tests/python/damage_sweep.py [PAGES]``,
default 40 pages a file); the tests run a seeded sample of it.
"""

from __future__ import annotations

import json
import random
import sys
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import _tamarack as tk

# What a strict read of a damaged file may raise: the reader's own errors (the file's bytes, or a
# failed read). Anything else is a defect of the reader and ends the sweep.
READ_FAILURES = (tk.InvalidSdfError, tk.SdfIOError)

PAGE_SIZE = 4096
DAMAGE_KINDS = ("zeroed", "random", "bit_flip")
LISTED_ONLY = {"unused_page_damaged", "constraint_violation"}
CORPUS = Path(__file__).resolve().parents[3] / "shared" / "corpus"


def damaged(data: bytes, page: int, kind: str, rng: random.Random) -> bytes:
    """`data` with page `page` damaged as `kind` says."""
    out = bytearray(data)
    start = page * PAGE_SIZE
    if kind == "zeroed":
        out[start : start + PAGE_SIZE] = bytes(PAGE_SIZE)
    elif kind == "random":
        out[start : start + PAGE_SIZE] = rng.randbytes(PAGE_SIZE)
    else:
        bit = rng.randrange(PAGE_SIZE * 8)
        out[start + bit // 8] ^= 1 << (bit % 8)
    return bytes(out)


def open_db(path: str, password: str | None) -> tk.SqlceDatabase:
    return tk.SqlceDatabase(path, password) if password else tk.SqlceDatabase(path)


def strict_read(path: str, password: str | None) -> Any:
    """Everything a strict reader gives of the file, long values read."""
    with open_db(path, password) as db:
        tables = {}
        for name in db.list_tables():
            rows = [
                {column: value.read() if isinstance(value, tk.LazyLob) else value for column, value in row.items()}
                for row in db.read_table(name, money_as_decimal=True)
            ]
            tables[name] = (db.table_schema(name), db.row_count(name), rows)
        return tables


def check_finds_a_problem(path: str, password: str | None) -> bool:
    try:
        with open_db(path, password) as db:
            return any(problem.kind not in LISTED_ONLY for problem in db.check())
    except READ_FAILURES:
        return True


@dataclass
class Outcome:
    damages: int = 0
    silent_changes: int = 0
    check_misses: int = 0

    def add(self, other: "Outcome") -> None:
        self.damages += other.damages
        self.silent_changes += other.silent_changes
        self.check_misses += other.check_misses


def sweep_file(data: bytes, password: str | None, pages: list[int], kinds: tuple[str, ...],
               seed: int, details: list[str] | None = None) -> Outcome:
    """Each of `pages` damaged in each of `kinds`, one at a time."""
    outcome = Outcome()
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as directory:
        path = str(Path(directory) / "damaged.sdf")
        Path(path).write_bytes(data)
        intact = strict_read(path, password)
        for page in pages:
            for kind in kinds:
                Path(path).write_bytes(damaged(data, page, kind, rng))
                outcome.damages += 1
                try:
                    read = strict_read(path, password)
                except READ_FAILURES:
                    continue
                if read == intact:
                    continue
                outcome.silent_changes += 1
                missed = not check_finds_a_problem(path, password)
                outcome.check_misses += missed
                if details is not None:
                    details.append(f"page {page} {kind}: silent change{', check misses it' if missed else ''}")
    return outcome


def sampled_pages(data: bytes, most: int, seed: int) -> list[int]:
    count = len(data) // PAGE_SIZE
    if count <= most:
        return list(range(count))
    return sorted(random.Random(seed).sample(range(count), most))


def corpus_files() -> Iterator[tuple[str, bytes, str | None]]:
    for expected in sorted((CORPUS / "expected").glob("*.json")):
        password = json.loads(expected.read_text(encoding="utf-8")).get("password")
        yield expected.stem, (CORPUS / f"{expected.stem}.sdf").read_bytes(), password


def main(most: int) -> None:
    total = Outcome()
    for name, data, password in corpus_files():
        outcome = sweep_file(data, password, sampled_pages(data, most, 1), DAMAGE_KINDS, 7)
        total.add(outcome)
        print(f"{name}: {outcome}")
    print(f"total: {total}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 40)
