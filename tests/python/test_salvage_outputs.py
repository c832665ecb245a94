"""Salvage for every output: each output written from a salvaged database keeps the rows salvage
keeps, in the output's own forms, and carries the loss report beside the data."""

from __future__ import annotations

import csv
import io
import json
import math
import os
import random
import sqlite3
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import _tamarack as tk
import tamarack
from salvage_sweep import page_kind, plain_corpus_files
from sdf_fixtures import make, save
from tamarack.salvage import SalvagedDatabase, SalvageLoss
from tamarack.salvage_streams import ArrowUntilDamage, SalvagedArrowStream
from tamarack.salvage_report import summarise_losses
from test_dump_forms import COLUMNS, ROWS
import sdfwriter as w


@pytest.fixture(scope="module")
def every_type(tmp_path_factory: pytest.TempPathFactory) -> str:
    path, _ = make(tmp_path_factory.mktemp("types"), w.Table("T", COLUMNS, rows=ROWS))
    return path


def STEPPING_AT_ONCE(self: SalvagedDatabase, key: object, native: object, rows_in: object,  # noqa: N802
                     salvaged: Any) -> Any:
    """In place of ``_native_until_damage``: the walk that steps past damage from the first row."""
    return salvaged(0)


@pytest.fixture
def stepping_walk(monkeypatch: pytest.MonkeyPatch) -> None:
    """Salvage reads every table through the walk that steps past damage, as it reads a damaged
    one, instead of handing an intact table to the native paths: what the tests that hold the
    two forms equal compare."""
    monkeypatch.setattr(SalvagedDatabase, "_native_reads_whole", lambda self, table, columns: False)
    monkeypatch.setattr(SalvagedDatabase, "_native_until_damage", STEPPING_AT_ONCE)
    monkeypatch.setattr(SalvagedDatabase, "read_arrow", lambda self, table, columns=None, batch_rows=65536, *,
                        threads=None: self._known_arrow(table, columns, batch_rows, threads))


def test_an_intact_table_takes_the_native_paths(every_type: str, damaged_page: tuple[Path, int]) -> None:
    pytest.importorskip("pyarrow")
    intact = tamarack.open(every_type, salvage=True)
    # The native batches with no read before them; the table is known whole from then on.
    assert [type(batch) for batch in intact.read_arrow("T")] == [tk.ArrowBatch]
    assert type(intact.read_arrow("T")) is tk.ArrowTableStream
    assert type(intact.sql_script_pieces("T", "sqlite", 'INSERT INTO "T" VALUES')) is tk.SqlScriptPieces
    path, _ = damaged_page
    damaged = tamarack.open(path, salvage=True)
    assert sum(batch.num_rows for batch in damaged.read_arrow("Orders")) == 4
    # Through the Arrow PyCapsule, as pyarrow, DuckDB or polars take it, from databases that
    # have not read the table yet: the same rows as their batches.
    pa = pytest.importorskip("pyarrow")
    for source, table in ((path, "Orders"), (every_type, "T")):
        by_batches = [pa.record_batch(b) for b in tamarack.open(source, salvage=True).read_arrow(table)]
        stream = tamarack.open(source, salvage=True).read_arrow(table)
        assert type(stream) is ArrowUntilDamage
        # repr: the rows hold a NaN, which equals nothing
        assert repr(pa.table(stream).to_pylist()) == repr(pa.Table.from_batches(by_batches).to_pylist())
    assert type(damaged.read_arrow("Orders")) is SalvagedArrowStream
    pieces = damaged.sql_script_pieces("Customers", "sqlite", 'INSERT INTO "Customers" VALUES')
    assert "".join(text for text, _ in pieces) == 'INSERT INTO "Customers" VALUES\n  (7),\n  (8);\n'
    assert type(damaged.read_arrow("Customers")) is tk.ArrowTableStream


@pytest.mark.usefixtures("stepping_walk")
def test_salvaged_arrow_batches_equal_the_native_ones(every_type: str) -> None:
    pa = pytest.importorskip("pyarrow")
    native = tamarack.open(every_type).read_arrow("T")
    salvaged = tamarack.open(every_type, salvage=True).read_arrow("T", batch_rows=2)
    expected = pa.Table.from_batches([pa.record_batch(b) for b in native], schema=pa.schema(native))
    got = pa.Table.from_batches([pa.record_batch(b) for b in salvaged], schema=pa.schema(salvaged))
    assert got.schema == expected.schema
    # repr: the rows hold a NaN, which equals nothing
    assert repr(got.to_pylist()) == repr(expected.to_pylist())
    assert repr(pa.RecordBatchReader.from_stream(salvaged).read_all().to_pylist()) == repr(expected.to_pylist())
    assert salvaged.null_counts() == native.null_counts() and sum(native.null_counts()) > 0


