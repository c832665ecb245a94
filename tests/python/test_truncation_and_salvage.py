"""A damaged or cut file never reads as a smaller database in silence: it raises, or it reads
whole. Salvage reads what can be read and notes every loss, with where and why."""

from __future__ import annotations

import os
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

import _tamarack as tk
import sdfwriter as w
import tamarack
from conftest import load_expected
from sdf_fixtures import READER_ERRORS, make, save

PAGE = 4096
CUT_FILES = ["chinook-40", "northwind-35", "umbraco-40"]
CUT_POINTS = [0.25, 0.5, 0.75, 0.99]


def read_everything(db: tk.SqlceDatabase) -> dict[str, int]:
    """Rows per table, with every long value read."""
    counts = {}
    for table in db.list_tables():
        rows = db.read_table(table)
        for row in rows:
            for value in row.values():
                if isinstance(value, tk.LazyLob):
                    value.read()
        counts[table] = len(rows)
    return counts


@pytest.mark.parametrize("fraction", CUT_POINTS)
@pytest.mark.parametrize("name", CUT_FILES)
def test_a_cut_real_file_raises_or_reads_whole(corpus_dir: Path, tmp_path: Path, name: str, fraction: float) -> None:
    data = (corpus_dir / f"{name}.sdf").read_bytes()
    pages = max(2, int(len(data) // PAGE * fraction))
    path = save(tmp_path, data[: pages * PAGE], "cut.sdf")
    expected = {table: len(content["rows"]) for table, content in load_expected(name)["tables"].items()}
    try:
        counts = read_everything(tk.SqlceDatabase(path))
    except READER_ERRORS:
        return
    assert counts == expected, "a cut file read as a smaller database without an error"


def orders(rows: int = 6) -> w.Table:
    return w.Table(
        "Orders",
        [w.int_("Id"), w.nvarchar("Name", 20), w.ntext("Notes")],
        rows=[(i, f"order {i}", "n" * (300 if i == 2 else 10)) for i in range(rows)],
        rows_per_page=2,
    )


def test_a_walk_short_of_the_stored_count_raises_at_its_end(tmp_path: Path) -> None:
    _, written = make(tmp_path, orders(), shuffle_pages=False)
    table = written.layout.tables["Orders"]
    lost_page = table.data_pages[1]  # rows 2 and 3
    path = save(tmp_path, w.damage.set_map_entry(written, lost_page, 0), "short.sdf")
    db = tk.SqlceDatabase(path)
    with pytest.raises(tk.InvalidSdfError, match="table Orders: its root page stores 6 rows but its pages hold 4"):
        db.read_table("Orders")
    rows = db.iterate_table("Orders")
    assert [next(rows)["Id"] for _ in range(4)] == [0, 1, 4, 5]
    with pytest.raises(tk.InvalidSdfError, match="stores 6 rows"):
        next(rows)
    assert rows.failed_at is None
    with pytest.raises(StopIteration):
        next(rows)

    salvaged = tamarack.open(path, salvage=True)
    assert [row["Id"] for row in salvaged.read_table("Orders")] == [0, 1, 4, 5]
    assert [(loss.table, loss.page, loss.slot) for loss in salvaged.losses] == [("Orders", None, None)]
    assert "stores 6 rows" in salvaged.losses[0].reason


def damaged_orders(tmp_path: Path) -> tuple[str, dict[str, tuple[int, int]]]:
    """Orders with a broken row chain at row 1 and an unreadable long value at row 2; returns
    the path and where those rows are (physical page, slot)."""
    _, written = make(tmp_path, orders(), shuffle_pages=False)
    layout = written.layout.tables["Orders"]
    damaged = w.damage.break_row_chain(written, "Orders", 1, "missing_slot")
    damaged = w.damage.break_long_value(damaged, "Orders", 2, "Notes", "unmapped_page")
    where = {
        "chain": (layout.row_location(1).physical_page, layout.row_location(1).slot),
        "long value": (layout.row_location(2).physical_page, layout.row_location(2).slot),
    }
    return save(tmp_path, damaged, "damaged.sdf"), where


def test_salvage_steps_past_damaged_rows_and_notes_each(tmp_path: Path) -> None:
    path, where = damaged_orders(tmp_path)
    with pytest.raises(tk.InvalidSdfError):
        tamarack.open(path).read_table("Orders")
    db = tamarack.open(path, salvage=True)
    assert [row["Id"] for row in db.read_table("Orders")] == [0, 3, 4, 5]
    assert [(loss.page, loss.slot) for loss in db.losses] == [where["chain"], where["long value"]]
    assert "row continuation chain" in db.losses[0].reason and "LOB value chain" in db.losses[1].reason


def test_export_salvage_writes_the_report(tmp_path: Path) -> None:
    path, where = damaged_orders(tmp_path)
    out = tmp_path / "out.sqlite"
    command = [sys.executable, "-m", "tamarack", "export", path, str(out)]
    refused = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    assert refused.returncode == 4 and not out.exists()
    result = subprocess.run([*command, "--salvage"], capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    assert result.returncode == 0, result.stderr
    warnings = [line for line in result.stderr.splitlines() if "lost from table Orders" in line]
    assert len(warnings) == 2 and f"page {where['chain'][0]}, slot {where['chain'][1]}" in warnings[0]
    with sqlite3.connect(out) as connection:
        assert [r for (r,) in connection.execute('SELECT "Id" FROM "Orders" ORDER BY 1')] == [0, 3, 4, 5]
        report = connection.execute('SELECT table_name, page, slot FROM "_tamarack_salvage_report"').fetchall()
    assert report == [("Orders", *where["chain"]), ("Orders", *where["long value"])]
