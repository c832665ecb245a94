"""Choosing the tables of an export or a dump (``--tables A,B``, ``--exclude C``,
``tamarack.open(path, tables=..., exclude=...)``): every output writes exactly the chosen tables
with their rows, leaves out (with a warning) the foreign keys to a table not chosen, and refuses
a name the file lacks before writing anything."""

from __future__ import annotations

import json
import sqlite3
from pathlib import Path

import pytest

import tamarack
from conftest import CORPUS, load_expected
from tamarack.cli.program import main
from test_keys import _shop

LEFT_OUT = "foreign key FK_Orders_Customer of table Orders left out: it refers to Customers, which is not exported"


@pytest.fixture
def shop(tmp_path: Path) -> Path:
    """Customers, Orders (two foreign keys to Customers) and Notes."""
    path = tmp_path / "shop.sdf"
    _shop(path)
    return path


def _sqlite_tables(path: Path) -> dict[str, list[tuple[object, ...]]]:
    with sqlite3.connect(path) as connection:
        names = [n for (n,) in connection.execute("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")]
        return {n: connection.execute(f'SELECT * FROM "{n}"').fetchall() for n in names}


def _read(out: Path, kind: str) -> set[str]:
    """The tables an output holds."""
    if kind == "sqlite":
        return set(_sqlite_tables(out))
    if kind == "batch":
        return set(_sqlite_tables(out / "shop.sqlite"))
    if kind == "xlsx":
        openpyxl = pytest.importorskip("openpyxl")
        return set(openpyxl.load_workbook(out, read_only=True).sheetnames)
    if kind == "sql":
        connection = sqlite3.connect(":memory:")
        connection.executescript(out.read_text(encoding="utf-8"))
        return {n for (n,) in connection.execute("SELECT name FROM sqlite_schema WHERE type = 'table'")}
    return {p.stem for p in out.iterdir()}  # one file per table


OUTPUTS = [
    # (kind, the command's arguments after FILE and before the choice; OUT is the output)
    ("sqlite", ["export", "{file}", "{out}"]),
    ("parquet", ["export", "{file}", "{out}", "--format", "parquet"]),
    ("sql", ["export", "{file}", "{out}", "--dialect", "sqlite"]),
    ("xlsx", ["export", "{file}", "{out}"]),
    ("dump", ["dump", "{file}", "--all", "--to", "{out}"]),
    ("batch", ["export", "{file}", "--to", "{out}"]),
]
CHOICES = [
    (["--tables", "Orders,Notes"], {"Orders", "Notes"}, True),
    (["--tables", "Orders", "--tables", "Customers"], {"Orders", "Customers"}, False),
    (["--exclude", "Notes"], {"Customers", "Orders"}, False),
    (["--tables", "Orders,Notes,Customers", "--exclude", "Customers"], {"Orders", "Notes"}, True),
]


@pytest.mark.parametrize("kind, command", OUTPUTS, ids=[o[0] for o in OUTPUTS])
@pytest.mark.parametrize("choice, tables, keys_left_out", CHOICES, ids=["tables", "repeated", "exclude", "both"])
def test_every_output_writes_the_chosen_tables(
    shop: Path, tmp_path: Path, capsys, kind: str, command: list[str], choice: list[str], tables: set[str],
    keys_left_out: bool,
) -> None:  # fmt: skip
    if kind in ("parquet", "xlsx"):
        pytest.importorskip("pyarrow")
        pytest.importorskip("xlsxwriter" if kind == "xlsx" else "pyarrow")
    out = tmp_path / {"sqlite": "out.sqlite", "sql": "out.sql", "xlsx": "out.xlsx"}.get(kind, "out")
    args = [a.format(file=shop, out=out) for a in command]
    assert main([*args, *choice]) == 0
    assert _read(out, kind) == tables
    err = capsys.readouterr().err
    # Outputs that carry foreign keys say which they leave out (a batch reports files only).
    assert (LEFT_OUT in err) == (keys_left_out and kind in ("sqlite", "sql")), err


