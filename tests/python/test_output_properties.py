"""Property tests across every output: small random databases (random schemas of every column
type; NULLs, extreme values, long values, non-ASCII and lone-surrogate text) written by
``testkit/sdfwriter``, and each value checked in the dict rows, Arrow, CSV, JSON Lines, SQLite,
the three SQL scripts and PostgreSQL against its documented form.

The examples are repeatable: a fixed seed and a fixed count (``TAMARACK_PROPERTY_EXAMPLES``,
default 30), no example database between runs."""

from __future__ import annotations

import array
import base64
import csv
import datetime
import decimal
import io
import json
import math
import os
import sqlite3
import tempfile
import uuid
from pathlib import Path
from typing import Any

import pytest
import sdfwriter as w

import tamarack
from pg_values import expected_rows, loaded_rows
from tamarack.formats import datetime_text, decimal_text
from test_sql_scripts import tsql_expected, tsql_value

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, seed, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

EXAMPLES = int(os.environ.get("TAMARACK_PROPERTY_EXAMPLES", "30"))


def float32(value: float) -> float:
    return array.array("f", (value,))[0]


TEXT = st.text(
    st.one_of(st.characters(codec="utf-8", exclude_characters="\0"), st.sampled_from(["\0", "\ud800", "\udfff", "é", "東"])),
    max_size=12,
)

# (helper, its arguments, values) per .sdf type; every value round-trips through the file exactly.
TYPES: dict[str, tuple[Any, tuple[Any, ...], Any]] = {
    "tinyint": (w.tinyint, (), st.integers(0, 255)),
    "smallint": (w.smallint, (), st.integers(-(2**15), 2**15 - 1)),
    "int": (w.int_, (), st.integers(-(2**31), 2**31 - 1)),
    "bigint": (w.bigint, (), st.integers(-(2**63), 2**63 - 1)),
    "bit": (w.bit, (), st.booleans()),
    "real": (w.real, (), st.floats(width=32, allow_nan=True, allow_infinity=True)),
    "float": (w.float_, (), st.floats(allow_nan=True, allow_infinity=True)),
    "money": (w.money, (), st.integers(-(2**63), 2**63 - 1).map(lambda n: decimal.Decimal(n).scaleb(-4))),
    "numeric": (w.numeric, (18, 4), st.integers(-(10**18) + 1, 10**18 - 1).map(lambda n: decimal.Decimal(n).scaleb(-4))),
    "datetime": (w.datetime_, (), st.builds(
        lambda day, ms: datetime.datetime(1753, 1, 1) + datetime.timedelta(days=day, milliseconds=ms),
        st.integers(0, 3_000_000), st.integers(0, 86_399_999).map(lambda m: m - m % 10 + (0, 3, 7)[m % 3]),
    ).filter(lambda d: d.year < 10000)),
    "uniqueidentifier": (w.uniqueidentifier, (), st.uuids()),
    "nvarchar": (w.nvarchar, (12,), TEXT),
    "nchar": (w.nchar, (3,), st.text(st.sampled_from("ab é東"), min_size=3, max_size=3)),
    "ntext": (w.ntext, (), st.one_of(TEXT, st.text(st.sampled_from("xyé東\ud800"), min_size=200, max_size=3000))),
    "varbinary": (w.varbinary, (10,), st.binary(max_size=10)),
    "binary": (w.binary, (3,), st.binary(min_size=3, max_size=3)),
    "image": (w.image, (), st.binary(max_size=9000)),
    "rowversion": (w.rowversion, (), st.binary(min_size=8, max_size=8)),
}


@st.composite
def databases(draw: Any) -> tuple[list[tuple[str, str]], list[tuple[Any, ...]]]:
    kinds = draw(st.lists(st.sampled_from(sorted(TYPES)), min_size=1, max_size=5))
    columns = [(f"c{i} {kind}", kind) for i, kind in enumerate(kinds)]
    row = st.tuples(*[st.one_of(st.none(), TYPES[kind][2]) for _, kind in columns])
    return columns, draw(st.lists(row, max_size=5))


def write(directory: Path, columns: list[tuple[str, str]], rows: list[tuple[Any, ...]]) -> Path:
    path = directory / "random.sdf"
    made = [TYPES[kind][0](name, *TYPES[kind][1]) for name, kind in columns]
    w.write(w.Database([w.Table("Random", made, rows=list(rows))]), path)
    return path


def same_float(got: float | None, want: float | None, kind: str) -> bool:
    if got is None or want is None:
        return got is want
    if math.isnan(want):
        return math.isnan(got)
    return (float32(got) == float32(want)) if kind == "real" else got == want


def text_form(value: Any) -> Any:
    """The documented text form (CSV, JSON Lines) of a non-float value, bytes as base64."""
    if isinstance(value, bytes):
        return base64.b64encode(value).decode()
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, datetime.datetime):
        return datetime_text(value)
    if isinstance(value, decimal.Decimal):
        return decimal_text(value)
    return str(value)


