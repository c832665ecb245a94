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
CUT_FILES = ["chinook-40", "northwind-35", "northwind-40", "umbraco-40"]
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


@pytest.mark.parametrize(("form", "unplaced", "message"), [
    ("direct", "data page", "the catalog: its page list names logical id {}, which the page map does not place"),
    ("bitmap", "page bitmap", "the catalog: its page bitmap is logical id {}, which the page map does not place"),
])
def test_a_catalog_page_the_map_does_not_place_is_damage(tmp_path: Path, form: str, unplaced: str,
                                                         message: str) -> None:
    # The catalog stores no row count that would show a page missing from its list, so a strict
    # read must not read it as a database with fewer tables.
    _, written = make(tmp_path, orders(), catalog_root_form=form, shuffle_pages=False)
    catalog = written.layout.catalog
    lost = catalog.data_pages[0] if unplaced == "data page" else catalog.bitmap_pages[0]
    path = save(tmp_path, w.damage.set_map_entry(written, lost, 0), "unplaced.sdf")
    with pytest.raises(tk.InvalidSdfError, match=message.format(lost)):
        tk.SqlceDatabase(path).list_tables()

    salvaged = tamarack.open(path, salvage=True)
    if unplaced == "page bitmap":  # the list is rebuilt from the pages that name the catalog
        assert [row["Id"] for row in salvaged.read_table("Orders")] == list(range(6))
    assert salvaged.losses, "salvage notes what it stepped past"


def damaged_orders(tmp_path: Path, chain: str = "missing_slot",
                   long_value: str = "unmapped_page") -> tuple[str, dict[str, tuple[int, int]]]:
    """Orders with a broken row chain at row 1 and an unreadable long value at row 2; returns
    the path and where those rows are (physical page, slot)."""
    _, written = make(tmp_path, orders(), shuffle_pages=False)
    layout = written.layout.tables["Orders"]
    damaged = w.damage.break_row_chain(written, "Orders", 1, chain)
    damaged = w.damage.break_long_value(damaged, "Orders", 2, "Notes", long_value)
    where = {
        "chain": (layout.row_location(1).physical_page, layout.row_location(1).slot),
        "long value": (layout.row_location(2).physical_page, layout.row_location(2).slot),
    }
    return save(tmp_path, damaged, "damaged.sdf"), where


@pytest.mark.parametrize("chain, long_value, chain_reason", [
    ("missing_slot", "unmapped_page", "row continuation chain could not be fully resolved"),
    ("unmapped", "unmapped_page", "which the page map does not place in the file"),
    ("past_end", "page_past_end", "which the page map does not place in the file"),
])
def test_salvage_steps_past_damaged_rows_and_notes_each(tmp_path: Path, chain: str, long_value: str,
                                                         chain_reason: str) -> None:
    path, where = damaged_orders(tmp_path, chain, long_value)
    with pytest.raises(tk.InvalidSdfError):
        tamarack.open(path).read_table("Orders")
    db = tamarack.open(path, salvage=True)
    rows = db.read_table("Orders")
    # the row whose long value is lost is kept, that value None
    assert [(row["Id"], row["Notes"]) for row in rows] == [(0, "n" * 10), (2, None), (3, "n" * 10), (4, "n" * 10),
                                                          (5, "n" * 10)]
    assert [(loss.table, loss.page, loss.slot, loss.column) for loss in db.losses] == [
        ("Orders", *where["chain"], None),
        ("Orders", *where["long value"], "Notes"),
    ]
    assert chain_reason in db.losses[0].reason
    assert f"row at page {where['chain'][0]}, slot {where['chain'][1]}" in db.losses[0].reason or chain == "missing_slot"
    assert "long value of column Notes" in db.losses[1].reason and "LOB value chain" in db.losses[1].reason


