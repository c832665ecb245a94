"""A table as a pandas DataFrame (pandas is optional)."""

from __future__ import annotations

import importlib
from typing import Any

from _tamarack import LazyLob

from .column_types import pandas_dtype
from .database import StrPath
from .database import open as open_database

def read_dataframe(path: StrPath, table: str, password: str | None = None) -> Any:
    """Read one table of a .sdf file into a ``pandas.DataFrame``.

    Columns keep the table's order and names. Integer columns become pandas' nullable ``Int64``,
    bit columns ``boolean``, real/float/money ``float64`` (NULL as NaN), datetime columns
    ``datetime64[ms]`` (NULL as NaT); every other column holds the Python values as read
    (``str``, ``bytes``, ``decimal.Decimal``, ``uuid.UUID``, with NULL as ``None``). Long values
    are read into ``str`` (ntext) or ``bytes`` (image). Rows are read one at a time; the frame is
    built once all are read.

    Raises ``ImportError`` when pandas is not installed.
    """
    try:
        pandas = importlib.import_module("pandas")
    except ImportError as error:
        raise ImportError("read_dataframe needs pandas: pip install pandas") from error
    db = open_database(path, password)
    schema = db.table_schema(table)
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