@seed(20251214)
@settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=False,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture, HealthCheck.data_too_large])
@given(databases())
def test_every_output_carries_every_value(postgres: Any, pg_database: str, case: Any) -> None:
    columns, rows = case
    kinds = [kind for _, kind in columns]
    with tempfile.TemporaryDirectory() as temporary:
        directory = Path(temporary)
        db = tamarack.open(write(directory, columns, rows))
        # The source as the dict rows give it (nchar padded, long values read).
        stored = [tuple(v.read() if isinstance(v, tamarack.LazyLob) else v for v in r.values())
                  for r in db.read_table("Random", money_as_decimal=True)]
        assert len(stored) == len(rows)
        for got, want in zip(stored, rows, strict=True):
            for value, original, kind in zip(got, want, kinds, strict=True):
                if kind in ("real", "float"):
                    assert same_float(value, original, kind)
                elif kind == "nchar" or kind == "binary":
                    assert value == original
                else:
                    assert value == original and type(value) is type(original), kind

        # Arrow: lone surrogates as U+FFFD, uuid as its 16 bytes.
        import pyarrow as pa

        arrow = pa.table(db.read_arrow("Random")).to_pylist()
        for got, want in zip(arrow, stored, strict=True):
            for value, original, kind in zip(got.values(), want, kinds, strict=True):
                if kind in ("real", "float"):
                    assert same_float(value, original, kind)
                elif isinstance(original, str):
                    assert value == "".join("\ufffd" if "\ud800" <= ch <= "\udfff" else ch for ch in original)
                elif isinstance(original, uuid.UUID):
                    assert value in (original, original.bytes)  # pyarrow's uuid type, or its storage
                else:
                    assert value == original, kind

        # CSV and JSON Lines: the documented text forms; lone surrogates kept.
        for fmt in ("csv", "jsonl"):
            out = io.StringIO()
            tamarack.dump_table(db, "Random", out, fmt)
            if fmt == "csv":
                # A row of one NULL is an empty line, which the csv module reads as no field.
                records: list[list[Any]] = [r or [""] for r in csv.reader(io.StringIO(out.getvalue(), newline=""))][1:]
            else:
                records = [list(json.loads(line).values()) for line in out.getvalue().splitlines()]
            assert len(records) == len(stored)
            for record, want in zip(records, stored, strict=True):
                for field, original, kind in zip(record, want, kinds, strict=True):
                    if original is None:
                        assert field in (None, ""), (fmt, kind)
                    elif kind in ("real", "float"):
                        if fmt == "jsonl" and not math.isfinite(original):
                            assert field is None
                        else:
                            assert same_float(float(field), original, kind), (fmt, field)
                    elif fmt == "jsonl" and kind in ("tinyint", "smallint", "int", "bigint", "bit"):
                        assert field == original
                    else:
                        assert field == text_form(original), (fmt, kind)

        # SQLite, and the SQLite script run by SQLite: the same stored values.
        direct = sqlite3.connect(":memory:")
        tamarack.to_sqlite(db, direct)
        from_script = sqlite3.connect(":memory:")
        sql = io.StringIO()
        tamarack.write_sql_script(db, sql, "sqlite")
        from_script.executescript(sql.getvalue().encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass"))
        for connection in (direct, from_script):
            connection.text_factory = bytes
        query = "select * from Random order by rowid"
        assert list(direct.execute(query)) == list(from_script.execute(query))

        # The T-SQL script, parsed by a real T-SQL parser: every value as documented.
        import sqlglot
        from sqlglot import exp

        tsql = io.StringIO()
        tamarack.write_sql_script(db, tsql, "tsql")
        parsed = [s for s in sqlglot.parse(tsql.getvalue(), read="tsql") if isinstance(s, exp.Insert)]
        values = [tuple(tsql_value(v) for v in row.expressions) for s in parsed for row in s.expression.expressions]
        assert values == [tuple(tsql_expected(v, k) for v, k in zip(row, kinds, strict=True)) for row in stored]

        # PostgreSQL, directly and through its script.
        import adbc_driver_postgresql.dbapi as dbapi

        (written,) = tamarack.to_postgresql(db, postgres.uri(pg_database), if_exists="replace")
        with dbapi.connect(postgres.uri(pg_database), autocommit=True) as connection, connection.cursor() as cursor:
            direct_rows = loaded_rows(cursor, db, "Random", written.postgresql_name, [c for _, c in written.columns])
            assert direct_rows == expected_rows(db, "Random")
            script = io.StringIO()
            tamarack.write_sql_script(db, script, "postgresql")
            cursor.execute('DROP TABLE "Random"')
            loaded = postgres.psql(pg_database, input_text=script.getvalue())
            assert loaded.returncode == 0, loaded.stderr
            assert loaded_rows(cursor, db, "Random", written.postgresql_name, [c for _, c in written.columns]) == direct_rows
