"""Writer-made .sdf files for the benchmarks, generated once and cached in ``bench/out/``: the
mixed-type rows of the read benchmark and the three-table database of the open benchmark."""

from __future__ import annotations

import datetime
import decimal
import hashlib
import json
import os
import time
import uuid
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

from environment import OUT
from measure import MB


# Part of every cache key: change it when a generator below changes what it writes.
GENERATOR_VERSION = 2  # 2: every page carries its checksum


def cache_key(kind: str, params: dict[str, Any]) -> str:
    text = json.dumps({"kind": kind, "generator": GENERATOR_VERSION, **params}, sort_keys=True)
    return f"{kind}-{hashlib.sha1(text.encode()).hexdigest()[:10]}"


def cached(kind: str, params: dict[str, Any], make: Callable[[Path], dict[str, Any]],
           suffix: str = ".sdf") -> tuple[Path, dict[str, Any]]:
    """The generated file for (kind, params): made by ``make(path)`` the first time, reused after.

    ``make`` writes the file and returns facts about it; they are kept beside the file as JSON
    (with the generation time) and returned with the path on every later call.
    """
    OUT.mkdir(parents=True, exist_ok=True)
    key = cache_key(kind, params)
    path = OUT / f"{key}{suffix}"
    meta_path = OUT / f"{key}.meta.json"
    if path.exists() and meta_path.exists():
        return path, json.loads(meta_path.read_text())
    partial = path.with_name(path.name + ".partial")
    partial.unlink(missing_ok=True)
    print(f"  generating {path.name} ({kind}, {params}) ...", flush=True)
    start = time.perf_counter()
    facts = make(partial)
    with open(partial, "rb") as handle:
        os.fsync(handle.fileno())
    os.replace(partial, path)
    meta = {
        "kind": kind,
        "params": params,
        "size": path.stat().st_size,
        "generation_seconds": round(time.perf_counter() - start, 1),
        **facts,
    }
    meta_path.write_text(json.dumps(meta, indent=1))
    print(f"  generated in {meta['generation_seconds']} s, {meta['size'] / MB:.1f} MB", flush=True)
    return path, meta

_WORDS = (
    "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
    "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa",
)

_NON_LATIN = ("Łódź", "Ærø", "Ελλάδα", "Київ", "東京", "İzmir", "Šibenik", "Žilina")

_EPOCH = datetime.datetime(2000, 1, 1)


def _mix(i: int) -> int:
    return (i * 2654435761 + 0x9E3779B9) & 0xFFFFFFFF


def mixed_columns(variant: str):
    """Columns of the read benchmark's table: "A" eight columns of common types, "B" the same
    plus numeric(18,4) and uniqueidentifier."""
    import sdfwriter as w

    columns = [
        w.int_("Id", nullable=False),
        w.nvarchar("Name", 50),
        w.datetime_("Created"),
        w.money("Price"),
        w.float_("Score"),
        w.bit("Active"),
        w.bigint("Counter"),
        w.nvarchar("Note", 100),
    ]
    if variant == "B":
        columns += [w.numeric("Amount", 18, 4), w.uniqueidentifier("Guid")]
    return columns


def mixed_rows(count: int, variant: str) -> Iterator[tuple]:
    """Deterministic rows for ``mixed_columns(variant)``: text of 10-45 characters (one in ten
    outside Latin-1, so stored as UTF-16), datetimes on exact 1/300 s ticks, money in
    ten-thousandths, a nullable note (null one row in five)."""
    words = _WORDS
    non_latin = _NON_LATIN
    epoch = _EPOCH
    delta = datetime.timedelta
    dec = decimal.Decimal
    for i in range(count):
        k = _mix(i)
        name = f"{words[k & 15]} {words[(k >> 4) & 15]} {k % 100000:05d}"
        if k % 10 == 0:
            name = f"{non_latin[(k >> 8) & 7]} {name}"
        created = epoch + delta(seconds=k % 700_000_000, milliseconds=(k % 100) * 10)
        price = dec(k % 10_000_000).scaleb(-4)
        score = (k % 1_000_003) / 7.0
        note = None if k % 5 == 0 else f"note {i} {words[(k >> 12) & 15]} " * (1 + (k >> 16) % 3)
        row: tuple = (i, name, created, price, score, bool(k & 1), k * 1_000_003 - (1 << 40), note)
        if variant == "B":
            row += (dec(k).scaleb(-4), uuid.UUID(int=(k << 96) | (i << 32) | k))
        yield row

