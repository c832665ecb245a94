"""Salvage never makes up a row: a table whose column definitions are incomplete is held aside
(its rows in ``lost_and_found``), a schema from a sibling file gives it back, and a lost root or
page bitmap is rebuilt from the pages that name their owner."""

from __future__ import annotations

import random
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

import sdfwriter as w
import tamarack
from damage_sweep import PAGE_SIZE
from salvage_sweep import plain_corpus_files, salvage_one, read_intact, page_kind
from sdf_fixtures import save


def people(rows: int = 5) -> w.Table:
    return w.Table("People", [w.int_("Id"), w.nvarchar("Name", 20), w.int_("Age"), w.nvarchar("City", 20)],
                   rows=[(i, f"name-{i}", 20 + i, f"city-{i}") for i in range(rows)])


def pets() -> w.Table:
    return w.Table("Pets", [w.int_("Id"), w.nvarchar("Kind", 10)], rows=[(1, "cat"), (2, "dog")])


PEOPLE = [{"Id": i, "Name": f"name-{i}", "Age": 20 + i, "City": f"city-{i}"} for i in range(5)]
PETS = [{"Id": 1, "Kind": "cat"}, {"Id": 2, "Kind": "dog"}]


def zeroed(written: w.WrittenFile, *physical: int) -> bytes:
    data = bytearray(written.data)
    for page in physical:
        data[page * PAGE_SIZE : (page + 1) * PAGE_SIZE] = bytes(PAGE_SIZE)
    return bytes(data)


def catalog_page_of(written: w.WrittenFile, *key: str) -> int:
    catalog = written.layout.catalog
    return catalog.row_location(catalog.record_index(key)).physical_page


# Which column records of People a lost catalog page takes (one record a page), and what the
# loss then says about the table.
LOST_COLUMNS = {
    "the last column": ((("column", "People", "City"),), "its rows carry 4 columns, its column records 3"),
    "a middle column": ((("column", "People", "Age"),), "no column record of ordinal 2 is left"),
    "every column": (tuple(("column", "People", c) for c in ("Id", "Name", "Age", "City")),
                     "no column record of it is left"),
}


@pytest.mark.parametrize("case", LOST_COLUMNS, ids=list(LOST_COLUMNS))
def test_a_table_that_lost_column_records_is_held_aside_never_decoded(tmp_path: Path, case: str) -> None:
    keys, reason = LOST_COLUMNS[case]
    written = w.build(w.Database([people(), pets()]), catalog_records_per_page=1)
    path = save(tmp_path, zeroed(written, *(catalog_page_of(written, *key) for key in keys)), "lost.sdf")
    sibling = save(tmp_path, w.build(w.Database([people(0), pets()])), "sibling.sdf")

    db = tamarack.open(path, salvage=True)
    assert db.list_tables() == ["Pets"]
    assert db.read_table("Pets") == PETS
    held = [loss for loss in db.losses if loss.table == "People"]
    assert len(held) == 1 and reason in held[0].reason and "lost_and_found" in held[0].reason
    lost = db.lost_and_found()
    assert [(row.table, row.slot, row.values) for row in lost] == [("People", i, {}) for i in range(5)]
    assert all(row.page == lost[0].page and row.owner_page_id == written.layout.tables["People"].root_logical
               for row in lost)
    assert all(f"name-{i}".encode() in row.record for i, row in enumerate(lost))

    # A healthy file of the same schema gives the table back, value for value.
    restored = tamarack.open(path, salvage=True, schema_from=sibling)
    assert restored.list_tables() == ["People", "Pets"]
    assert restored.read_table("People") == PEOPLE
    assert restored.lost_and_found() == [] and not any(loss.table == "People" for loss in restored.losses)


