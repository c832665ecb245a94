"""A table as a pandas DataFrame (pandas is optional)."""

from __future__ import annotations

import importlib
from collections.abc import Sequence
from typing import Any

from _tamarack import LazyLob, SqlceDatabase

from .column_types import pandas_dtype
from .database import StrPath
from .database import open as open_database

def read_dataframe(
    path_or_db: StrPath | SqlceDatabase,
    table: str,
    columns: Sequence[str] | None = None,
    password: str | None = None,
) -> Any:
    """Read one table of a .sdf file into a ``pandas.DataFrame``.

    ``path_or_db`` is a path (opened with ``tamarack.open(path, password)``) or an open
    ``SqlceDatabase``. ``columns`` picks columns, in the order given (default: every column).
    Columns keep their names. Integer columns become pandas' nullable ``Int64``, bit columns
    ``boolean``, real/float/money ``float64`` (NULL as NaN), datetime columns ``datetime64[ms]``
    (NULL as NaT); every other column holds the Python values as read (``str``, ``bytes``,
    ``decimal.Decimal``, ``uuid.UUID``, with NULL as ``None``). Long values are read into ``str``
    (ntext) or ``bytes`` (image). Rows are read one at a time; the frame is built once all are
    read.

    Raises ``ImportError`` when pandas is not installed, ``IndexError`` for an unknown table,
    ``KeyError`` for a column the table does not have, ``InvalidSdfError`` for a damaged row, and
    what ``tamarack.open`` raises for a path.
    """
    try:
        pandas = importlib.import_module("pandas")
    except ImportError as error:
        raise ImportError("read_dataframe needs pandas: pip install pandas") from error
    db = path_or_db if isinstance(path_or_db, SqlceDatabase) else open_database(path_or_db, password)
    schema = db.table_schema(table)
    if columns is not None:
        by_name = {column.name: column for column in schema}
        missing = [name for name in columns if name not in by_name]
        if missing:
            raise KeyError(f"table {table!r} has no column {missing[0]!r}")
        schema = [by_name[name] for name in columns]
    values: list[list[Any]] = [[] for _ in schema]
    for row in db.iterate_table(table):
        for column, cells in zip(schema, values, strict=True):
            value = row[column.name]
            cells.append(value.read() if isinstance(value, LazyLob) else value)
    series = [
        pandas.Series(cells, dtype=pandas_dtype(column.type_name), name=column.name)
        for column, cells in zip(schema, values, strict=True)
    ]
    return pandas.concat(series, axis=1) if series else pandas.DataFrame()
