"""The Excel export, read back with openpyxl: sheets, typed cells and formats, Excel's limits,
the command (one file, many files), and every real file's tables and values."""

from __future__ import annotations

import base64
import datetime
import decimal
import math
import os
import uuid
from pathlib import Path
from typing import Any

import pytest
import sdfwriter as w
from conftest import CORPUS, corpus_files, load_expected
from expected_values import LongValue, decode, long_value_digest
from test_cli import PASSWORD, run_cli

import tamarack

pytest.importorskip("xlsxwriter", reason="the Excel export needs XlsxWriter (tamarack[excel])")
pytest.importorskip("pyarrow", reason="the Excel export needs pyarrow (tamarack[excel])")
openpyxl = pytest.importorskip("openpyxl", reason="the workbooks are read back with openpyxl (the test extra)")
from openpyxl.utils.escape import unescape  # noqa: E402

from tamarack.excel import MAX_CELL_TEXT, sheet_name, to_excel, write_workbook  # noqa: E402

EXIT_USAGE = 2

ROWS = [
    (1, True, 1.5, decimal.Decimal("12.3400"), decimal.Decimal("-12.5"), "plain",
     datetime.datetime(2024, 2, 29, 12, 30, 15, 7000), b"\x00\xff", uuid.UUID(int=1), 2**40, 200, -7),
    (2, False, float("nan"), decimal.Decimal("0.0001"), decimal.Decimal("123456789.0123"), "=1+1",
     datetime.datetime(1753, 1, 1), b"", None, 2**60, 0, None),
    (3, None, None, None, None, None, None, None, None, None, None, None),
]  # fmt: skip


def typed_table() -> w.Table:
    columns = [
        w.int_("Id", nullable=False), w.bit("Flag"), w.float_("F"), w.numeric("N", 18, 4), w.money("M"),
        w.nvarchar("Text", 50), w.datetime_("When"), w.varbinary("Bin", 10), w.uniqueidentifier("Guid"),
        w.bigint("Big"), w.tinyint("Tiny"), w.smallint("Small"),
    ]  # fmt: skip
    return w.Table("Typed", columns, rows=ROWS)


@pytest.fixture(scope="module")
def typed(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, list[tamarack.ExcelTable]]:
    directory = tmp_path_factory.mktemp("excel")
    source = directory / "typed.sdf"
    w.write(w.Database([typed_table(), w.Table("Empty", [w.int_("v"), w.nvarchar("s", 5)])]), source)
    out = directory / "typed.xlsx"
    return out, to_excel(source, out)


def cells(sheet: Any) -> list[list[Any]]:
    return [[cell.value for cell in row] for row in sheet.iter_rows()]


def test_cells_are_typed(typed: tuple[Path, list[tamarack.ExcelTable]]) -> None:
    out, tables = typed
    book = openpyxl.load_workbook(out)
    assert book.sheetnames == ["Empty", "Typed"]
    sheet = book["Typed"]
    got = cells(sheet)
    assert got[0] == ["Id", "Flag", "F", "N", "M", "Text", "When", "Bin", "Guid", "Big", "Tiny", "Small"]
    assert got[1] == [1, True, 1.5, 12.34, -12.5, "plain", datetime.datetime(2024, 2, 29, 12, 30, 15, 7000),
                      "AP8=", "00000000-0000-0000-0000-000000000001", 2**40, 200, -7]  # fmt: skip
    # NaN has no Excel number; text that looks like a formula stays text; a date before 1900 and
    # an integer past 2^53 are text.
    assert got[2] == [2, False, "nan", 0.0001, 123456789.0123, "=1+1", "1753-01-01T00:00:00.000",
                      "", None, str(2**60), 0, None]  # fmt: skip
    assert got[3] == [3] + [None] * 11
    assert sheet["C3"].data_type == "s"
    assert sheet["F3"].data_type == "s"
    # Formats: money and numeric by their scale, datetimes as dates; a bold, frozen header.
    assert sheet["D2"].number_format == "0.0000"
    assert sheet["E2"].number_format == "#,##0.0000"
    assert sheet["G2"].number_format == "yyyy-mm-dd hh:mm:ss.000" and sheet["G2"].is_date
    assert all(cell.font.b for cell in sheet[1]) and not sheet["A2"].font.b
    assert sheet.freeze_panes == "A2"
    assert cells(book["Empty"]) == [["v", "s"]]
    typed_result = {table.name: table for table in tables}["Typed"]
    assert typed_result.rows == 3 and typed_result.sheets == ["Typed"]
    assert typed_result.warnings == [
        "table Typed, column F: 1 value that Excel cannot hold exactly as a number or date written as text",
        "table Typed, column When: 1 value that Excel cannot hold exactly as a number or date written as text",
        "table Typed, column Big: 1 value that Excel cannot hold exactly as a number or date written as text",
    ]


