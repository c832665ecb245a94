"""Salvage over real files with pages destroyed, against the best any reader could do.

Each page of each plain corpus file is zeroed alone (and, with ``--runs``, runs of 8 zeroed
pages), the copy is read with ``tamarack.open(path, salvage=True)`` (every table, every long
value), and what comes out is compared with the intact file, value for value:

- an *invented* row is a row of a table that the intact file never held: neither a row of the
  intact table nor one of its older rows, which the file still holds in older copies of its pages
  and in freed slots (``recover_rows()``); a long value that salvage gives as None matches the
  intact row's value. An older row is counted apart: salvage gives one when the live copy of a
  page is destroyed with the map that told it from the older copy, and no reader can then tell
  the older copy from a live page;
- a *failure* is salvage raising instead of finishing;
- the *best* keeps every row but those with a piece on a destroyed page: the row's first
  fragment, any of its continuation fragments, or a page of one of its long values (an index or
  a data page). A damage *loses more than its pages* when salvage keeps fewer rows than that
  (the rows of ``lost_and_found()`` count as kept for their table, by number).

The pieces a page holds are found from the intact file by the strict reader, which never reads a
damaged page in silence: with that one page zeroed, every row the strict walk cannot join (its
head or a continuation fragment on the page) or whose long value it cannot read (its index or a
data page on it) has a piece there, and no other row reads the page. A page whose loss stops the
strict open (the header, the map, the catalog, a root or a bitmap) holds no piece of a row.

Run as a script for the whole measurement (``python tests/python/salvage_sweep.py [--runs N]
[--most PAGES]``); the tests run a seeded sample of it.
"""

from __future__ import annotations

import argparse
import random
import tempfile
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from damage_sweep import CORPUS, PAGE_SIZE, corpus_files

import _tamarack as tk
import tamarack
from tamarack.salvage import MAX_SLOTS

# Kinds of the page header's byte 6 (upper nibble) that the sweep groups damages by.
KIND_NAMES = {0x10: "map", 0x20: "map", 0x30: "root", 0x80: "bitmap"}
CATALOG_ROOT = 1027


def _plain(value: Any) -> Any:
    return value.read() if isinstance(value, tk.LazyLob) else value


def _frozen(row: dict[str, Any]) -> tuple[Any, ...]:
    return tuple(sorted((column, repr(_plain(value))) for column, value in row.items()))


def page_kind(data: bytes, page: int) -> str:
    """What the intact page holds, as the issue's table groups it."""
    if page == 0:
        return "header"
    start = page * PAGE_SIZE
    kind = data[start + 6] & 0xF0
    if kind == 0x40:
        owner = int.from_bytes(data[start + 16 : start + 20], "little") & 0xFFFFF
        return "catalog" if owner == CATALOG_ROOT else "data"
    return KIND_NAMES.get(kind, "data")


Place = tuple[str, int, int]
"""A row of the intact file: its table and the physical page and slot of its first fragment."""

_READ_ERRORS = (tk.InvalidSdfError, tk.SdfIOError)


