"""The SQL scripts' text, byte for byte: the native writer against the Python writer it replaced
(kept as ``sql_script_oracle``), for every dialect and several thread counts, over writer-made
tables that hold every column type, NULLs, long values, text that needs escapes, statements that
end by row count and by size, and over every file of the corpus."""

from __future__ import annotations

import datetime
import decimal
import hashlib
import io
import re
import uuid
from pathlib import Path

import pytest
import sdfwriter as w

import _tamarack as tk
import tamarack
from conftest import corpus_files, load_expected
from sdf_fixtures import save
from sdfwriter import damage
from sql_script_oracle import write_sql_script as oracle_script
from tamarack.sql_script import DIALECTS, MAX_ROWS_PER_INSERT, STATEMENT_BYTES, write_sql_script
from test_postgresql_export import every_type_database

THREADS = (1, 2, 4)

ODD_TEXT = [
    "", "'", "''", "it's", "\0", "\0lead", "trail\0", "a\0\0b", "\ud800", "\udfff", "x\udc00\ud800y",
    "pair \U0001f600 ok", "high \ud83d then \0", "line\nbreak\r\n\ttab", "back\\slash \\x00", "Ünïcode テキスト",
    "\ufffd", "N'quoted'", "0x00", "'; DROP TABLE t; --",
]
FLOATS = [0.0, -0.0, 0.1, 1e16, 1e-5, 1.5e-300, 5e-324, 1.7976931348623157e308, 123456789012345678.0,
          float("nan"), float("inf"), float("-inf"), -2.5]
REALS = [0.15, 3.4028234663852886e38, 1.401298464324817e-45, 1e-5, 16777216.0, float("nan"), float("-inf"), -0.0]


def odd_values_database(path: Path) -> None:
    """One row per odd value: every column type, NULLs in every column, quotes in names."""
    columns = [
        w.int_("Id", nullable=False), w.nvarchar("Te'xt \"q\"", 60), w.ntext("Long"), w.float_("F"), w.real("R"),
        w.bigint("Big"), w.tinyint("Tiny"), w.bit("B"), w.money("M"), w.numeric("N", 38, 10), w.numeric("N0", 5, 0),
        w.datetime_("D"), w.uniqueidentifier("G"), w.nchar("C", 3), w.varbinary("VB", 20), w.image("Img"),
    ]
    rows: list[tuple[object, ...] | dict[str, object]] = []
    for i in range(max(len(ODD_TEXT), len(FLOATS))):
        text = ODD_TEXT[i % len(ODD_TEXT)]
        rows.append((
            i, text, text * 3, FLOATS[i % len(FLOATS)], REALS[i % len(REALS)], -(2**63) + i, i * 12 % 256, bool(i & 1),
            decimal.Decimal(i * 1234567 - 5000000).scaleb(-4), decimal.Decimal(f"-{i}.{i:010d}"),
            decimal.Decimal(i * 999), datetime.datetime(1753 + i * 400, 1 + i % 12, 1 + i % 28, i % 24, i, i, i * 10_000),
            uuid.UUID(int=i * 0x1234567890ABCDEF1234567890ABCDEF % (1 << 128)), "ab'", bytes(range(i)),
            bytes([i]) * (i * 7),
        ))
    rows.append({"Id": 1000})  # NULL in every other column
    rows.append({"Id": 1001, "Te'xt \"q\"": "", "Long": "", "VB": b"", "Img": b""})
    odd = w.Table("Odd 'name' \"here\"", columns, rows=rows)
    w.write(w.Database([odd]), path)