@pytest.mark.parametrize("fmt, options", [
    ("csv", {}),
    ("csv", {"bytes_format": "hex", "delimiter": ";", "null": "NULL", "escape_formulas": True}),
    ("jsonl", {}),
    ("jsonl", {"bytes_format": "hex"}),
])  # fmt: skip
@pytest.mark.usefixtures("stepping_walk")
def test_salvaged_text_equals_the_native_text(every_type: str, fmt: str, options: dict[str, Any]) -> None:
    def text(db: tk.SqlceDatabase) -> str:
        out = io.StringIO(newline="")
        csv_options = None
        if fmt == "csv":
            csv_options = tamarack.CsvOptions(**{k: v for k, v in options.items() if k != "bytes_format"})
        tamarack.dump_table(db, "T", out, fmt, options.get("bytes_format", "base64"), csv_options=csv_options)  # type: ignore[arg-type]
        return out.getvalue()

    assert text(tamarack.open(every_type, salvage=True)) == text(tamarack.open(every_type))


def test_salvaged_sqlite_values_equal_the_native_ones(every_type: str) -> None:
    def values(db: tk.SqlceDatabase) -> list[Any]:
        rows = [row for batch, _ in db.sqlite_row_batches("T", 2) for row in batch]
        return [tuple(v.read() if isinstance(v, tk.LazyLob) else v for v in row) for row in rows]

    assert repr(values(tamarack.open(every_type, salvage=True))) == repr(values(tamarack.open(every_type)))


# ---- every output of a file with a damaged page ---------------------------------------------

PAGE = 4096
LOST_IDS = {2, 3}  # the rows of the damaged page