def test_chosen_rows_and_keys_are_the_files(shop: Path, tmp_path: Path) -> None:
    full, chosen = tamarack.open(shop), tamarack.open(shop, tables=["Notes", "Orders"])
    assert chosen.list_tables() == ["Notes", "Orders"]  # the file's order
    assert [k.name for k in full.foreign_keys("Orders")] == ["FK_Orders_Customer", "FK_Orders_Referral"]
    assert chosen.foreign_keys("Orders") == [] and len(chosen.left_out_keys) == 2
    assert chosen.table_schema("Customers") == full.table_schema("Customers")  # still answered
    tamarack.to_sqlite(chosen, tmp_path / "out.sqlite")
    exported = _sqlite_tables(tmp_path / "out.sqlite")
    assert exported == {t: [tuple(row.values()) for row in full.read_table(t)] for t in ("Notes", "Orders")}
    with sqlite3.connect(tmp_path / "out.sqlite") as connection:
        assert connection.execute("PRAGMA foreign_key_list(Orders)").fetchall() == []
    salvaged = tamarack.open(shop, salvage=True, exclude=["Notes"])
    assert salvaged.list_tables() == ["Customers", "Orders"] and len(salvaged.foreign_keys("Orders")) == 2
    assert isinstance(salvaged, tamarack.salvage.SalvagedDatabase)


UNKNOWN = [
    (["export", "{file}", "{out}", "--tables", "Orders,orders2"], "no such table: orders2"),
    (["export", "{file}", "{out}", "--exclude", "notes"], "no such table: notes (did you mean Notes?)"),
    (["dump", "{file}", "--all", "--to", "{out}", "--tables", "Gone"], "no such table: Gone"),
]


@pytest.mark.parametrize("command, message", UNKNOWN)
def test_a_name_the_file_lacks_is_refused_before_anything_is_written(
    shop: Path, tmp_path: Path, capsys, command: list[str], message: str
) -> None:
    out = tmp_path / "out"
    assert main([a.format(file=shop, out=out) for a in command]) == 6
    assert message in capsys.readouterr().err
    assert not out.exists()
    with pytest.raises(tamarack.NoSuchTableError, match="did you mean Notes"):
        tamarack.open(shop, tables=["NOTES"])


def test_a_batch_fails_the_files_that_lack_a_table(shop: Path, tmp_path: Path) -> None:
    other = tmp_path / "other.sdf"
    _shop(other)
    summary = tmp_path / "summary.json"
    lacking = tmp_path / "lacking.sdf"
    import sdfwriter as w

    w.write(w.Database([w.Table("Notes", [w.ntext("Text")], rows=[("y",)])]), lacking)
    code = main(["export", str(shop), str(lacking), "--to", str(tmp_path / "out"), "--tables", "Orders",
                 "--summary", str(summary)])  # fmt: skip
    assert code == 1
    results = {Path(r["input"]).name: r for r in json.loads(summary.read_text())["files"]}
    assert (results["shop.sdf"]["status"], results["shop.sdf"]["tables"]) == ("exported", 1)
    assert results["lacking.sdf"]["status"] == "failed" and "no such table: Orders" in results["lacking.sdf"]["error"]


def test_dump_of_one_table_refuses_a_choice(shop: Path, capsys) -> None:
    with pytest.raises(SystemExit) as exit_:
        main(["dump", str(shop), "Orders", "--exclude", "Notes"])
    assert exit_.value.code == 2
    assert "--tables and --exclude choose the tables of --all" in capsys.readouterr().err


def test_postgresql_export_writes_the_chosen_tables(shop: Path, postgres, pg_database: str, capsys) -> None:
    pytest.importorskip("adbc_driver_postgresql")
    assert main(["export", str(shop), postgres.uri(pg_database), "--tables", "Orders,Notes"]) == 0
    assert LEFT_OUT in capsys.readouterr().err
    listed = postgres.psql(pg_database, "-c", "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1")
    assert listed.stdout.split() == ["Notes", "Orders"]