def long_values_database(path: Path) -> None:
    """Long values past a page and past the size at which a statement ends; a table of many
    pages (several shares for the threads) whose INSERTs end by row count."""
    big_image = bytes((i * 7) & 0xFF for i in range(600_000))
    rows = [
        (1, big_image, "long text " * 30_000),
        (2, b"", ""),
        (3, None, None),
        (4, big_image[:5000], "\0 text with \ud800 after " * 2000),
        (5, big_image[::-1], "short"),
    ] + [(i, bytes([i & 0xFF]) * 300_000, f"row {i} " * 20_000) for i in range(6, 12)]
    lobs = w.Table("Lobs", [w.int_("Id", nullable=False), w.image("Data"), w.ntext("Body")], rows=rows)
    many = w.Table(
        "Many", [w.int_("Id", nullable=False, identity=(-1, -3)), w.nvarchar("s", 60), w.float_("x"), w.real("r")],
        rows=[(-1 - 3 * i, f"row {i} " + ("it's " if i % 7 == 0 else "") + ("\0" if i % 1001 == 0 else ""),
               i / 7.0 if i % 97 else float("nan"), i / 3.0) for i in range(12_000)],
    )
    w.write(w.Database([lobs, many]), path)


SPREAD_ROWS = 1500


def spread_table(**layout: object) -> w.Table:
    """Two row heads a page (750 pages, several shares for the threads), rows cut into fragments
    and rows whose last bytes continue on the next page: some continue past a share's end."""
    columns = [w.int_("Id", nullable=False), w.nvarchar("Text", 600), w.real("R"), w.ntext("Note")]
    rows = [(i, f"row {i} '" + "x" * (i % 450), None if i % 7 == 0 else i / 8, "n" * 2100 if i % 97 == 0 else None)
            for i in range(SPREAD_ROWS)]
    return w.Table("T", columns, rows=rows, rows_per_page=2, **layout)  # type: ignore[arg-type]


def spread_database(path: Path) -> None:
    fragments = {i: 3 for i in range(0, SPREAD_ROWS, 31)}
    w.write(w.Database([spread_table(split_at_page_end=True, row_fragments=fragments)]), path)


FIXTURES = {
    "every_type": lambda path: every_type_database(path).close(),
    "odd_values": odd_values_database,
    "long_values": long_values_database,
    "spread": spread_database,
}


