"""Salvage over real files with pages destroyed, against the best any reader could do.

Each page of each plain corpus file is zeroed alone (and, with ``--runs``, runs of 8 zeroed
pages), the copy is read with ``tamarack.open(path, salvage=True)`` (every table, every long
value), and what comes out is compared with the intact file, value for value:

- an *invented* row is a row of a table that the intact table does not hold (a long value that
  salvage gives as None matches the intact row's value);
- a *failure* is salvage raising instead of finishing;
- the *best* keeps every row but those with their first fragment on a destroyed page; a damage
  *loses more than its pages* when salvage keeps fewer rows than that (the rows of
  ``lost_and_found()`` count as kept for their table, by number).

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

import _tamarack as tk

import tamarack
from damage_sweep import CORPUS, PAGE_SIZE, corpus_files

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


@dataclass
class Intact:
    rows: dict[str, Counter[tuple[Any, ...]]]
    heads: dict[str, Counter[int]]
    """Rows by the physical page of their first fragment, per table."""
    lob_columns: dict[str, set[str]]


def read_intact(path: str) -> Intact:
    rows: dict[str, Counter[tuple[Any, ...]]] = {}
    heads: dict[str, Counter[int]] = {}
    lobs: dict[str, set[str]] = {}
    with tamarack.open(path) as db:
        for table in db.list_tables():
            rows[table] = Counter()
            heads[table] = Counter()
            lobs[table] = {c.name for c in db.table_schema(table) if c.type_name in ("ntext", "image")}
            iterator = db.iterate_table(table, money_as_decimal=True)
            for row in iterator:
                rows[table][_frozen(row)] += 1
                assert iterator.row_at is not None
                heads[table][iterator.row_at[0]] += 1
    return Intact(rows, heads, lobs)


@dataclass
class Outcome:
    damages: int = 0
    over_losses: int = 0
    invented_rows: int = 0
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
    best = sum(sum(count for page, count in heads.items() if page not in destroyed) for heads in intact.heads.values())
    kept = 0
    invented = 0
    try:
        with tamarack.open(path, salvage=True) as db:
            for table in db.list_tables():
                remaining = Counter(intact.rows.get(table, Counter()))
                for row in db.read_table(table, money_as_decimal=True):
                    frozen = _frozen(row)
                    match = _matches(frozen, remaining, intact.lob_columns.get(table, set())) if remaining else None
                    if match is None:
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
    over = kept < best
    outcome.over_losses = int(over)
    if invented:
        outcome.details.append(f"{label}: {invented} invented rows")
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
              f"{outcome.invented_rows} invented rows, {outcome.failures} failures", flush=True)
        total.add(outcome)
    print("| the destroyed page holds | damages | losing more than the page | rows kept, of the best |")
    print("|---|---|---|---|")
    for kind, (damages, over, kept, best) in sorted(total.by_kind.items()):
        print(f"| {kind} | {damages} | {over} | {100 * kept / best if best else 100:.1f}% |")
    print(f"total: {total.damages} damages, {total.over_losses} losing more than their pages, "
          f"{total.invented_rows} invented rows, {total.failures} failures")
    if args.details:
        print("\n".join(total.details))


if __name__ == "__main__":
    main()