@dataclass
class Intact:
    rows: dict[str, Counter[tuple[Any, ...]]]
    older: dict[str, Counter[tuple[Any, ...]]]
    """The rows the file holds in older copies of pages and in freed slots, per table."""
    heads: dict[int, set[Place]]
    """The rows whose first fragment is on each physical page."""
    lob_columns: dict[str, set[str]]
    data: bytes
    probe_path: Path
    """Where a copy with one page zeroed is written to find the pieces that page holds."""
    pieces: dict[int, frozenset[Place]] = field(default_factory=dict)
    """The rows with a piece on each page probed so far."""

    @property
    def total(self) -> int:
        return sum(len(places) for places in self.heads.values())

    def rows_with_pieces_on(self, page: int) -> frozenset[Place]:
        """Every row with a fragment or a long-value page on ``page`` (see the module's text)."""
        if page not in self.pieces:
            self.pieces[page] = frozenset(self.heads.get(page, set()) | self._strict_failures(page))
        return self.pieces[page]

    def _strict_failures(self, page: int) -> set[Place]:
        damaged = bytearray(self.data)
        damaged[page * PAGE_SIZE : (page + 1) * PAGE_SIZE] = bytes(PAGE_SIZE)
        self.probe_path.write_bytes(bytes(damaged))
        failed: set[Place] = set()
        try:
            db = tamarack.open(self.probe_path)
        except (*_READ_ERRORS, ValueError):
            return failed  # the page is one the open needs: no row's piece
        with db:
            for table in db.list_tables():
                try:
                    iterator = db.iterate_table(table)
                except _READ_ERRORS:
                    continue  # its root or page list: no row's piece
                while True:
                    try:
                        row = next(iterator)
                    except StopIteration:
                        break
                    except _READ_ERRORS:
                        at = iterator.failed_at
                        if at is None:
                            continue  # the rows its root counts and no page held: named above
                        if at[1] >= MAX_SLOTS:  # a whole page lost: the rows headed on it
                            failed |= {place for place in self.heads.get(at[0], set()) if place[0] == table}
                        else:
                            failed.add((table, *at))
                        continue
                    for value in row.values():
                        if isinstance(value, tk.LazyLob):
                            try:
                                for _chunk in value.read_chunks():
                                    pass
                            except _READ_ERRORS:
                                assert iterator.row_at is not None
                                failed.add((table, *iterator.row_at))
                                break
        return failed

    def best(self, destroyed: set[int]) -> int:
        """The rows that have no piece on a destroyed page."""
        lost: set[Place] = set()
        for page in destroyed:
            lost |= self.rows_with_pieces_on(page)
        return self.total - len(lost)


def read_intact(path: str) -> Intact:
    rows: dict[str, Counter[tuple[Any, ...]]] = {}
    heads: dict[int, set[Place]] = {}
    lobs: dict[str, set[str]] = {}
    with tamarack.open(path) as db:
        for table in db.list_tables():
            rows[table] = Counter()
            lobs[table] = {c.name for c in db.table_schema(table) if c.type_name in ("ntext", "image")}
            iterator = db.iterate_table(table, money_as_decimal=True)
            for row in iterator:
                rows[table][_frozen(row)] += 1
                assert iterator.row_at is not None
                page, slot = iterator.row_at
                heads.setdefault(page, set()).add((table, page, slot))
        older: dict[str, Counter[tuple[Any, ...]]] = {}
        for table, _page, _slot, _source, row in db.recover_rows():
            older.setdefault(table, Counter())[_frozen(row)] += 1
    return Intact(rows, older, heads, lobs, Path(path).read_bytes(), Path(path).with_suffix(".probe.sdf"))


@dataclass
class Outcome:
    damages: int = 0
    over_losses: int = 0
    invented_rows: int = 0
    older_rows: int = 0
    """Rows of older copies of pages or freed slots that salvage gave as the table's rows."""
    failures: int = 0
    kept: int = 0
    best: int = 0
    by_kind: dict[str, list[int]] = field(default_factory=dict)
    """kind -> [damages, damages losing more than their pages, rows kept, best rows]."""
    details: list[str] = field(default_factory=list)

    def add(self, other: Outcome) -> None:
        self.damages += other.damages
        self.over_losses += other.over_losses
        self.invented_rows += other.invented_rows
        self.older_rows += other.older_rows
        self.failures += other.failures
        self.kept += other.kept
        self.best += other.best
        for kind, counts in other.by_kind.items():
            mine = self.by_kind.setdefault(kind, [0, 0, 0, 0])
            for i, value in enumerate(counts):
                mine[i] += value
        self.details += other.details


def _matches(row: tuple[Any, ...], intact: Counter[tuple[Any, ...]], lobs: set[str]) -> tuple[Any, ...] | None:
    if intact[row] > 0:
        return row
    # A long value that could not be read is None in a kept row.
    nulls = {column for column, value in row if column in lobs and value == "None"}
    if not nulls:
        return None
    for candidate, count in intact.items():
        if count and all(a == b or (a[0] in nulls and a[0] == b[0]) for a, b in zip(row, candidate, strict=True)):
            return candidate
    return None