MIXED_TABLE = "Items"
"""The name of the table of ``mixed_table_file``."""


def mixed_table_file(rows: int, variant: str = "A") -> tuple[Path, dict[str, Any]]:
    """The read benchmark's table (``mixed_columns(variant)``, ``rows`` rows) as a writer-made
    file, one for every benchmark that reads or exports it, and its layout facts."""

    def make(path: Path) -> dict[str, Any]:
        import sdfwriter as w

        table = w.Table(MIXED_TABLE, mixed_columns(variant), rows=mixed_rows(rows, variant))
        return layout_facts(w.write(w.Database([table]), path, seed=3))

    return cached("read", {"rows": rows, "variant": variant}, make)


def mixed_table_csv(source: Path, path: Path) -> Path:
    """The table of ``mixed_table_file`` as the CSV dump writes it (a header line, then the
    rows), written once to ``path``: the input of the benchmarks' loads by other tools."""
    if not path.exists():
        import tamarack

        partial = path.with_suffix(".partial")
        with open(partial, "w", encoding="utf-8", newline="") as out:
            tamarack.dump_table(tamarack.open(source), MIXED_TABLE, out, "csv")
        partial.replace(path)
    return path

_BODY = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. " * 40)


def three_tables(scale: float):
    """A database of three tables of mixed types whose catalog does not depend on ``scale``:
    Orders (small rows), Customers (numeric, uniqueidentifier) and Documents (one row of about
    3000 bytes per page, which makes most of the file). Scale 1 is about 40 MB; the file size
    grows linearly with it."""
    import sdfwriter as w

    orders_n, customers_n, documents_n = int(40_000 * scale), int(10_000 * scale), int(9_000 * scale)
    dec = decimal.Decimal
    delta = datetime.timedelta

    def orders():
        for i in range(orders_n):
            k = _mix(i)
            yield (i, f"{_WORDS[k & 15]} {k % 9973}", _EPOCH + delta(seconds=k % 500_000_000),
                   dec(k % 1_000_000).scaleb(-2), k / 3.0, bool(k & 2))

    def customers():
        for i in range(customers_n):
            k = _mix(i + 7)
            yield (i, f"{_NON_LATIN[k & 7]} {_WORDS[(k >> 3) & 15]} {i}", _EPOCH + delta(days=k % 9000),
                   k * 31, uuid.UUID(int=(k << 64) | i), dec(k).scaleb(-4))

    def documents():
        for i in range(documents_n):
            k = _mix(i + 13) % 200
            yield (i, f"document {i}", f"{i:08d} " + _BODY[k : k + 2990])

    return w.Database([
        w.Table("Orders", [w.int_("Id", nullable=False), w.nvarchar("Customer", 40),
                           w.datetime_("Ordered"), w.money("Total"), w.float_("Rate"), w.bit("Paid")],
                rows=orders()),
        w.Table("Customers", [w.int_("Id", nullable=False), w.nvarchar("Name", 100),
                              w.datetime_("Since"), w.bigint("Counter"), w.uniqueidentifier("Guid"),
                              w.numeric("Balance", 18, 4)],
                rows=customers()),
        w.Table("Documents", [w.int_("Id", nullable=False), w.nvarchar("Title", 100),
                              w.nvarchar("Body", 4000)],
                rows=documents()),
    ])


def layout_facts(written) -> dict[str, Any]:
    """What a reader has to touch to open the file, from the writer's layout."""
    layout = written.layout
    tables = {
        name: {
            "rows": t.row_count,
            "data_pages": len(t.data_pages),
            "form": t.form,
            "bitmap_pages": len(t.bitmap_pages),
        }
        for name, t in layout.tables.items()
    }
    open_pages = (
        1  # header
        + 1  # Map A
        + len(layout.map_b_physical)
        + 1 + len(layout.catalog.data_pages)  # catalog root and data pages
        + sum(1 + len(t.bitmap_pages) for t in layout.tables.values())  # table roots, bitmaps
    )
    return {
        "pages": layout.page_count,
        "map_b_pages": len(layout.map_b_physical),
        "catalog_data_pages": len(layout.catalog.data_pages),
        "max_logical_id": max(layout.logical_to_physical),
        "tables": tables,
        "pages_needed_to_open": open_pages,
    }