@pytest.mark.parametrize("name, taken, suffix, expected", [
    ("Orders", set(), "", "Orders"),
    ("a[b]c:d*e?f/g\\h", set(), "", "a_b_c_d_e_f_g_h"),
    ("x" * 40, set(), "", "x" * 31),
    ("x" * 40, {"x" * 31}, "", "x" * 27 + " (2)"),
    ("Orders", {"orders"}, "", "Orders (2)"),
    ("Orders", {"orders", "orders (2)"}, "", "Orders (3)"),
    ("x" * 40, set(), " (2)", "x" * 27 + " (2)"),
    ("'quoted'", set(), "", "quoted"),
    ("History", set(), "", "History (2)"),
    ("", set(), "", "Sheet"),
    ("tab\there", set(), "", "tab_here"),
])  # fmt: skip
def test_sheet_names(name: str, taken: set[str], suffix: str, expected: str) -> None:
    taken = set(taken)
    assert sheet_name(name, taken, suffix) == expected
    assert expected.casefold() in taken and len(expected) <= 31


def test_long_text_is_cut_and_long_tables_go_on(tmp_path: Path) -> None:
    long_text = "ab" * 20_000
    table = w.Table("Orders", [w.int_("Id"), w.ntext("Notes")], rows=[(i, long_text if i == 3 else f"n{i}") for i in range(7)])
    source = tmp_path / "long.sdf"
    w.write(w.Database([table]), source)
    out = tmp_path / "long.xlsx"
    # A sheet of 3 data rows stands for Excel's 1,048,575.
    (result,) = write_workbook(tamarack.open(source), out, max_rows=3, batch_rows=2)
    assert result.sheets == ["Orders", "Orders (2)", "Orders (3)"]
    book = openpyxl.load_workbook(out)
    assert book.sheetnames == result.sheets
    sheets = [cells(book[name]) for name in result.sheets]
    assert [rows[0] for rows in sheets] == [["Id", "Notes"]] * 3
    assert [row[0] for rows in sheets for row in rows[1:]] == list(range(7))
    assert all(book[name].freeze_panes == "A2" for name in result.sheets)
    assert sheets[1][1] == [3, long_text[:MAX_CELL_TEXT]]
    assert result.warnings == [
        "table Orders has 7 rows, more than a sheet holds (3): continued on 'Orders (2)', 'Orders (3)'",
        "table Orders, column Notes: 1 value longer than Excel's 32,767 characters cut to that length",
    ]


# ------------------------------------------------------------------------------------ the command


