"""The integrity check finds each kind of damage once, where it is; recovery brings back rows
that the database no longer shows, with where they were found."""

from __future__ import annotations

import json
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

import _tamarack as tk
import sdfwriter as w
from conftest import corpus_files, load_expected
from sdf_fixtures import make, save

damage = w.damage


def orders(**knobs: object) -> w.Table:
    return w.Table(
        "Orders",
        [w.int_("Id", nullable=False), w.nvarchar("Name", 20), w.ntext("Notes")],
        rows=[(i, f"order {i}", "n" * (300 if i == 2 else 10)) for i in range(6)],
        indexes=[w.Index("PK_Orders", ["Id"])],
        constraints=[w.Constraint("PK_Orders", index="PK_Orders")],
        rows_per_page=2,
        **knobs,
    )


def where(written: w.WrittenFile, row: int) -> tuple[int, int]:
    location = written.layout.tables["Orders"].row_location(row)
    return location.physical_page, location.slot


def flip_header_byte(written: w.WrittenFile) -> w.WrittenFile:
    data = bytearray(written.data)
    data[600] ^= 0x01  # a header byte no reader interprets
    return w.WrittenFile(bytes(data), written.plain, written.layout, written.version, written.encryption,
                         written.password_units)


def zero_page(written: w.WrittenFile, page: int) -> bytes:
    data = bytearray(written.data)
    data[page * 4096 : (page + 1) * 4096] = bytes(4096)
    return bytes(data)


def flip_page_bit(written: w.WrittenFile, page: int) -> bytes:
    data = bytearray(written.data)
    data[page * 4096 + 1000] ^= 0x10
    return bytes(data)


def test_a_damaged_page_no_table_reads_is_listed_without_failing(tmp_path: Path) -> None:
    _, written = make(tmp_path, orders())
    data = bytearray(written.data)
    free = len(data) // 4096
    data += bytes(4096)
    data[free * 4096 + 100] = 1  # a page past everything the map names, its checksum wrong
    path = save(tmp_path, bytes(data), "unused.sdf")
    problems = tk.SqlceDatabase(path).check()
    assert [(p.kind, p.page) for p in problems] == [("unused_page_damaged", free)]
    result = tamarack_cli("check", path, "--json")
    assert result.returncode == 0 and json.loads(result.stdout)["ok"] is True


def stale_rows_page(written: w.WrittenFile) -> int:
    return written.layout.tables["Orders"].data_pages_physical[1]


# damage -> (kind, page and slot of the problem, or None where it has none)
DAMAGE = {
    "header checksum": (flip_header_byte, "header_checksum", lambda f: (0, None)),
    "broken row chain": (lambda f: damage.break_row_chain(f, "Orders", 1, "missing_slot"), "row", lambda f: where(f, 1)),
    "row chain to an unmapped page": (lambda f: damage.break_row_chain(f, "Orders", 1, "unmapped"), "row",
                                      lambda f: where(f, 1)),
    "row chain past the end": (lambda f: damage.break_row_chain(f, "Orders", 1, "past_end"), "row",
                               lambda f: where(f, 1)),
    "unreadable long value": (lambda f: damage.break_long_value(f, "Orders", 2, "Notes"), "row", lambda f: where(f, 2)),
    "long value past the end": (lambda f: damage.break_long_value(f, "Orders", 2, "Notes", "page_past_end"), "row",
                                lambda f: where(f, 2)),
    "rows missing": (lambda f: damage.set_stored_row_count(f, "Orders", 9), "row_count", lambda f: (None, None)),
    "page listed twice": (lambda f: damage.list_page_twice(f, "Orders", 0), "page_list",
                          lambda f: (f.layout.tables["Orders"].data_pages_physical[0], None)),
    "page of another owner": (lambda f: damage.set_owner(f, stale_rows_page(f), 77), "page_list",
                              lambda f: (stale_rows_page(f), None)),
    "page zeroed": (lambda f: zero_page(f, stale_rows_page(f)), "page_list", lambda f: (stale_rows_page(f), None)),
    "page with a bit flipped": (lambda f: flip_page_bit(f, stale_rows_page(f)), "page_checksum",
                                lambda f: (stale_rows_page(f), None)),
}


def test_a_sound_file_checks_clean(tmp_path: Path) -> None:
    path, _ = make(tmp_path, orders())
    assert tk.SqlceDatabase(path).check() == []


@pytest.mark.parametrize("case", sorted(DAMAGE))
def test_each_damage_is_one_problem_where_it_lies(tmp_path: Path, case: str) -> None:
    change, kind, place = DAMAGE[case]
    _, written = make(tmp_path, orders())
    path = save(tmp_path, change(written), "damaged.sdf")
    problems = tk.SqlceDatabase(path).check()
    assert [(p.kind, p.table, p.page, p.slot) for p in problems] == [
        (kind, None if kind == "header_checksum" else "Orders", *place(written))
    ], problems


