"""A stored value out of its type's range, or placed by offsets that do not add up, is damage:
every output raises InvalidSdfError naming the column and the row, and check reports it."""

from __future__ import annotations

import datetime as dt
import io
import json
import shutil
import struct
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import _tamarack as tk
import tamarack
import sdfwriter as w
from sdf_fixtures import make, save
from sdfwriter import damage

pa = pytest.importorskip("pyarrow")


def datetime_raw(days: int, ticks: int) -> w.Raw:
    return w.Raw(struct.pack("<Ii", ticks, days))


# Every way a table's rows leave the reader; each must raise for the damaged row.
OUTPUTS: dict[str, Callable[[tk.SqlceDatabase], Any]] = {
    "dict rows": lambda db: db.read_table("T"),
    "row iterator": lambda db: list(db.iterate_table("T")),
    "arrow": lambda db: tamarack.read_arrow(db, "T", threads=1),
    "arrow, threads": lambda db: tamarack.read_arrow(db, "T", batch_rows=1, threads=3),
    "csv text": lambda db: tamarack.dump_table(db, "T", io.StringIO(), fmt="csv"),
    "json lines text": lambda db: tamarack.dump_table(db, "T", io.StringIO(), fmt="jsonl"),
    "sqlite rows": lambda db: list(db.sqlite_row_batches("T")),
    "sql script": lambda db: tamarack.write_sql_script(db, io.StringIO(), "postgresql", threads=1),
    "sql script, threads": lambda db: tamarack.write_sql_script(db, io.StringIO(), "tsql", threads=3),
}


def datetime_table(stored: w.Raw) -> w.Table:
    # Row 1 is the damaged one; rows 0 and 2 are sound.
    return w.Table("T", [w.int_("Id"), w.datetime_("When")],
                   rows=[(0, dt.datetime(2024, 1, 2)), (1, stored), (2, dt.datetime(1999, 12, 31))])


OUT_OF_RANGE = {
    "days far past 9999-12-31": datetime_raw(3_000_000, 0),
    "the day after 9999-12-31": datetime_raw(2_958_464, 0),
    "the day before 1753-01-01": datetime_raw(-53_691, 0),
    "a time of day of 24 hours": datetime_raw(0, 25_920_000),
    "the largest stored day": datetime_raw(2**31 - 1, 2**32 - 1),
}


@pytest.mark.parametrize("output", list(OUTPUTS))
@pytest.mark.parametrize("stored", list(OUT_OF_RANGE))
def test_a_datetime_out_of_range_raises_naming_column_and_row(tmp_path: Path, stored: str, output: str) -> None:
    path, _ = make(tmp_path, datetime_table(OUT_OF_RANGE[stored]))
    with tk.SqlceDatabase(path) as db, pytest.raises(tk.InvalidSdfError) as raised:
        OUTPUTS[output](db)
    message = str(raised.value)
    assert "column When: datetime out of its range" in message
    assert message.endswith("(row 1 of table T)")


@pytest.mark.parametrize("stored, expected", [
    (datetime_raw(-53_690, 0), dt.datetime(1753, 1, 1)),
    (datetime_raw(2_958_463, 25_919_999), dt.datetime(9999, 12, 31, 23, 59, 59, 997000)),
])
def test_the_ends_of_the_datetime_range_read(tmp_path: Path, stored: w.Raw, expected: dt.datetime) -> None:
    path, _ = make(tmp_path, datetime_table(stored))
    with tk.SqlceDatabase(path) as db:
        assert db.read_table("T")[1]["When"] == expected
        assert db.check() == []


def test_check_reports_the_value_with_its_place_and_reads_the_other_rows(tmp_path: Path) -> None:
    path, written = make(tmp_path, datetime_table(datetime_raw(3_000_000, 0)))
    with tk.SqlceDatabase(path) as db:
        problems = db.check()
        row = written.layout.tables["T"].row_fragments(1)[0]
        assert [(p.kind, p.severity, p.table, p.page, p.slot) for p in problems] == [
            (tk.ProblemKind.VALUE, tk.Severity.DAMAGE, "T", row.physical_page, row.slot)]
        assert "column When" in problems[0].message
        # The walk goes on after the damaged row: the rows around it are read.
        iterator = db.iterate_table("T")
        assert next(iterator)["Id"] == 0
        with pytest.raises(tk.InvalidSdfError, match=r"row 1 of table T"):
            next(iterator)
        assert next(iterator)["Id"] == 2