def salvage_one(path: str, intact: Intact, destroyed: set[int], kind: str, label: str) -> Outcome:
    outcome = Outcome(damages=1)
    best = intact.best(destroyed)
    kept = 0
    invented = 0
    older = 0
    try:
        with tamarack.open(path, salvage=True) as db:
            for table in db.list_tables():
                remaining = Counter(intact.rows.get(table, Counter()))
                for row in db.read_table(table, money_as_decimal=True):
                    frozen = _frozen(row)
                    match = _matches(frozen, remaining, intact.lob_columns.get(table, set())) if remaining else None
                    if match is None:
                        if _matches(frozen, intact.older.get(table, Counter()), intact.lob_columns.get(table, set())):
                            older += 1
                        else:
                            invented += 1
                    else:
                        remaining[match] -= 1
                        kept += 1
            if hasattr(db, "lost_and_found"):  # an older build of the package has none
                lost = Counter(row.table for row in db.lost_and_found())
                kept += sum(lost.values())
    except (tk.InvalidSdfError, tk.SdfIOError, ValueError) as error:
        outcome.failures = 1
        outcome.details.append(f"{label}: salvage failed: {type(error).__name__}: {error}")
        kept = 0
    kept = min(kept, best) if not invented else kept
    outcome.kept = min(kept, best)
    outcome.best = best
    outcome.invented_rows = invented
    outcome.older_rows = older
    over = kept < best
    outcome.over_losses = int(over)
    if invented:
        outcome.details.append(f"{label}: {invented} invented rows")
    if older:
        outcome.details.append(f"{label}: {older} rows of older page copies")
    elif over:
        outcome.details.append(f"{label}: kept {kept} of the best {best}")
    outcome.by_kind[kind] = [1, int(over), outcome.kept, best]
    return outcome


def sweep_file(name: str, data: bytes, pages: list[int], runs: int, seed: int) -> Outcome:
    total = Outcome()
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as directory:
        path = str(Path(directory) / "damaged.sdf")
        Path(path).write_bytes(data)
        intact = read_intact(path)
        count = len(data) // PAGE_SIZE
        damages: list[tuple[set[int], str]] = [({page}, page_kind(data, page)) for page in pages]
        for _ in range(runs if count > 8 else 0):
            first = rng.randrange(count - 8)
            damages.append((set(range(first, first + 8)), "8-page run"))
        for destroyed, kind in damages:
            out = bytearray(data)
            for page in destroyed:
                out[page * PAGE_SIZE : (page + 1) * PAGE_SIZE] = bytes(PAGE_SIZE)
            Path(path).write_bytes(bytes(out))
            label = f"{name} pages {min(destroyed)}-{max(destroyed)}" if len(destroyed) > 1 else f"{name} page {min(destroyed)}"
            total.add(salvage_one(path, intact, destroyed, kind, label))
    return total


def plain_corpus_files() -> list[tuple[str, bytes]]:
    return [(name, data) for name, data, password in corpus_files() if not password]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--runs", type=int, default=10, help="8-page runs a file (default 10)")
    parser.add_argument("--most", type=int, default=0, help="pages a file, sampled (default: every page)")
    parser.add_argument("--details", action="store_true")
    args = parser.parse_args()
    if not (CORPUS / "expected").is_dir():
        raise SystemExit(f"no corpus at {CORPUS}")
    total = Outcome()
    for name, data in plain_corpus_files():
        count = len(data) // PAGE_SIZE
        pages = list(range(count))
        if args.most and count > args.most:
            pages = sorted(random.Random(1).sample(pages, args.most))
        outcome = sweep_file(name, data, pages, args.runs, 7)
        print(f"{name}: {outcome.damages} damages, {outcome.over_losses} lose more than their pages, "
              f"{outcome.invented_rows} invented rows, {outcome.older_rows} older rows, {outcome.failures} failures",
              flush=True)
        total.add(outcome)
    print("| the destroyed page holds | damages | losing more than the page | rows kept, of the best |")
    print("|---|---|---|---|")
    for kind, (damages, over, kept, best) in sorted(total.by_kind.items()):
        print(f"| {kind} | {damages} | {over} | {kept:,} of {best:,} ({100 * kept / best if best else 100:.2f}%) |")
    print(f"total: {total.damages} damages, {total.over_losses} losing more than their pages, "
          f"{total.invented_rows} invented rows, {total.older_rows} rows of older page copies, "
          f"{total.failures} failures")
    if args.details:
        print("\n".join(total.details))


if __name__ == "__main__":
    main()