def test_a_schema_that_disagrees_with_what_survived_is_not_taken(tmp_path: Path) -> None:
    written = w.build(w.Database([people(), pets()]), catalog_records_per_page=1)
    path = save(tmp_path, zeroed(written, catalog_page_of(written, "column", "People", "City")), "lost.sdf")
    other = w.Table("People", [w.int_("Id"), w.nvarchar("Label", 20), w.int_("Age"), w.nvarchar("City", 20)])
    sibling = save(tmp_path, w.build(w.Database([other])), "other.sdf")
    db = tamarack.open(path, salvage=True, schema_from=sibling)
    assert db.list_tables() == ["Pets"] and len(db.lost_and_found()) == 5
    with pytest.raises(ValueError, match="salvage=True"):
        tamarack.open(path, schema_from=sibling)


def test_a_table_whose_table_record_is_lost_keeps_its_rows_in_lost_and_found(tmp_path: Path) -> None:
    written = w.build(w.Database([people(), pets()]), catalog_records_per_page=1)
    path = save(tmp_path, zeroed(written, catalog_page_of(written, "table", "Pets")), "lost.sdf")
    db = tamarack.open(path, salvage=True)
    assert db.list_tables() == ["People"] and db.read_table("People") == PEOPLE
    lost = db.lost_and_found()
    assert [(row.table, row.owner_page_id) for row in lost] == [(None, written.layout.tables["Pets"].root_logical)] * 2
    # a strict open refuses the file and never scans it
    with pytest.raises(tamarack.InvalidSdfError):
        tamarack.open(path)


@pytest.mark.parametrize("lose", ["root", "bitmap page"])
def test_a_lost_root_or_page_bitmap_is_rebuilt_from_the_pages_owners(tmp_path: Path, lose: str) -> None:
    table = w.Table("Big", [w.int_("Id"), w.nvarchar("Pad", 400)], rows=[(i, "p" * 400) for i in range(200)],
                    root_form="bitmap")
    written = w.build(w.Database([table, pets()]))
    layout = written.layout.tables["Big"]
    page = layout.root_physical if lose == "root" else written.layout.logical_to_physical[layout.bitmap_pages[0]]
    path = save(tmp_path, zeroed(written, page), "lost.sdf")
    db = tamarack.open(path, salvage=True)
    assert sorted(row["Id"] for row in db.read_table("Big")) == list(range(200))
    assert db.read_table("Pets") == PETS
    assert any("table Big: its page list was rebuilt from the" in loss.reason for loss in db.losses)


def test_the_sqlite_export_keeps_lost_rows_and_takes_a_schema_from_elsewhere(tmp_path: Path) -> None:
    written = w.build(w.Database([people(), pets()]), catalog_records_per_page=1)
    path = save(tmp_path, zeroed(written, catalog_page_of(written, "column", "People", "City")), "lost.sdf")
    sibling = save(tmp_path, w.build(w.Database([people(0), pets()])), "sibling.sdf")
    run = [sys.executable, "-m", "tamarack", "export", path]
    options = {"capture_output": True, "text": True, "stdin": subprocess.DEVNULL, "timeout": 600}

    result = subprocess.run([*run, str(tmp_path / "a.sqlite"), "--salvage"], **options)
    assert result.returncode == 7, result.stderr
    with sqlite3.connect(tmp_path / "a.sqlite") as connection:
        lost = connection.execute('SELECT table_name, slot, length(record) > 0 FROM "lost_and_found"').fetchall()
        tables = {name for (name,) in connection.execute("SELECT name FROM sqlite_schema WHERE type = 'table'")}
    assert lost == [("People", i, 1) for i in range(5)] and "People" not in tables

    result = subprocess.run([*run, str(tmp_path / "b.sqlite"), "--salvage", "--schema-from", sibling], **options)
    assert result.returncode in (0, 7), result.stderr
    with sqlite3.connect(tmp_path / "b.sqlite") as connection:
        assert connection.execute('SELECT "Id", "Name", "Age", "City" FROM "People" ORDER BY 1').fetchall() == [
            tuple(row.values()) for row in PEOPLE]
    refused = subprocess.run([*run, str(tmp_path / "c.sqlite"), "--schema-from", sibling], **options)
    assert refused.returncode == 2 and "--schema-from goes with --salvage" in refused.stderr