def test_export_salvage_writes_the_report(tmp_path: Path) -> None:
    path, where = damaged_orders(tmp_path)
    out = tmp_path / "out.sqlite"
    command = [sys.executable, "-m", "tamarack", "export", path, str(out)]
    refused = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    assert refused.returncode == 4 and not out.exists()
    result = subprocess.run([*command, "--salvage"], capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    assert result.returncode == 7, result.stderr  # exported, with losses
    warnings = [line for line in result.stderr.splitlines() if "lost from table Orders" in line]
    assert len(warnings) == 2 and f"page {where['chain'][0]}, slot {where['chain'][1]}" in warnings[0]
    with sqlite3.connect(out) as connection:
        assert connection.execute('SELECT "Id", "Notes" FROM "Orders" WHERE "Id" < 3 ORDER BY 1').fetchall() == [
            (0, "n" * 10), (2, None)]
        report = connection.execute('SELECT table_name, page, slot, column_name FROM "_tamarack_salvage_report"').fetchall()
    assert report == [("Orders", *where["chain"], None), ("Orders", *where["long value"], "Notes")]


def past_the_end(written: w.WrittenFile) -> int:
    return len(written.data) // PAGE + 5


def test_salvage_opens_a_file_whose_catalog_runs_past_the_end(tmp_path: Path) -> None:
    gone = w.Table("Gone", [w.int_("x")], rows=[(1,)])
    _, written = make(tmp_path, orders(), gone, catalog_records_per_page=1)
    catalog = written.layout.catalog
    lost_page = catalog.row_location(catalog.record_index(("table", "Gone"))).logical_page
    path = save(tmp_path, w.damage.set_map_entry(written, lost_page, past_the_end(written)), "catalog.sdf")
    with pytest.raises(tk.InvalidSdfError, match=f"logical page {lost_page} names page .*past the end of the file"):
        tamarack.open(path)

    db = tamarack.open(path, salvage=True)
    assert db.list_tables() == ["Orders"]
    assert [row["Id"] for row in db.read_table("Orders")] == list(range(6))
    # The map's fault, and what it cost the catalog.
    assert [(loss.table, loss.page, loss.slot) for loss in db.losses] == [("", None, None)] * 2
    assert f"logical page {lost_page} names page {past_the_end(written)}, past the end" in db.losses[0].reason
    assert f"the catalog: its page list names logical id {lost_page}" in db.losses[1].reason


def test_salvage_reads_the_pages_left_of_a_page_list_running_past_the_end(tmp_path: Path) -> None:
    _, written = make(tmp_path, orders(), shuffle_pages=False)
    lost_page = written.layout.tables["Orders"].data_pages[1]  # rows 2 and 3
    path = save(tmp_path, w.damage.set_map_entry(written, lost_page, past_the_end(written)), "list.sdf")
    with pytest.raises(tk.InvalidSdfError, match=f"logical page {lost_page} names page .*past the end of the file"):
        tamarack.open(path).read_table("Orders")

    db = tamarack.open(path, salvage=True)
    assert [row["Id"] for row in db.read_table("Orders")] == [0, 1, 4, 5]
    assert [(loss.table, loss.page, loss.slot) for loss in db.losses] == [("Orders", None, None)] * 2
    assert f"logical page {lost_page} names page" in db.losses[0].reason
    assert "stores 6 rows but its pages hold 4" in db.losses[1].reason


@pytest.mark.parametrize("fraction", CUT_POINTS)
@pytest.mark.parametrize("name", CUT_FILES)
def test_a_cut_real_file_salvages_what_is_left_and_notes_the_rest(corpus_dir: Path, tmp_path: Path, name: str,
                                                                  fraction: float) -> None:
    data = (corpus_dir / f"{name}.sdf").read_bytes()
    pages = max(2, int(len(data) // PAGE * fraction))
    path = save(tmp_path, data[: pages * PAGE], "cut.sdf")
    expected = {table: len(content["rows"]) for table, content in load_expected(name)["tables"].items()}
    db = tamarack.open(path, salvage=True)
    counts = {table: len(db.read_table(table)) for table in db.list_tables()}
    noted = {loss.table for loss in db.losses}
    for table, rows in expected.items():
        if table not in counts:
            assert "" in noted, f"table {table} left the catalog without a loss noted"
        elif counts[table] != rows:
            assert counts[table] < rows and table in noted, f"table {table} lost rows without a loss noted"


def test_salvage_opens_a_file_with_a_partial_last_page(tmp_path: Path) -> None:
    path, _ = make(tmp_path, orders())
    data = open(path, "rb").read() + bytes(904)
    cut = save(tmp_path, data, "tail.sdf")
    with pytest.raises(tk.InvalidSdfError, match="not a multiple of page size"):
        tamarack.open(cut)
    db = tamarack.open(cut, salvage=True)
    assert db.read_table("Orders") == tamarack.open(path).read_table("Orders")
    assert [(loss.table, loss.page) for loss in db.losses] == [("", None)]
    assert "904 bytes that are not a whole page" in db.losses[0].reason


def test_salvage_steps_past_a_damaged_page_and_summarises_per_table(tmp_path: Path) -> None:
    _, written = make(tmp_path, orders())
    lost = written.layout.tables["Orders"].data_pages_physical[1]
    data = bytearray(written.data)
    data[lost * PAGE + 2000] ^= 0x40
    path = save(tmp_path, bytes(data), "page.sdf")
    with pytest.raises(tk.InvalidSdfError, match=rf"page {lost} \(logical \d+\) of table Orders: checksum 0x"):
        tamarack.open(path).read_table("Orders")
    db = tamarack.open(path, salvage=True)
    whole = [row["Id"] for row in tamarack.open(save(tmp_path, written.data, "whole.sdf")).read_table("Orders")]
    assert [row["Id"] for row in db.read_table("Orders")] == [i for i in whole if i not in (2, 3)]
    assert [loss.page for loss in db.losses][:1] == [lost]
    out = tmp_path / "out.sqlite"
    result = subprocess.run([sys.executable, "-m", "tamarack", "export", path, str(out), "--salvage"],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    assert result.returncode == 7, result.stderr
    warnings = [line for line in result.stderr.splitlines() if "lost from" in line]
    # one line per table and kind of loss, however many there are
    assert len(warnings) == 1 and "lost from table Orders" in warnings[0] and f"page {lost}" in warnings[0]
    recovered = tmp_path / "recovered.sqlite"
    command = [sys.executable, "-m", "tamarack", "recover", path, str(recovered)]
    refused = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    assert refused.returncode == 4 and not recovered.exists()
    result = subprocess.run([*command, "--salvage"], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                            timeout=600)
    assert result.returncode == 7 and recovered.exists(), result.stderr


def test_a_foreign_key_to_a_lost_table_is_left_out_with_one_warning(tmp_path: Path) -> None:
    gone = w.Table("Gone", [w.int_("Id", nullable=False)], rows=[(1,)], indexes=[w.Index("PK_Gone", ["Id"])],
                   constraints=[w.Constraint("PK_Gone", index="PK_Gone")])
    child = w.Table("Child", [w.int_("GoneId")], rows=[(1,), (2,)],
                    constraints=[w.Constraint("FK_Child_Gone", target_table="Gone", target_index="PK_Gone",
                                              constraint_type=2, on_delete=0, on_update=0, columns=["GoneId"])])
    _, written = make(tmp_path, child, gone, catalog_records_per_page=1)
    catalog = written.layout.catalog
    lost_page = catalog.row_location(catalog.record_index(("table", "Gone"))).logical_page
    path = save(tmp_path, w.damage.set_map_entry(written, lost_page, past_the_end(written)), "fk.sdf")
    out = tmp_path / "out.sqlite"
    result = subprocess.run([sys.executable, "-m", "tamarack", "export", path, str(out), "--salvage"],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    assert result.returncode == 7, result.stderr
    assert result.stderr.count("FK_Child_Gone") == 1, result.stderr
    with sqlite3.connect(out) as connection:
        assert connection.execute('SELECT "GoneId" FROM "Child"').fetchall() == [(1,), (2,)]
        assert connection.execute('PRAGMA foreign_key_list("Child")').fetchall() == []