# ------------------------------------------------------------------------- dump --columns


def _csv_rows(text: str) -> list[list[str]]:
    import csv
    import io

    return list(csv.reader(io.StringIO(text, newline="")))


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
@pytest.mark.parametrize("threads", [1, 4])
def test_dump_columns_is_the_full_dump_cut_to_those_columns_in_their_order(
    tmp_path: Path, fmt: str, threads: int
) -> None:
    """Every column type (long values, lone surrogates, reals) and enough rows for several
    threads' shares: each row of ``--columns`` is the full dump's row with those values only."""
    import io

    import sdfwriter as w
    from test_cli import kitchen_table

    kitchen = kitchen_table()
    many = w.Table("Many", [w.int_("Id", nullable=False), w.real("R"), w.nvarchar("Name", 20), w.ntext("Notes")],
                   rows=[(i, i / 7, f"n{i}", "x" * (i % 50)) for i in range(20_000)])  # fmt: skip
    path = tmp_path / "k.sdf"
    w.write(w.Database([kitchen, many]), path)
    db = tamarack.open(path)
    for table, wanted in ((kitchen.name, ["Notes", "R", "Id", "Pic", "Name"]), ("Many", ["Notes", "R"])):
        full, cut = io.StringIO(newline=""), io.StringIO(newline="")
        tamarack.dump_table(db, table, full, fmt, threads=threads)  # type: ignore[arg-type]
        tamarack.dump_table(db, table, cut, fmt, threads=threads, columns=wanted)  # type: ignore[arg-type]
        if fmt == "csv":
            rows, chosen = _csv_rows(full.getvalue()), _csv_rows(cut.getvalue())
            places = [rows[0].index(name) for name in wanted]
            assert chosen == [[row[p] for p in places] for row in rows]
        else:
            rows = [json.loads(line) for line in full.getvalue().splitlines()]
            chosen = [json.loads(line) for line in cut.getvalue().splitlines()]
            assert [list(row) for row in chosen[:1]] == [wanted]
            assert chosen == [{name: row[name] for name in wanted} for row in rows]
        assert len(chosen) >= 2


COLUMN_ERRORS = [
    (["--columns", "Text,Nope"], 6, "table Notes has no column Nope"),
    (["--columns", "text"], 6, "has no column text (did you mean Text?)"),
    (["--columns", "Text", "--columns", "Text"], 2, "--columns names Text twice"),
    (["--columns", ","], 2, "--columns names no column"),
]


@pytest.mark.parametrize("args, status, message", COLUMN_ERRORS)
def test_dump_columns_refusals(shop: Path, tmp_path: Path, capsys, args: list[str], status: int, message: str) -> None:
    out = tmp_path / "notes.csv"
    try:
        code = main(["dump", str(shop), "Notes", "-o", str(out), *args])
    except SystemExit as exit_:  # usage errors exit through argparse
        code = int(exit_.code or 0)
    assert code == status and message in capsys.readouterr().err
    assert not out.exists()
    with pytest.raises(KeyError, match="no such column: Nope"):
        tamarack.dump_table(tamarack.open(shop), "Notes", io_sink(), columns=["Nope"])
    with pytest.raises(ValueError, match="column named twice: Text"):
        tamarack.dump_table(tamarack.open(shop), "Notes", io_sink(), columns=["Text", "Text"])


def io_sink():  # type: ignore[no-untyped-def]
    import io

    return io.StringIO(newline="")


# ------------------------------------------------------------------------- --trim-nchar


def _padded(tmp_path: Path) -> Path:
    """nchar(4) values padded as the engine stores them, beside nvarchar with trailing spaces
    (never trimmed) and a NULL."""
    import sdfwriter as w

    path = tmp_path / "padded.sdf"
    rows = [(1, "ab  ", "ab  "), (2, "    ", " x "), (3, " b  ", None), (4, None, ""), (5, "abcd", "z")]
    w.write(w.Database([w.Table("Codes", [w.int_("Id", nullable=False), w.nchar("Code", 4), w.nvarchar("Name", 10)],
                                rows=rows)]), path)  # fmt: skip
    return path


