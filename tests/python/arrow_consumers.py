"""Each library that takes a table's Arrow stream, and what it makes of the rows as plain Python
values (None for NULL, int, float, bool, str, bytes, datetime, Decimal, UUID), so that every
consumer is checked against the same expected rows."""

from __future__ import annotations

import datetime
import decimal
import importlib.metadata
import math
import uuid
from collections.abc import Callable
from typing import Any

import pytest

import _tamarack as tk

Rows = list[dict[str, Any]]


def _pyarrow(db: tk.SqlceDatabase, table: str) -> Rows:
    pyarrow = pytest.importorskip("pyarrow")
    return pyarrow.table(db.read_arrow(table)).to_pylist()


def _pyarrow_reader(db: tk.SqlceDatabase, table: str) -> Rows:
    pyarrow = pytest.importorskip("pyarrow")
    reader = pyarrow.RecordBatchReader.from_stream(db.read_arrow(table, batch_rows=7))
    return [row for batch in reader for row in batch.to_pylist()]


def _polars(db: tk.SqlceDatabase, table: str) -> Rows:
    polars = pytest.importorskip("polars")
    frame = polars.DataFrame(db.read_arrow(table))
    # polars keeps a uniqueidentifier as its 16 bytes (RFC 4122 order).
    return frame.rows(named=True)


def _duckdb(db: tk.SqlceDatabase, table: str) -> Rows:
    duckdb = pytest.importorskip("duckdb")
    stream = db.read_arrow(table)  # noqa: F841 - named in the query
    relation = duckdb.sql("select * from stream")
    return [dict(zip(relation.columns, row, strict=True)) for row in relation.fetchall()]


def _pandas_value(value: Any) -> Any:
    pandas = pytest.importorskip("pandas")
    if value is None or value is pandas.NA or value is pandas.NaT:
        return None
    if isinstance(value, pandas.Timestamp):
        return value.to_pydatetime()
    if hasattr(value, "item"):  # a numpy scalar
        return value.item()
    return value


def _pandas(db: tk.SqlceDatabase, table: str, backend: str) -> Rows:
    pytest.importorskip("pandas")
    import tamarack

    frame = tamarack.read_dataframe(db, table, dtype_backend=backend)
    if backend == "pyarrow":
        columns = {name: frame[name].array.__arrow_array__().to_pylist() for name in frame.columns}
    else:
        columns = {name: [_pandas_value(v) for v in frame[name].tolist()] for name in frame.columns}
    return [{name: columns[name][i] for name in frame.columns} for i in range(len(frame))]


CONSUMERS: dict[str, Callable[[tk.SqlceDatabase, str], Rows]] = {
    "pyarrow": _pyarrow,
    "pyarrow-reader": _pyarrow_reader,
    "polars": _polars,
    "duckdb": _duckdb,
    "pandas-numpy_nullable": lambda db, table: _pandas(db, table, "numpy_nullable"),
    "pandas-pyarrow": lambda db, table: _pandas(db, table, "pyarrow"),
}


def _pandas_major_version() -> int:
    try:
        return int(importlib.metadata.version("pandas").split(".")[0])
    except importlib.metadata.PackageNotFoundError:
        return 0


# pandas' nullable float dtypes take a NaN for a missing value from pandas 3 on; pandas 2 (the
# last for Python 3.10) keeps the NaN.
NAN_AS_NULL = frozenset({"pandas-numpy_nullable"}) if _pandas_major_version() >= 3 else frozenset()


def same_value(actual: Any, expected: Any, consumer: str = "") -> bool:
    """Whether a consumer's value is the expected one: a UUID may come as its 16 bytes, a NaN
    equals a NaN, a Decimal must have the same value."""
    if isinstance(expected, float) and math.isnan(expected) and consumer in NAN_AS_NULL:
        return actual is None
    if expected is None:
        return actual is None
    if isinstance(expected, uuid.UUID) and isinstance(actual, bytes):
        return actual == expected.bytes
    if isinstance(expected, float):
        return isinstance(actual, float) and (actual == expected or (math.isnan(actual) and math.isnan(expected)))
    if isinstance(expected, decimal.Decimal):
        return isinstance(actual, decimal.Decimal) and actual == expected
    if isinstance(expected, datetime.datetime):
        return isinstance(actual, datetime.datetime) and actual == expected
    if isinstance(expected, bool):
        return actual is expected
    return type(actual) is type(expected) and actual == expected