def two_texts_with_offsets(tmp_path: Path, first: int, second: int) -> str:
    """A row whose two nvarchar offsets are set to `first` and `second` (bit 15 kept)."""
    _, written = make(tmp_path, w.Table("T", [w.int_("Id"), w.nvarchar("A", 10), w.nvarchar("B", 10)],
                                        rows=[(0, "ab", "cd"), (1, "ef", "gh"), (2, "ij", "kl")]))
    plain = bytearray(written.plain)
    record = damage._record_at(plain, written.layout.tables["T"].row_fragments(1)[0])
    # The slot's link word, then the record: 4-byte header, 1 byte of null bitmap, the int, then
    # the offset array.
    entries = record + 4 + 4 + 1 + 4
    for k, start in enumerate((first, second)):
        old = struct.unpack_from("<H", plain, entries + 2 * k)[0]
        struct.pack_into("<H", plain, entries + 2 * k, (old & 0x8000) | start)
    return save(tmp_path, written.with_plain(plain), "offsets.sdf")


@pytest.mark.parametrize("first, second", [
    (0, 0x7FFF),  # A would end far past the variable data
    (3, 1),       # A would start after it ends
    (0, 5),       # B would start past the end of the variable data
])
@pytest.mark.parametrize("output", ["dict rows", "arrow", "csv text", "sqlite rows"])
def test_offsets_that_do_not_add_up_raise(tmp_path: Path, first: int, second: int, output: str) -> None:
    path = two_texts_with_offsets(tmp_path, first, second)
    with tk.SqlceDatabase(path) as db:
        with pytest.raises(tk.InvalidSdfError, match=r"variable-data offsets do not add up.*\(row 1 of table T\)$"):
            OUTPUTS[output](db)
        assert [p.kind for p in db.check()] == ["value"]


def test_sound_offsets_read(tmp_path: Path) -> None:
    # The same edit with the offsets the writer stored: the fixture itself is sound.
    path = two_texts_with_offsets(tmp_path, 0, 2)
    with tk.SqlceDatabase(path) as db:
        assert [r["B"] for r in db.read_table("T")] == ["cd", "gh", "kl"]
        assert db.check() == []


def test_problem_kinds_carry_the_verdict_the_cli_gives() -> None:
    notes = {kind for kind in tk.ProblemKind if kind.severity is tk.Severity.NOTE}
    assert notes == {"unused_page_damaged", "constraint_violation"}
    assert tk.ProblemKind("row") is tk.ProblemKind.ROW and f"{tk.ProblemKind.ROW}" == "row"
    assert json.dumps([tk.ProblemKind.VALUE]) == '["value"]'
    assert tamarack.ProblemKind is tk.ProblemKind and tamarack.Severity is tk.Severity


# -- a real file ---------------------------------------------------------------------------------

def chinook_with_invoice_date(corpus_dir: Path, tmp_path: Path, days: int) -> Path:
    """chinook-40 with the first invoice's date set to `days` after 1900-01-01, its page's
    checksum stamped again (as a careless repair would leave it)."""
    from sdfwriter.checksum import page_checksum

    data = bytearray((corpus_dir / "chinook-40.sdf").read_bytes())
    expected = json.loads((corpus_dir / "expected" / "chinook-40.json").read_text())
    first = expected["tables"]["Invoice"]["rows"][0]
    when = dt.datetime.fromisoformat(first[2][len("d:"):])
    stored = struct.pack("<Ii", (when.hour * 3600 + when.minute * 60 + when.second) * 300,
                         (when.date() - dt.date(1900, 1, 1)).days)
    at = data.find(stored)
    assert at > 0 and data.find(stored, at + 1) < 0
    struct.pack_into("<i", data, at + 4, days)
    page = at // 4096 * 4096
    struct.pack_into("<I", data, page, page_checksum(data[page:page + 4096]))
    path = tmp_path / "chinook-40-year-10113.sdf"
    path.write_bytes(data)
    return path


def test_a_real_file_with_a_year_out_of_range(corpus_dir: Path, tmp_path: Path) -> None:
    path = chinook_with_invoice_date(corpus_dir, tmp_path, 3_000_000)
    with tk.SqlceDatabase(str(path)) as db:
        assert [(p.kind, p.table, p.slot) for p in db.check()] == [("value", "Invoice", 0)]
        with pytest.raises(tk.InvalidSdfError, match=r"column InvoiceDate: .*\(row 0 of table Invoice\)$"):
            db.read_table("Invoice")
        # Every other table reads as the intact file's.
        assert len(db.read_table("InvoiceLine")) == 2240
    tool = shutil.which("tamarack", path=str(Path(sys.executable).parent))
    assert tool is not None
    checked = subprocess.run([tool, "check", str(path)], capture_output=True, text=True)
    assert checked.returncode == 4 and "value (table Invoice" in checked.stdout
    exported = subprocess.run([tool, "export", str(path), str(tmp_path / "out.sqlite")], capture_output=True, text=True)
    assert exported.returncode == 4, exported.stderr
    assert "is damaged" in exported.stderr and "row 0 of table Invoice" in exported.stderr
    assert "unexpected error" not in exported.stderr
    assert not (tmp_path / "out.sqlite").exists()