STORED = [[1, "ab  ", "ab  "], [2, "    ", " x "], [3, " b  ", None], [4, None, ""], [5, "abcd", "z"]]
TRIMMED = [[1, "ab", "ab  "], [2, "", " x "], [3, " b", None], [4, None, ""], [5, "abcd", "z"]]


def _as_read(out: Path, kind: str) -> list[list[object]]:
    """The rows of table Codes in an output, NULL as None."""
    if kind in ("sqlite", "batch"):
        with sqlite3.connect(out if kind == "sqlite" else out / "padded.sqlite") as connection:
            return [list(row) for row in connection.execute('SELECT * FROM "Codes"')]
    if kind == "jsonl":
        return [list(json.loads(line).values()) for line in out.read_text(encoding="utf-8").splitlines()]
    if kind == "parquet":
        pq = pytest.importorskip("pyarrow.parquet")
        return [list(row.values()) for row in pq.read_table(out / "Codes.parquet").to_pylist()]
    rows = _csv_rows(out.read_text(encoding="utf-8"))[1:]  # csv: NULL is an empty unquoted field
    return [[int(r[0]), *(None if v == "" else v for v in r[1:])] for r in rows]


TRIM_OUTPUTS = [
    ("csv", ["dump", "{file}", "Codes", "-o", "{out}", "--null", ""]),
    ("jsonl", ["dump", "{file}", "Codes", "--format", "jsonl", "-o", "{out}"]),
    ("sqlite", ["export", "{file}", "{out}"]),
    ("parquet", ["export", "{file}", "{out}", "--format", "parquet"]),
    ("batch", ["export", "{file}", "--to", "{out}"]),
]


@pytest.mark.parametrize("kind, command", TRIM_OUTPUTS, ids=[o[0] for o in TRIM_OUTPUTS])
@pytest.mark.parametrize("trim", [False, True], ids=["as-stored", "trim-nchar"])
def test_trim_nchar_cuts_only_the_padding_of_fixed_width_text(
    tmp_path: Path, kind: str, command: list[str], trim: bool
) -> None:
    if kind == "parquet":
        pytest.importorskip("pyarrow")
    path = _padded(tmp_path)
    out = tmp_path / {"csv": "codes.csv", "jsonl": "codes.jsonl", "sqlite": "out.sqlite"}.get(kind, "out")
    args = [a.format(file=path, out=out) for a in command]
    assert main([*args, *(["--trim-nchar"] if trim else [])]) == 0
    rows = _as_read(out, kind)
    expected = TRIMMED if trim else STORED
    if kind == "csv":  # an empty text and NULL read alike here; the JSON and SQLite forms tell them apart
        expected = [[None if v == "" else v for v in row] for row in expected]
    assert rows == expected


def test_trim_nchar_from_python_and_a_real_file(tmp_path: Path) -> None:
    path = _padded(tmp_path)
    assert [list(r.values()) for r in tamarack.open(path).read_table("Codes")] == STORED
    db = tamarack.open(path, trim_nchar=True)
    assert db.trim_nchar and [list(r.values()) for r in db.read_table("Codes")] == TRIMMED
    pa = pytest.importorskip("pyarrow")
    assert pa.table(db.read_arrow("Codes")).column("Code").to_pylist() == ["ab", "", " b", None, "abcd"]
    db.trim_nchar = False
    assert [r["Code"] for r in db.iterate_table("Codes")] == [row[1] for row in STORED]

    real = CORPUS / "northwind-40.sdf"
    if not real.is_file():
        pytest.skip(f"real-file corpus not present at {CORPUS}")
    expected = load_expected("northwind-40")["tables"]["Region"]["rows"]
    assert [r["RegionDescription"] for r in tamarack.open(real, trim_nchar=True).read_table("Region")] == [
        description.rstrip(" ") for _, description in expected
    ]
    assert all(len(description) == 50 for _, description in expected)  # stored padded to nchar(50)