def test_chinook_with_a_lost_catalog_page_never_decodes_employee_with_what_is_left(
        corpus_dir: Path, tmp_path: Path) -> None:
    data = bytearray((corpus_dir / "chinook-40.sdf").read_bytes())
    data[12 * PAGE_SIZE : 13 * PAGE_SIZE] = bytes(PAGE_SIZE)  # two of Employee's column records
    path = save(tmp_path, bytes(data), "chinook.sdf")
    db = tamarack.open(path, salvage=True)
    assert "Employee" not in db.list_tables()
    assert any(loss.table == "Employee" and "its rows carry 15 columns, its column records 13" in loss.reason
               for loss in db.losses)
    assert sum(row.table == "Employee" for row in db.lost_and_found()) == 8
    intact = tamarack.open(str(corpus_dir / "chinook-40.sdf"))
    restored = tamarack.open(path, salvage=True, schema_from=corpus_dir / "chinook-40.sdf")
    assert restored.read_table("Employee") == intact.read_table("Employee")


# Kinds of page whose loss salvage rebuilds from the other pages.
REBUILT_KINDS = ("header", "map", "catalog", "root", "bitmap", "data")


@pytest.mark.parametrize("name", ["chinook-40", "northwind-35", "umbraco-40", "codeindex-35sp2"])
def test_salvage_of_a_zeroed_page_loses_only_the_rows_with_a_piece_on_it(corpus_dir: Path, name: str,
                                                                         tmp_path: Path) -> None:
    data = dict(plain_corpus_files())[name]
    path = str(tmp_path / "damaged.sdf")
    Path(path).write_bytes(data)
    intact = read_intact(path)
    pages = list(range(len(data) // PAGE_SIZE))
    by_kind: dict[str, list[int]] = {}
    for page in pages:
        by_kind.setdefault(page_kind(data, page), []).append(page)
    rng = random.Random(5)
    sample = [page for kind in REBUILT_KINDS for page in rng.sample(by_kind.get(kind, []), min(4, len(by_kind.get(kind, []))))]
    for page in sample:
        damaged = bytearray(data)
        damaged[page * PAGE_SIZE : (page + 1) * PAGE_SIZE] = bytes(PAGE_SIZE)
        Path(path).write_bytes(bytes(damaged))
        outcome = salvage_one(path, intact, {page}, page_kind(data, page), f"{name} page {page}")
        # A data page's loss may cost the rows with a piece on it (a continuation fragment or a
        # long value's page too), no other.
        assert (outcome.invented_rows, outcome.failures, outcome.over_losses) == (0, 0, 0), outcome.details


# The pages that hold the map, and what losing them costs salvage: nothing, since every page the
# map reaches carries its own logical id.
MAP_DAMAGE = {
    "header": lambda written: 0,
    "Map A": lambda written: written.layout.map_a_physical,
    "Map B": lambda written: written.layout.map_b_physical[0],
}


@pytest.mark.parametrize("lose", MAP_DAMAGE, ids=list(MAP_DAMAGE))
def test_a_lost_header_or_map_page_is_rebuilt_from_the_pages_own_ids(tmp_path: Path, lose: str) -> None:
    written = w.build(w.Database([people(), pets()]), stale_pages=3)
    path = save(tmp_path, zeroed(written, MAP_DAMAGE[lose](written)), "lost.sdf")
    with pytest.raises(tamarack.InvalidSdfError):
        tamarack.open(path).read_table("People")  # a strict open never scans
    db = tamarack.open(path, salvage=True)
    assert (db.read_table("People"), db.read_table("Pets")) == (PEOPLE, PETS)
    assert any("the page map was rebuilt where it is lost from the own ids of" in loss.reason for loss in db.losses)
    if lose == "header":
        assert db.get_format_version() == tamarack.FormatVersion.UNKNOWN
        assert "the header page is lost" in db.losses[0].reason


def test_of_two_pages_claiming_one_id_the_higher_write_sequence_is_live_and_a_tie_takes_neither(
        tmp_path: Path) -> None:
    table = w.Table("People", people().columns, rows=[(i, f"name-{i}", 20 + i, f"city-{i}") for i in range(40)],
                    rows_per_page=10, stale_copy_pages=[1])
    written = w.build(w.Database([table]), stale_pages=0)
    (stale, logical), = [(p, l) for p, l in written.layout.stale_pages
                         if l == written.layout.tables["People"].data_pages[1]]
    live = written.layout.logical_to_physical[logical]
    expected = [{"Id": i, "Name": f"name-{i}", "Age": 20 + i, "City": f"city-{i}"} for i in range(40)]
    lose_map = written.layout.map_b_physical[0]

    older = save(tmp_path, zeroed(written, lose_map), "older.sdf")
    assert tamarack.open(older, salvage=True).read_table("People") == expected

    tied = w.damage.set_page_sequence(written, stale, w.damage.page_sequence(written, live))
    db = tamarack.open(save(tmp_path, zeroed(tied, lose_map), "tied.sdf"), salvage=True)
    assert [row["Id"] for row in db.read_table("People")] == [*range(10), *range(20, 40)]
    assert any(f"logical page {logical}: pages " in loss.reason and "neither is taken" in loss.reason
               for loss in db.losses)


def test_an_encrypted_file_whose_header_is_lost_cannot_be_decrypted(tmp_path: Path) -> None:
    written = w.build(w.Database([people()]), encryption=w.AES128_SHA256, password="pw")
    path = save(tmp_path, zeroed(written, 0), "lost.sdf")
    with pytest.raises(tamarack.InvalidSdfError, match="the header page is lost and the file's pages are encrypted"):
        tamarack.open(path, "pw", salvage=True)
    with pytest.raises(tamarack.NotAnSdfError):
        tamarack.open(path, "pw")


@pytest.mark.parametrize("page", [0, 3, 4, 12])
def test_chinook_with_its_header_map_or_catalog_page_zeroed_salvages_every_row_it_can(
        corpus_dir: Path, tmp_path: Path, page: int) -> None:
    data = dict(plain_corpus_files())["chinook-40"]
    path = str(tmp_path / "damaged.sdf")
    Path(path).write_bytes(data)
    intact = read_intact(path)
    damaged = bytearray(data)
    damaged[page * PAGE_SIZE : (page + 1) * PAGE_SIZE] = bytes(PAGE_SIZE)
    Path(path).write_bytes(bytes(damaged))
    outcome = salvage_one(path, intact, {page}, page_kind(data, page), f"chinook-40 page {page}")
    assert (outcome.invented_rows, outcome.failures, outcome.over_losses) == (0, 0, 0), outcome.details


def test_the_salvage_export_keeps_a_row_whose_value_is_out_of_range_with_none_there(tmp_path: Path) -> None:
    import struct

    beyond_9999 = w.Raw(struct.pack("<Ii", 0, 2_958_466))  # 2,958,466 days after 1900-01-01: year 10000
    table = w.Table("Events", [w.int_("Id"), w.datetime_("At")],
                    rows=[(1, None), (2, beyond_9999), (3, None)])
    path = save(tmp_path, w.build(w.Database([table])), "range.sdf")
    db = tamarack.open(path, salvage=True)
    tamarack.to_sqlite(db, tmp_path / "out.sqlite")
    with sqlite3.connect(tmp_path / "out.sqlite") as connection:
        assert connection.execute('SELECT "Id", "At" FROM "Events" ORDER BY 1').fetchall() == [
            (1, None), (2, None), (3, None)]
        report = connection.execute('SELECT table_name, page, reason FROM "_tamarack_salvage_report"').fetchall()
    assert len(report) == 1 and report[0][0] == "Events" and report[0][1] is not None
    assert report[0][2].startswith("column At: ")