def test_export_command(tmp_path: Path) -> None:
    plain = tmp_path / "plain.sdf"
    secret = tmp_path / "secret.sdf"
    w.write(w.Database([typed_table()]), plain)
    w.write(w.Database([typed_table()]), secret, version=w.VERSION_35, encryption=w.AES128_SHA256, password=PASSWORD)
    out = tmp_path / "plain.xlsx"
    result = run_cli("export", plain, out)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"exported 1 table (3 rows) to {out}\n"
    assert "column Big: 1 value that Excel cannot hold exactly" in result.stderr
    assert openpyxl.load_workbook(out).sheetnames == ["Typed"]
    again = run_cli("export", plain, out)
    assert again.returncode == 1 and "already exists (use --force" in again.stderr
    assert run_cli("export", plain, out, "--force").returncode == 0
    # From an encrypted file the workbook is its owner's only.
    private = tmp_path / "secret.xlsx"
    assert run_cli("export", secret, private, env={"TAMARACK_PASSWORD": PASSWORD}).returncode == 0
    assert os.stat(private).st_mode & 0o777 == 0o600
    assert cells(openpyxl.load_workbook(private)["Typed"])[1][0] == 1
    # Many files: NAME.xlsx each.
    batch = run_cli("export", plain, secret, "--to", tmp_path / "many", "--format", "xlsx",
                    env={"TAMARACK_PASSWORD": PASSWORD})  # fmt: skip
    assert batch.returncode == 0, batch.stderr
    assert sorted(os.listdir(tmp_path / "many")) == ["plain.xlsx", "secret.xlsx"]
    assert os.stat(tmp_path / "many" / "secret.xlsx").st_mode & 0o777 == 0o600
    assert cells(openpyxl.load_workbook(tmp_path / "many" / "plain.xlsx")["Typed"]) == cells(openpyxl.load_workbook(out)["Typed"])


SQLITE_MAGIC = b"SQLite format 3\x00"
ZIP_MAGIC = b"PK\x03\x04"


@pytest.mark.parametrize("name, options, magic, hint", [
    ("x.xlsx", [], ZIP_MAGIC, None),
    ("x.XLSX", [], ZIP_MAGIC, None),
    ("x.sqlite", [], SQLITE_MAGIC, None),
    ("x.db", [], SQLITE_MAGIC, None),
    ("x", [], SQLITE_MAGIC, None),
    ("x", ["--format", "xlsx"], ZIP_MAGIC, None),
    ("x.sql", [], None, "add --dialect sqlite, tsql or postgresql"),
    ("x.csv", [], None, "tamarack dump FILE --all --to DIR"),
    ("x.jsonl", [], None, "tamarack dump FILE --all --to DIR --format jsonl"),
    ("x.parquet", [], None, "tamarack export FILE OUT_DIR --format parquet"),
    ("x.sdf", [], None, "give OUT.sqlite"),
    ("x.xls", [], None, "give OUT.xlsx"),
    ("x.xlsx", ["--format", "sqlite"], None, "names an Excel workbook, not sqlite"),
    ("x.sqlite", ["--format", "xlsx"], None, "names a SQLite database, not xlsx"),
    ("x.csv", ["--format", "xlsx"], None, "would be an Excel workbook under the name of a CSV file"),
    ("x.xlsx", ["--salvage"], ZIP_MAGIC, None),  # salvage goes with every output
])  # fmt: skip
def test_the_output_is_what_its_name_says(tmp_path: Path, name: str, options: list[str], magic: bytes | None,
                                          hint: str | None) -> None:  # fmt: skip
    source = tmp_path / "in.sdf"
    w.write(w.Database([w.Table("T", [w.int_("v")], rows=[(1,)])]), source)
    out = tmp_path / name
    result = run_cli("export", source, out, *options)
    if magic is None:
        assert result.returncode == EXIT_USAGE
        assert hint in result.stderr
        assert not out.exists()
    else:
        assert result.returncode == 0, result.stderr
        assert out.read_bytes()[: len(magic)] == magic


# ------------------------------------------------------------------------------------ real files