@pytest.fixture(scope="module")
def fixture_files(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    folder = tmp_path_factory.mktemp("scripts")
    paths = {}
    for name, make in FIXTURES.items():
        paths[name] = folder / f"{name}.sdf"
        make(paths[name])
    return paths


def script_text(write: object, db: tk.SqlceDatabase, dialect: str, **options: object) -> tuple[bytes, int, list[str]]:
    out = io.StringIO(newline="")
    rows, warnings = write(db, out, dialect, **options)  # type: ignore[operator]
    return out.getvalue().encode("utf-8", "surrogatepass"), rows, warnings


def assert_same_script(db: tk.SqlceDatabase, dialect: str) -> tuple[bytes, int]:
    expected, expected_rows, expected_warnings = script_text(oracle_script, db, dialect)
    for threads in THREADS:
        text, rows, warnings = script_text(write_sql_script, db, dialect, threads=threads)
        assert hashlib.sha256(text).hexdigest() == hashlib.sha256(expected).hexdigest(), (dialect, threads)
        assert (rows, warnings) == (expected_rows, expected_warnings), (dialect, threads)
    return expected, expected_rows


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize("fixture", list(FIXTURES))
def test_script_is_byte_for_byte_the_python_writers(fixture: str, dialect: str, fixture_files: dict[str, Path]) -> None:
    with tamarack.open(fixture_files[fixture]) as db:
        expected, _ = assert_same_script(db, dialect)
    text = expected.decode("utf-8", "surrogatepass")
    if fixture == "long_values":
        # The fixture reaches both ends of a statement: a full VALUES list and the size limit.
        statements = [s for s in text.split(";\n") if s.startswith("INSERT INTO")]
        assert any(s.count("\n  (") == MAX_ROWS_PER_INSERT for s in statements)
        assert any(s.count("\n  (") < 5 and len(s) > STATEMENT_BYTES for s in statements)


CORPUS = corpus_files()


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize("name", CORPUS)
def test_corpus_script_is_byte_for_byte_the_python_writers(corpus_dir: Path, name: str, dialect: str) -> None:
    expected = load_expected(name)
    path = str(corpus_dir / f"{name}.sdf")
    db = tk.SqlceDatabase(path, expected["password"]) if expected.get("password") else tk.SqlceDatabase(path)
    with db:
        _, rows = assert_same_script(db, dialect)
    assert rows == sum(contents["row_count"] for contents in expected["tables"].values())


def test_unknown_dialect_and_threads_are_refused(fixture_files: dict[str, Path]) -> None:
    with tamarack.open(fixture_files["every_type"]) as db:
        with pytest.raises(ValueError, match="unknown SQL dialect"):
            write_sql_script(db, io.StringIO(), "mysql")  # type: ignore[arg-type]
        with pytest.raises(ValueError):
            write_sql_script(db, io.StringIO(), "tsql", threads=0)


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize("damaged_row", [5, 900, SPREAD_ROWS - 1])
def test_a_damaged_row_ends_the_script_where_the_python_writer_ended_it(
    tmp_path: Path, damaged_row: int, dialect: str
) -> None:
    written = w.build(w.Database([spread_table(row_fragments={damaged_row: 3})]))
    db = tk.SqlceDatabase(save(tmp_path, damage.break_row_chain(written, "T", damaged_row), "damaged.sdf"))
    expected = io.StringIO(newline="")
    with pytest.raises(tk.InvalidSdfError):
        oracle_script(db, expected, dialect)
    message = f"row continuation chain could not be fully resolved (row {damaged_row} of table T)"
    for threads in THREADS:
        out = io.StringIO(newline="")
        with pytest.raises(tk.InvalidSdfError, match=re.escape(message)):
            write_sql_script(db, out, dialect, threads=threads)
        # every statement and row before the damaged one, and nothing of it or after it
        assert out.getvalue().count("\n  (") == damaged_row, threads
        if dialect == "sqlite":
            # The Python writer took the rows 256 at a time and lost those before the damaged
            # one in its batch.
            assert out.getvalue().startswith(expected.getvalue()), threads
        else:
            assert out.getvalue() == expected.getvalue(), threads


@pytest.mark.parametrize("how", ["unmapped_page", "page_past_end"])
def test_a_long_value_that_cannot_be_read_names_its_row(tmp_path: Path, how: str) -> None:
    image = bytes(range(256)) * 1000  # long enough to be written a long-value chunk at a time
    rows = [(i, image if i == 3 else b"x") for i in range(6)]
    written = w.build(w.Database([w.Table("L", [w.int_("Id"), w.image("Data")], rows=rows)]))
    db = tk.SqlceDatabase(save(tmp_path, damage.break_long_value(written, "L", 3, "Data", how, position=5), "lob.sdf"))
    for threads in (1, 4):
        pieces = iter(db.sql_script_pieces("L", "tsql", "INSERT INTO L (Id, Data) VALUES", threads=threads))
        text = []
        with pytest.raises(tk.InvalidSdfError, match=re.escape("(row 3 of table L)")):
            for piece, _ in pieces:
                text.append(piece)
        with pytest.raises(tk.InvalidSdfError, match=re.escape("(row 3 of table L)")):
            next(pieces)  # the same error again
        # the rows before it, and nothing after it
        assert "".join(text).startswith("INSERT INTO L (Id, Data) VALUES\n  (0, 0x78),\n  (1, 0x78),\n  (2, 0x78)")
        assert "(4, " not in "".join(text)


def test_pieces_left_half_read_or_closed_under_way(tmp_path: Path) -> None:
    # 3 MB of text over 750 pages: several pieces, written by several threads.
    rows = [(i, "y" * 1500) for i in range(2000)]
    written = w.build(w.Database([w.Table("B", [w.int_("Id"), w.nvarchar("s", 2000)], rows=rows)]))
    db = tk.SqlceDatabase(save(tmp_path, written, "big.sdf"))
    pieces = iter(db.sql_script_pieces("B", "sqlite", "INSERT INTO B VALUES", threads=4))
    next(pieces)
    del pieces  # its threads are stopped and joined
    pieces = iter(db.sql_script_pieces("B", "sqlite", "INSERT INTO B VALUES", threads=4))
    assert next(pieces)[1] < len(rows)
    db.close()
    with pytest.raises(ValueError, match="database is closed"):
        for _ in pieces:
            pass