def test_a_constraint_naming_no_index_is_a_problem(tmp_path: Path) -> None:
    table = w.Table("T", [w.int_("Id")], rows=[(1,)], constraints=[w.Constraint("PK_T", index="Missing")])
    path, _ = make(tmp_path, table)
    assert [(p.kind, p.table) for p in tk.SqlceDatabase(path).check()] == [("constraint", "T")]


@pytest.mark.parametrize("name", corpus_files())
def test_every_real_file_checks_clean(corpus_dir: Path, name: str) -> None:
    expected = load_expected(name)
    path = str(corpus_dir / f"{name}.sdf")
    db = tk.SqlceDatabase(path, expected["password"]) if expected.get("password") else tk.SqlceDatabase(path)
    assert db.check() == []


def tamarack_cli(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tamarack", *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=600)


def test_the_check_command(tmp_path: Path) -> None:
    sound, written = make(tmp_path, orders())
    assert tamarack_cli("check", sound).returncode == 0
    broken = save(tmp_path, damage.break_row_chain(written, "Orders", 1, "missing_slot"), "broken.sdf")
    result = tamarack_cli("check", broken, "--json")
    assert result.returncode == 4
    report = json.loads(result.stdout)
    assert report["ok"] is False
    assert [(p["kind"], p["table"], p["page"], p["slot"]) for p in report["problems"]] == [("row", "Orders", *where(written, 1))]
    unmapped = save(tmp_path, damage.set_map_a_slot(written, 0, 0), "nomap.sdf")
    opened = tamarack_cli("check", unmapped, "--json")
    assert opened.returncode == 4 and json.loads(opened.stdout)["problems"][0]["kind"] == "open"


def test_recover_brings_back_stale_copies_and_freed_rows(tmp_path: Path) -> None:
    _, written = make(tmp_path, orders(stale_copy_pages=(1,)), shuffle_pages=False)
    deleted = damage.set_stored_row_count(damage.free_row_slot(written, "Orders", 4), "Orders", 5)
    path = save(tmp_path, deleted, "deleted.sdf")
    db = tk.SqlceDatabase(path)
    assert [row["Id"] for row in db.read_table("Orders")] == [0, 1, 2, 3, 5]
    stale_page = next(p for p, logical in written.layout.stale_pages
                      if logical == written.layout.tables["Orders"].data_pages[1])
    found = [(t, p, s, source, row["Id"]) for t, p, s, source, row in db.recover_rows()]
    assert sorted(found) == sorted([
        ("Orders", stale_page, where(written, 2)[1], "stale_page", 2),
        ("Orders", stale_page, where(written, 3)[1], "stale_page", 3),
        ("Orders", *where(written, 4), "free_slot", 4),
    ])

    out = tmp_path / "recovered.sqlite"
    assert tamarack_cli("recover", path, str(out)).returncode == 0
    with sqlite3.connect(out) as connection:
        tables = [name for (name,) in connection.execute("SELECT name FROM sqlite_schema WHERE type = 'table'")]
        rows = connection.execute(
            'SELECT "Id", "Name", "Notes", _tamarack_page, _tamarack_slot, _tamarack_source FROM "recovered_Orders" '
            'ORDER BY "Id"').fetchall()
    assert tables == ["recovered_Orders"]
    assert rows[-1] == (4, "order 4", "n" * 10, *where(written, 4), "free_slot")
    assert rows[0][:3] == (2, "order 2", "n" * 300) and rows[0][5] == "stale_page"
    # rows 2 and 3 of the older page copy equal live rows; row 4 was deleted
    with sqlite3.connect(out) as connection:
        marks = connection.execute('SELECT "Id", _tamarack_live_copy FROM "recovered_Orders" ORDER BY "Id"').fetchall()
    assert marks == [(2, 1), (3, 1), (4, 0)]
    changed = tmp_path / "changed.sqlite"
    assert tamarack_cli("recover", path, str(changed), "--changed-only").returncode == 0
    with sqlite3.connect(changed) as connection:
        assert connection.execute('SELECT "Id", _tamarack_live_copy FROM "recovered_Orders"').fetchall() == [(4, 0)]


@pytest.mark.parametrize("name, rows, pages", [("umbraco-40", 301, 10), ("northwind-35", 0, 0)])
def test_recover_on_real_files(corpus_dir: Path, name: str, rows: int, pages: int) -> None:
    # northwind-35's five pages the map no longer names are older copies of catalog pages: no
    # table's rows are on them.
    found = tk.SqlceDatabase(str(corpus_dir / f"{name}.sdf")).recover_rows()
    assert len(found) == rows and len({page for _, page, _, _, _ in found}) == pages
    assert {source for *_, source, _ in found} <= {"stale_page"}