def excel_value(value: Any) -> Any:
    """What a cell holds for a stored value, as openpyxl reads it back."""
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, decimal.Decimal):
        return float(value)
    if isinstance(value, int) and abs(value) > 2**53:
        return str(value)
    if isinstance(value, datetime.datetime) and value.year < 1900:
        return value.isoformat(timespec="milliseconds")
    if isinstance(value, uuid.UUID):
        return str(value)
    if isinstance(value, bytes):
        return base64.b64encode(value).decode("ascii")
    if isinstance(value, str):
        return value[:MAX_CELL_TEXT]
    return value


def same(cell: Any, stored: Any, long_value: Any) -> bool:
    if isinstance(stored, LongValue):
        content = long_value.read()
        text = content if stored.is_text else base64.b64encode(content).decode("ascii")
        return long_value_digest(content) == stored.sha256_prefix and unescape(cell or "") == text[:MAX_CELL_TEXT]
    expected = excel_value(stored)
    if isinstance(expected, float) and not math.isfinite(expected):
        return cell == repr(expected)
    if isinstance(cell, str):
        cell = unescape(cell)  # control characters travel as _xHHHH_, which Excel reads back
    if isinstance(expected, float) and isinstance(cell, (int, float)):
        return float(cell) == expected or abs(float(cell) - expected) <= abs(expected) * 1e-15
    if isinstance(expected, datetime.datetime) and isinstance(cell, datetime.datetime):
        return abs(cell - expected) <= datetime.timedelta(microseconds=500)  # Excel's days hold ms
    return bool(cell == expected)


@pytest.mark.parametrize("name", [n for n in corpus_files() if "encrypted" not in n] or ["(no corpus)"])
def test_every_real_file_value_for_value(name: str, tmp_path: Path) -> None:
    if not (CORPUS / "expected").is_dir():
        pytest.skip(f"real-file corpus not present at {CORPUS}")
    expected = load_expected(name)["tables"]
    out = tmp_path / f"{name}.xlsx"
    result = run_cli("export", CORPUS / f"{name}.sdf", out)
    assert result.returncode == 0, result.stderr
    db = tamarack.open(CORPUS / f"{name}.sdf")
    tables = {table.name: table for table in write_workbook(db, tmp_path / "again.xlsx")}
    book = openpyxl.load_workbook(out, read_only=True)
    assert sorted(tables) == sorted(expected)
    for table, facts in expected.items():
        rows = list(book[tables[table].sheets[0]].iter_rows(values_only=True))
        assert list(rows[0]) == [column[1] for column in facts["schema"]], table
        assert len(rows) - 1 == facts["row_count"], table
        stored_rows = db.read_table(table)
        for index, (row, tagged_row) in enumerate(zip(rows[1:], facts["rows"])):
            stored = list(stored_rows[index].values())
            for column, (cell, tagged) in enumerate(zip(row, tagged_row)):
                assert same(cell, decode(tagged), stored[column]), (table, index, column, cell, tagged)


def test_names_and_text_that_xml_cannot_hold(tmp_path: Path) -> None:
    """Lone surrogates (in names and text), control characters and text that looks like
    Excel's own escapes all come back as they were written (a lone surrogate as U+FFFD)."""
    source = tmp_path / "odd.sdf"
    text = ["x\x01y\ufffez\uffff", "_x0041_", "tab\tand\r\nlines", "lone\ud800"]
    table = w.Table("odd\ud800:name", [w.int_("a\ud800b"), w.nvarchar("t", 50)], rows=list(enumerate(text)))
    w.write(w.Database([table]), source)
    out = tmp_path / "odd.xlsx"
    (result,) = to_excel(source, out)
    assert result.sheets == ["odd__name"]
    assert result.warnings == ["table 'odd\\ud800:name' is on the sheet 'odd__name' (Excel's rules for sheet names)"]
    rows = cells(openpyxl.load_workbook(out)["odd__name"])
    assert rows[0] == ["a\ufffdb", "t"]
    assert [unescape(row[1]) for row in rows[1:]] == [t.replace("\ud800", "\ufffd") for t in text]