def tamarack_cli(*args: object, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    environment = {k: v for k, v in os.environ.items() if k != "TAMARACK_PASSWORD"}
    environment.update(env or {})
    return subprocess.run([sys.executable, "-m", "tamarack", *map(str, args)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=600, env=environment)


@pytest.fixture
def damaged_page(tmp_path: Path) -> tuple[Path, int]:
    """Orders (6 rows, 2 a page) with its second data page damaged, beside an intact Customers;
    the path and the damaged page."""
    orders = w.Table("Orders", [w.int_("Id"), w.nvarchar("Name", 20)],
                     rows=[(i, f"order {i}") for i in range(6)], rows_per_page=2)
    customers = w.Table("Customers", [w.int_("Id")], rows=[(7,), (8,)])
    _, written = make(tmp_path, orders, customers, shuffle_pages=False)
    lost = written.layout.tables["Orders"].data_pages_physical[1]
    data = bytearray(written.data)
    data[lost * PAGE + 2000] ^= 0x40
    path = tmp_path / "damaged.sdf"
    path.write_bytes(bytes(data))
    return path, lost


@pytest.fixture(scope="module")
def damaged_midway(tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    """Notes (300 rows, 10 a page, every 7th with a long value in a page chain, every 5th with a
    NaN, which a T-SQL script writes as NULL, noted) with a data page in its middle zeroed, and
    with the long value of row 154 unmapped: a walk meets the damage after 150 rows."""
    directory = tmp_path_factory.mktemp("midway")
    table = w.Table("Notes", [w.int_("Id", identity=(0, 1)), w.ntext("Text"), w.float_("F")],
                    rows=[(i, "x" * 1000 if i % 7 == 0 else None if i % 11 == 0 else f"note {i}",
                           math.nan if i % 5 == 0 else i / 2) for i in range(300)], rows_per_page=10)
    _, written = make(directory, table, shuffle_pages=False)
    page = written.layout.tables["Notes"].data_pages_physical[15]
    data = bytearray(written.data)
    data[page * PAGE : (page + 1) * PAGE] = bytes(PAGE)
    unmapped = w.damage.break_long_value(written, "Notes", 154, "Text")
    return {"data page": save(directory, bytes(data), "page.sdf"), "long value": save(directory, unmapped, "lob.sdf")}


@pytest.mark.parametrize("damage", ["data page", "long value"])
@pytest.mark.parametrize("fmt", ["csv", "jsonl", "arrow"])
@pytest.mark.parametrize("threads", [1, 4])
def test_an_output_that_meets_damage_midway_goes_on_with_the_walk_that_steps_past_it(
        damaged_midway: dict[str, str], monkeypatch: pytest.MonkeyPatch, damage: str, fmt: str, threads: int) -> None:
    # The native pieces come as they are made, until the damage; the rest is the stepping walk's.
    def text(db: tk.SqlceDatabase) -> list[str]:
        if fmt == "arrow":
            pa = pytest.importorskip("pyarrow")
            batches = [pa.record_batch(batch) for batch in db.read_arrow("Notes", batch_rows=16, threads=threads)]
            return [repr(row) for batch in batches for row in batch.to_pylist()]
        chunks = db.text_row_chunks("Notes", fmt, keys=['"Id": ', '"Text": ', '"F": '],
                                    real_columns=[False, False, False], chunk_rows=16, threads=threads)
        return "".join(text for text, _ in chunks).splitlines()

    salvaged = tamarack.open(damaged_midway[damage], salvage=True)
    got = text(salvaged)
    monkeypatch.setattr(SalvagedDatabase, "_native_until_damage", STEPPING_AT_ONCE)
    stepping = tamarack.open(damaged_midway[damage], salvage=True)
    assert got == text(stepping)
    assert len(got) == (290 if damage == "data page" else 300)
    assert salvaged.losses == stepping.losses and salvaged.losses
    assert text(salvaged) == got  # read again: the stepping walk at once, the losses noted again
    assert len(salvaged.losses) == 2 * len(stepping.losses)
    if fmt == "arrow":  # the NULL counts of the rows kept, read natively until the damage
        counts = tamarack.open(damaged_midway[damage], salvage=True).read_arrow("Notes").null_counts()
        assert counts == [0, sum("'Text': None" in row for row in got), 0] and counts[1] > 20


@pytest.mark.parametrize("damage", ["data page", "long value"])
@pytest.mark.parametrize("dialect", ["tsql", "postgresql", "sqlite"])
def test_a_sql_script_that_meets_damage_midway_goes_on_with_the_walk_that_steps_past_it(
        damaged_midway: dict[str, str], monkeypatch: pytest.MonkeyPatch, damage: str, dialect: str) -> None:
    # The first threads' shares come from the native walk, the statement the damage left open
    # ended: the same rows and notes as the stepping walk's, its statements cut in other places.
    def script(db: tk.SqlceDatabase) -> tuple[str, int, list[str]]:
        out = io.StringIO(newline="")
        rows, warnings = tamarack.write_sql_script(db, out, dialect, threads=4)  # type: ignore[arg-type]
        return out.getvalue(), rows, warnings

    def lines(text: str) -> tuple[list[str], list[str]]:
        """The rows' lines, and the other lines but the statements' heads."""
        every = text.splitlines()
        return ([line.rstrip(",;") for line in every if line.startswith("  (")],
                [line for line in every if not line.startswith(("  (", "INSERT INTO"))])

    text, rows, warnings = script(tamarack.open(damaged_midway[damage], salvage=True))
    monkeypatch.setattr(SalvagedDatabase, "_native_until_damage", STEPPING_AT_ONCE)
    stepping, stepping_rows, stepping_warnings = script(tamarack.open(damaged_midway[damage], salvage=True))
    assert (lines(text), rows, warnings) == (lines(stepping), stepping_rows, stepping_warnings)
    assert text != stepping  # the native statements were taken
    assert rows == (290 if damage == "data page" else 300)
    assert (dialect == "tsql") == any("values of column" in warning for warning in warnings)
    if dialect == "sqlite":
        with sqlite3.connect(":memory:") as connection:
            connection.executescript(text)
            assert connection.execute('SELECT count(*) FROM "Notes"').fetchone() == (rows,)


@pytest.mark.parametrize("name", ["chinook-40", "umbraco-40"])
def test_text_of_real_files_with_a_zeroed_data_page_equals_the_stepping_walks(
        corpus_dir: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, name: str) -> None:
    data = dict(plain_corpus_files())[name]
    pages = random.Random(3).sample([p for p in range(len(data) // PAGE) if page_kind(data, p) == "data"], 6)
    path = tmp_path / "damaged.sdf"

    def text(table: str) -> tuple[str, list[SalvageLoss]]:
        db = tamarack.open(path, salvage=True)
        schema = db.table_schema(table)
        chunks = db.text_row_chunks(table, "jsonl", keys=[f'"{c.name}": ' for c in schema],
                                    real_columns=[c.type_name == "real" for c in schema], chunk_rows=7)
        return "".join(text for text, _ in chunks), db.losses

    failovers = 0
    for page in pages:
        damaged = bytearray(data)
        damaged[page * PAGE : (page + 1) * PAGE] = bytes(PAGE)
        path.write_bytes(bytes(damaged))
        for table in tamarack.open(path, salvage=True).list_tables():
            with monkeypatch.context() as stepping:
                stepping.setattr(SalvagedDatabase, "_native_until_damage", STEPPING_AT_ONCE)
                expected = text(table)
            got = text(table)
            assert got == expected, (page, table)
            failovers += any(loss.table == table for loss in got[1])
    assert failovers > 0  # some of the pages are a table's (others: index pages, older copies)


def _sqlite_ids(path: Path, table: str) -> list[int]:
    with sqlite3.connect(path) as connection:
        return [i for (i,) in connection.execute(f'SELECT "Id" FROM "{table}" ORDER BY 1')]


def _sqlite_report(path: Path) -> list[tuple[Any, ...]]:
    with sqlite3.connect(path) as connection:
        return connection.execute('SELECT table_name, page, slot, kind FROM "_tamarack_salvage_report"').fetchall()


def _csv_rows(path: Path) -> list[dict[str, str | None]]:
    with open(path, newline="", encoding="utf-8") as handle:
        rows = list(csv.reader(handle))
    return [{k: (v if v != "" else None) for k, v in zip(rows[0], row, strict=True)} for row in rows[1:]]


def _jsonl_rows(path: Path) -> list[dict[str, Any]]:
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def _parquet_rows(path: Path) -> list[dict[str, Any]]:
    return list(pytest.importorskip("pyarrow.parquet").read_table(path).to_pylist())


READERS = {"csv": _csv_rows, "jsonl": _jsonl_rows, "parquet": _parquet_rows}


def _report_key(row: dict[str, Any]) -> tuple[Any, ...]:
    page = row["page"]
    return (row["table_name"], None if page is None else int(page), row["slot"], row["kind"])


def _directory(out: Path, fmt: str) -> tuple[dict[str, list[int]], list[tuple[Any, ...]]]:
    read = READERS[fmt]
    ids = {table: sorted(int(row["Id"]) for row in read(out / f"{table}.{fmt}")) for table in ("Orders", "Customers")}
    return ids, [_report_key(row) for row in read(out / f"_tamarack_salvage_report.{fmt}")]


def _sql_script(out: Path, tmp_path: Path) -> tuple[dict[str, list[int]], list[tuple[Any, ...]]]:
    loaded = tmp_path / "loaded.sqlite"
    with sqlite3.connect(loaded) as connection:
        connection.executescript(out.read_text(encoding="utf-8"))
    report = [_report_key(row) for row in _csv_rows(Path(f"{out}.salvage_report.csv"))]
    return {table: _sqlite_ids(loaded, table) for table in ("Orders", "Customers")}, report


def _workbook(out: Path) -> tuple[dict[str, list[int]], list[tuple[Any, ...]]]:
    import openpyxl

    book = openpyxl.load_workbook(out, read_only=True)
    ids = {name: sorted(int(row[0]) for row in book[name].iter_rows(min_row=2, values_only=True))
           for name in ("Orders", "Customers")}  # fmt: skip
    report = [_report_key(row) for row in _csv_rows(Path(f"{out}.salvage_report.csv"))]
    return ids, report


# (command-line arguments after FILE, where the output is, how to read it back)
OUTPUTS = [
    pytest.param(["OUT.sqlite"], "sqlite", id="sqlite"),
    pytest.param(["OUT", "--format", "parquet"], "parquet", id="parquet"),
    pytest.param(["OUT.sql", "--dialect", "sqlite"], "script", id="sql-script"),
    pytest.param(["OUT.xlsx"], "xlsx", id="excel"),
    pytest.param(["--to", "OUT", "--format", "sqlite"], "batch-sqlite", id="batch-sqlite"),
    pytest.param(["--to", "OUT", "--format", "csv"], "batch-csv", id="batch-csv"),
    pytest.param(["--to", "OUT", "--format", "jsonl"], "batch-jsonl", id="batch-jsonl"),
    pytest.param(["--to", "OUT", "--format", "parquet"], "batch-parquet", id="batch-parquet"),
]


@pytest.mark.parametrize("arguments, kind", OUTPUTS)
def test_every_output_gets_the_salvaged_rows_and_the_report(
    damaged_page: tuple[Path, int], tmp_path: Path, arguments: list[str], kind: str
) -> None:
    if "parquet" in kind or kind == "xlsx":
        pytest.importorskip("pyarrow")
    if kind == "xlsx":
        pytest.importorskip("xlsxwriter")
        pytest.importorskip("openpyxl")
    path, lost = damaged_page
    out = tmp_path / arguments[0] if arguments[0] != "--to" else tmp_path / "OUT"
    given = [out if a.startswith("OUT") else a for a in arguments]
    strict = tamarack_cli("export", path, *given)
    assert strict.returncode in (1, 4), strict.stderr  # refused without --salvage (a batch: the file failed)
    result = tamarack_cli("export", path, *given, "--salvage", "--force")
    assert result.returncode == 7, result.stderr
    if kind == "sqlite":
        ids = {table: _sqlite_ids(out, table) for table in ("Orders", "Customers")}
        report = _sqlite_report(out)
    elif kind == "parquet":
        ids, report = _directory(out, "parquet")
    elif kind == "script":
        ids, report = _sql_script(out, tmp_path)
    elif kind == "xlsx":
        ids, report = _workbook(out)
    elif kind == "batch-sqlite":
        ids = {table: _sqlite_ids(out / "damaged.sqlite", table) for table in ("Orders", "Customers")}
        report = _sqlite_report(out / "damaged.sqlite")
    else:
        ids, report = _directory(out / "damaged", kind.removeprefix("batch-"))
    assert ids == {"Orders": [i for i in range(6) if i not in LOST_IDS], "Customers": [7, 8]}
    # the whole page (no slot), and the rows its root counts that no page held
    assert report == [("Orders", lost, None, "page"), ("Orders", None, None, "missing rows")]
    lost_lines = [line for line in result.stderr.splitlines() if "lost from" in line]
    if kind.startswith("batch"):
        assert lost_lines == [] and "1 with losses (2)" in result.stdout
    else:
        assert len(lost_lines) == 1 and "lost from table Orders: 1 page" in lost_lines[0]
        assert f"page {lost}" in lost_lines[0] and "stores 6 rows but its pages hold 4" in lost_lines[0]


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_dump_salvage(damaged_page: tuple[Path, int], tmp_path: Path, fmt: str) -> None:
    path, lost = damaged_page
    one = tamarack_cli("dump", path, "Orders", "--format", fmt, "--salvage")
    assert one.returncode == 7 and "lost from table Orders: 1 page" in one.stderr
    assert tamarack_cli("dump", path, "Orders", "--format", fmt).returncode == 4
    out = tmp_path / "dump"
    every = tamarack_cli("dump", path, "--all", "--to", out, "--format", fmt, "--salvage")
    assert every.returncode == 7, every.stderr
    ids, report = _directory(out, fmt)
    assert ids == {"Orders": [0, 1, 4, 5], "Customers": [7, 8]}
    assert report == [("Orders", lost, None, "page"), ("Orders", None, None, "missing rows")]
    rows = (_csv_rows if fmt == "csv" else _jsonl_rows)(out / f"Orders.{fmt}")
    assert rows == [row for row in _plain_text_rows(path, fmt) if int(str(row["Id"])) not in LOST_IDS]


def _plain_text_rows(path: Path, fmt: str) -> list[dict[str, Any]]:
    """What the intact rows of Orders look like in the text form."""
    return [{"Id": str(i) if fmt == "csv" else i, "Name": f"order {i}"} for i in range(6)]


def test_the_sql_scripts_of_every_dialect_keep_the_salvaged_rows(damaged_page: tuple[Path, int], tmp_path: Path) -> None:
    path, _ = damaged_page
    for dialect in ("tsql", "postgresql"):
        out = tmp_path / f"{dialect}.sql"
        result = tamarack_cli("export", path, out, "--dialect", dialect, "--salvage")
        assert result.returncode == 7, result.stderr
        assert "(6 rows)" in result.stdout  # 4 of Orders, 2 of Customers
        assert "2 losses listed in" in result.stdout and Path(f"{out}.salvage_report.csv").exists()


def test_postgresql_export_salvage(damaged_page: tuple[Path, int], postgres: Any, pg_database: str) -> None:
    pytest.importorskip("adbc_driver_postgresql.dbapi")
    path, lost = damaged_page
    uri = postgres.uri(pg_database)
    result = tamarack_cli("export", path, uri, "--salvage")
    assert result.returncode == 7, result.stderr
    assert "lost from table Orders: 1 page" in result.stderr
    ids = postgres.psql(pg_database, "-c", 'SELECT "Id" FROM "Orders" ORDER BY 1').stdout.split()
    assert ids == ["0", "1", "4", "5"]
    report = postgres.psql(pg_database, "-c", "SELECT table_name, page, coalesce(slot, -1), kind "
                           "FROM _tamarack_salvage_report").stdout.splitlines()
    assert report == [f"Orders|{lost}|-1|page", "Orders||-1|missing rows"]
    again = tamarack_cli("export", path, uri, "--salvage")
    assert again.returncode != 0 and "already exists" in again.stderr
    assert tamarack_cli("export", path, uri, "--salvage", "--if-exists", "replace").returncode == 7


def test_batch_salvage_summary(damaged_page: tuple[Path, int], tmp_path: Path) -> None:
    path, _ = damaged_page
    sound = tmp_path / "sound.sdf"
    w.write(w.Database([w.Table("T", [w.int_("x")], rows=[(1,)])]), sound)
    summary = tmp_path / "summary.json"
    result = tamarack_cli("export", path, sound, "--to", tmp_path / "out", "--salvage", "--summary", summary)
    assert result.returncode == 7, result.stderr
    files = {Path(f["input"]).name: f for f in json.loads(summary.read_text())["files"]}
    assert files["damaged.sdf"]["losses"] == 2 and files["sound.sdf"]["losses"] == 0
    assert files["damaged.sdf"]["loss_summary"][0].startswith("lost from table Orders: 1 page")
    assert json.loads(summary.read_text())["totals"]["losses"] == 2
    warned = [line for line in result.stderr.splitlines() if "losses" in line]
    assert len(warned) == 1 and "damaged.sdf: 2 losses" in warned[0]
    # the sound file's report is there, and empty: nothing was lost
    assert _sqlite_report(tmp_path / "out" / "sound.sqlite") == []
    assert tamarack_cli("export", sound, "--to", tmp_path / "out2", "--salvage").returncode == 0


# ---- the summary lines ------------------------------------------------------------------------

L = SalvageLoss
ROW_LOSSES = [L("InvoiceLine", 40 + i // 100, i % 100, f"row {i} damaged", kind="row") for i in range(2242)]


@pytest.mark.parametrize("losses, lines", [
    pytest.param([], [], id="nothing"),
    pytest.param(ROW_LOSSES, ["lost from table InvoiceLine: 2242 rows; first (page 40, slot 0): row 0 damaged"],
                 id="thousands of rows, one line"),
    pytest.param([L("Track", 71, None, "page 71 damaged"), L("Track", None, None, "stores 9 rows", kind="missing rows")],
                 ["lost from table Track: 1 page; first (page 71): page 71 damaged; stores 9 rows"],
                 id="a page and the rows it held: 1 page"),
    pytest.param([L("Track", None, None, "stores 9 rows but its pages hold 7", kind="missing rows")],
                 ["lost from table Track: rows that no readable page holds: stores 9 rows but its pages hold 7"],
                 id="rows missing alone"),
    pytest.param([L("", None, None, "page 12 of the catalog"), L("T", 3, 1, "lob", "Notes", kind="long value"),
                  L("T", 3, 2, "lob", "Notes", kind="long value"), L("T", None, None, "foreign keys left out: x",
                                                                   kind="keys")],
                 ["lost from the catalog: 1 page; first: page 12 of the catalog",
                  "lost from table T: 2 long values; first (page 3, slot 1): lob",
                  "lost from table T: foreign keys left out: x"], id="catalog, long values, keys"),
    pytest.param([L("", None, None, "page 14 of table Invoice"), L("Invoice", None, None, "page 14 of table Invoice"),
                  *ROW_LOSSES[:1], *ROW_LOSSES[:1]],
                 ["lost from table Invoice: 1 page; first: page 14 of table Invoice",
                  "lost from table InvoiceLine: 1 row; first (page 40, slot 0): row 0 damaged"],
                 id="a loss met twice counts once, as the table's"),
])  # fmt: skip
def test_the_summary_is_one_line_per_table_and_kind(losses: list[SalvageLoss], lines: list[str]) -> None:
    assert summarise_losses(losses) == lines


def test_broken_references_are_one_warning_per_table_they_refer_to(tmp_path: Path) -> None:
    index, key = w.primary_key("PK_Parents", ["Id"])
    parents = w.Table("Parents", [w.int_("Id", nullable=False)], rows=[(1,)], indexes=[index], constraints=[key])
    children = w.Table("Children", [w.int_("Parent")], rows=[(1,), *((100 + i,) for i in range(12))],
                       constraints=[w.foreign_key("FK_Children_Parents", ["Parent"], "Parents", "PK_Parents")])
    path, _ = make(tmp_path, parents, children)
    exported = {t.name: t for t in tamarack.to_sqlite(tamarack.open(path), tmp_path / "out.sqlite")}
    assert exported["Children"].warnings == (
        "12 rows of table Children refer to rows that table Parents does not have "
        "(rows 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 and 2 more)",
    )


def test_recover_changed_only_counts_the_tables_that_kept_rows(tmp_path: Path) -> None:
    # Orders: an older copy of a page whose rows did not change; Items: a deleted row
    orders = w.Table("Orders", [w.int_("Id")], rows=[(i,) for i in range(6)], rows_per_page=2, stale_copy_pages=(1,))
    items = w.Table("Items", [w.int_("Id")], rows=[(i,) for i in range(3)])
    _, written = make(tmp_path, orders, items, shuffle_pages=False)
    deleted = w.damage.set_stored_row_count(w.damage.free_row_slot(written, "Items", 1), "Items", 2)
    path = tmp_path / "deleted.sdf"
    path.write_bytes(deleted.data)
    every = tamarack_cli("recover", path, tmp_path / "all.sqlite")
    assert every.returncode == 0 and "recovered 3 rows from 2 tables" in every.stdout, every.stdout
    changed = tamarack_cli("recover", path, tmp_path / "changed.sqlite", "--changed-only")
    assert changed.returncode == 0 and "recovered 1 row from 1 table " in changed.stdout, changed.stdout


# ---- a zeroed page of a real file --------------------------------------------------------------

@pytest.mark.parametrize("page", [
    14,  # the root of Invoice: every InvoiceLine row refers to an Invoice row that is gone
    19,  # the root of Track
    71,  # the data page of Playlist
])  # fmt: skip
def test_a_zeroed_page_of_chinook_is_told_in_a_few_lines(corpus_dir: Path, tmp_path: Path, page: int) -> None:
    data = bytearray((corpus_dir / "chinook-40.sdf").read_bytes())
    data[page * PAGE : (page + 1) * PAGE] = bytes(PAGE)
    path = tmp_path / "zeroed.sdf"
    path.write_bytes(bytes(data))
    intact = tmp_path / "intact.sqlite"
    tamarack.to_sqlite(tamarack.open(corpus_dir / "chinook-40.sdf"), intact)
    out = tmp_path / "out.sqlite"
    result = tamarack_cli("export", path, out, "--salvage")
    assert result.returncode == 7, result.stderr
    assert len((result.stdout + result.stderr).splitlines()) < 50
    with sqlite3.connect(out) as connection:
        named = {table for (table,) in connection.execute("SELECT table_name FROM _tamarack_salvage_report")}
        lost = [line for line in result.stderr.splitlines() if "lost from" in line]
        assert len(lost) == len(named) == 1 and "1 page" in lost[0]
        connection.execute("ATTACH ? AS intact", (str(intact),))
        tables = [t for (t,) in connection.execute("SELECT name FROM intact.sqlite_schema WHERE type = 'table'")]
        for table in tables:
            rows = connection.execute(f'SELECT * FROM main."{table}"').fetchall()
            whole = connection.execute(f'SELECT * FROM intact."{table}"').fetchall()
            if table in named:
                assert set(rows) <= set(whole)  # never a row the file did not hold (a root is rebuilt)
            else:
                assert rows == whole, f"table {table} lost rows that the report does not name"


@pytest.mark.parametrize("dialect", ["tsql", "postgresql", "sqlite"])
@pytest.mark.usefixtures("stepping_walk")
def test_salvaged_sql_scripts_equal_the_native_ones(tmp_path: Path, dialect: str) -> None:
    # every type, and more rows than one INSERT holds with an identity whose counter is restarted
    many = w.Table("Many", [w.int_("Id", nullable=False, identity=(1, 1)), w.nvarchar("s", 30)],
                   rows=[(i, f"row {i} \udc00" if i % 7 == 0 else f"row {i}") for i in range(1, 2300)])
    path, _ = make(tmp_path, w.Table("T", COLUMNS, rows=ROWS), many)

    def script(db: tk.SqlceDatabase) -> tuple[str, int, list[str]]:
        out = io.StringIO(newline="")
        rows, warnings = tamarack.write_sql_script(db, out, dialect)  # type: ignore[arg-type]
        return out.getvalue(), rows, warnings

    assert script(tamarack.open(path, salvage=True)) == script(tamarack.open(path))


# ---- rows no table can take -------------------------------------------------------------------

@pytest.fixture
def held_aside(tmp_path: Path) -> tuple[Path, Path]:
    """People lost the catalog page of its column City (so it is held aside, its 5 rows in
    lost_and_found) beside an intact Pets; and a sibling file of the same schema."""
    people = w.Table("People", [w.int_("Id"), w.nvarchar("Name", 20), w.int_("Age"), w.nvarchar("City", 20)],
                     rows=[(i, f"name-{i}", 20 + i, f"city-{i}") for i in range(5)])
    pets = w.Table("Pets", [w.int_("Id"), w.nvarchar("Kind", 10)], rows=[(1, "cat"), (2, "dog")])
    written = w.build(w.Database([people, pets]), catalog_records_per_page=1)
    catalog = written.layout.catalog
    page = catalog.row_location(catalog.record_index(("column", "People", "City"))).physical_page
    data = bytearray(written.data)
    data[page * PAGE : (page + 1) * PAGE] = bytes(PAGE)
    path = tmp_path / "held.sdf"
    path.write_bytes(bytes(data))
    sibling = tmp_path / "sibling.sdf"
    sibling.write_bytes(w.build(w.Database([w.Table("People", people.columns), w.Table("Pets", pets.columns)])).data)
    return path, sibling


@pytest.mark.parametrize("arguments, where", [
    pytest.param(["OUT", "--format", "parquet"], "OUT", id="parquet"),
    pytest.param(["--to", "OUT", "--format", "csv"], "OUT/held", id="batch-csv"),
    pytest.param(["--to", "OUT", "--format", "jsonl"], "OUT/held", id="batch-jsonl"),
])  # fmt: skip
def test_directory_outputs_keep_the_rows_no_table_can_take(
    held_aside: tuple[Path, Path], tmp_path: Path, arguments: list[str], where: str
) -> None:
    path, sibling = held_aside
    fmt = arguments[-1]
    if fmt == "parquet":
        pytest.importorskip("pyarrow")
    given = [tmp_path / "OUT" if a == "OUT" else a for a in arguments]
    result = tamarack_cli("export", path, *given, "--salvage")
    assert result.returncode == 7, result.stderr
    out = tmp_path / where
    lost = READERS[fmt](out / f"lost_and_found.{fmt}")
    assert [(row["table_name"], int(row["slot"])) for row in lost] == [("People", i) for i in range(5)]
    assert not (out / f"People.{fmt}").exists()
    report = [_report_key(row) for row in READERS[fmt](out / f"_tamarack_salvage_report.{fmt}")]
    assert ("People", None, None, "table") in report

    # the sibling's schema gives People back under its name
    restored = tmp_path / "restored"
    given = [restored if a == "OUT" else a for a in arguments]
    result = tamarack_cli("export", path, *given, "--salvage", "--schema-from", sibling)
    assert result.returncode in (0, 7), result.stderr
    out = restored / Path(where).relative_to("OUT") if where != "OUT" else restored
    people = READERS[fmt](out / f"People.{fmt}")
    assert [(int(row["Id"]), row["City"]) for row in people] == [(i, f"city-{i}") for i in range(5)]
    assert not (out / f"lost_and_found.{fmt}").exists()


def test_postgresql_keeps_the_rows_no_table_can_take(held_aside: tuple[Path, Path], postgres: Any,
                                                      pg_database: str) -> None:
    pytest.importorskip("adbc_driver_postgresql.dbapi")
    path, _ = held_aside
    result = tamarack_cli("export", path, postgres.uri(pg_database), "--salvage")
    assert result.returncode == 7, result.stderr
    lost = postgres.psql(pg_database, "-c", "SELECT table_name, slot, length(record) > 0 FROM lost_and_found "
                         "ORDER BY slot").stdout.splitlines()
    assert lost == [f"People|{i}|t" for i in range(5)]
    kinds = postgres.psql(pg_database, "-c", "SELECT kind FROM _tamarack_salvage_report WHERE table_name = 'People'")
    assert kinds.stdout.split() == ["table"]
