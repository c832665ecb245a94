"""Tables as Arrow data for the Dask reader (pyarrow is optional).

These build on ``SqlceDatabase.read_arrow`` (see ``tamarack.arrow``): the types come from the
declared schema there, and rows are decoded into Arrow columns natively, one batch at a time.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from _tamarack import ColumnSchema, SqlceDatabase

from ._optional import require


def arrow_schema(db: SqlceDatabase, table: str, columns: Sequence[str] | None = None) -> Any:
    """The Arrow schema of a table's columns (all when None), as ``SqlceDatabase.read_arrow``
    types them; every field nullable."""
    return require("pyarrow", "Arrow data").schema(db.read_arrow(table, None if columns is None else list(columns)))


def select_columns(schema: Sequence[ColumnSchema], columns: Sequence[str] | None, where: str) -> list[ColumnSchema]:
    """The named columns of ``schema`` in the order given (all when None); a KeyError naming
    any that the table lacks."""
    if columns is None:
        return list(schema)
    by_name = {column.name: column for column in schema}
    absent = [name for name in columns if name not in by_name]
    if absent:
        raise KeyError(f"no such column in {where}: {', '.join(absent)}")
    return [by_name[name] for name in columns]


def read_arrow_table(
    db: SqlceDatabase, table: str, columns: Sequence[str] | None = None, *, where: str = ""
) -> Any:
    """One table (or the named columns of it) as a ``pyarrow.Table`` with ``arrow_schema``;
    ``where`` names the file in errors."""
    pa = require("pyarrow", "Arrow data")
    selected = [c.name for c in select_columns(db.table_schema(table), columns, f"table {table}{where}")]
    stream = db.read_arrow(table, selected)
    return pa.Table.from_batches([pa.record_batch(batch) for batch in stream], schema=pa.schema(stream))
