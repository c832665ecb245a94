"""Tables as Arrow data for the batch export and the Dask reader (pyarrow is optional).

Each .sdf column type has one Arrow type, known from the declared schema alone:

==================================  ============================================
.sdf column types                   Arrow type
==================================  ============================================
tinyint                             uint8 (the stored byte is unsigned)
smallint, int, bigint               int16, int32, int64
bit                                 bool
real, float                         float32, float64
money                               decimal128(19, 4) (exact)
numeric(p, s)                       decimal128(p, s)
datetime                            timestamp[ms] (naive, as stored)
uniqueidentifier                    arrow.uuid (16 bytes in RFC 4122 order)
nchar, nvarchar / ntext             string / large_string
image                               large_binary
binary, varbinary, rowversion, …    binary
==================================  ============================================

Rows are read through ``iterate_table`` and gathered per column; long values are read whole.
"""

from __future__ import annotations

import decimal
import importlib
import os
import uuid
from collections.abc import Callable, Sequence
from typing import Any

from _tamarack import ColumnSchema, LazyLob, SqlceDatabase

_MAX_DECIMAL_PRECISION = 38
_BATCH_ROWS = 65536
"""Rows per Parquet row group when writing from rows (bounds the memory a table takes)."""


def pyarrow(purpose: str) -> Any:
    """The pyarrow module, or an ImportError that says which extra brings it."""
    try:
        return importlib.import_module("pyarrow")
    except ImportError as error:
        raise ImportError(f"{purpose} needs pyarrow: pip install 'tamarack[parquet]'") from error


def arrow_type(column: ColumnSchema) -> Any:
    """The Arrow type of a column (see the table in this module's documentation)."""
    pa = pyarrow("Arrow data")
    simple = {
        "tinyint": pa.uint8(),
        "smallint": pa.int16(),
        "int": pa.int32(),
        "bigint": pa.int64(),
        "bit": pa.bool_(),
        "real": pa.float32(),
        "float": pa.float64(),
        "money": pa.decimal128(19, 4),
        "datetime": pa.timestamp("ms"),
        "uniqueidentifier": pa.uuid(),
        "nchar": pa.string(),
        "nvarchar": pa.string(),
        "ntext": pa.large_string(),
        "image": pa.large_binary(),
    }
    if column.type_name == "numeric":
        precision = column.precision or 0
        if not 1 <= precision <= _MAX_DECIMAL_PRECISION:
            precision = _MAX_DECIMAL_PRECISION
        return pa.decimal128(precision, min(column.scale or 0, precision))
    return simple.get(column.type_name, pa.binary())


def arrow_schema(columns: Sequence[ColumnSchema]) -> Any:
    """The Arrow schema of a table's columns, every field nullable."""
    pa = pyarrow("Arrow data")
    return pa.schema([pa.field(column.name, arrow_type(column)) for column in columns])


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


def _python_value(value: Any, type_name: str) -> Any:
    if isinstance(value, LazyLob):
        return value.read()
    if isinstance(value, uuid.UUID):
        return value.bytes
    if type_name == "money" and isinstance(value, float):
        # The row path gives money as a float; its shortest text is the stored ten-thousandths.
        return decimal.Decimal(repr(value))
    return value


def _batches(db: SqlceDatabase, table: str, columns: Sequence[ColumnSchema], size: int) -> Any:
    """Record batches of up to ``size`` rows of ``columns``."""
    pa = pyarrow("Arrow data")
    schema = arrow_schema(columns)
    cells: list[list[Any]] = [[] for _ in columns]
    count = 0
    yielded = False

    def batch() -> Any:
        arrays = [pa.array(values, type=field.type) for values, field in zip(cells, schema, strict=True)]
        return pa.RecordBatch.from_arrays(arrays, schema=schema)

    for row in db.iterate_table(table):
        for column, values in zip(columns, cells, strict=True):
            values.append(_python_value(row[column.name], column.type_name))
        count += 1
        if count == size:
            yield batch()
            cells = [[] for _ in columns]
            count, yielded = 0, True
    if count or not yielded:
        yield batch()


def read_arrow_table(
    db: SqlceDatabase, table: str, columns: Sequence[str] | None = None, *, where: str = ""
) -> Any:
    """One table (or the named columns of it) as a ``pyarrow.Table`` with ``arrow_schema``;
    ``where`` names the file in errors."""
    pa = pyarrow("Arrow data")
    selected = select_columns(db.table_schema(table), columns, f"table {table}{where}")
    return pa.Table.from_batches(list(_batches(db, table, selected, _BATCH_ROWS)), schema=arrow_schema(selected))


def write_parquet_tables(
    db: SqlceDatabase, directory: str, names: dict[str, str], private: bool, progress: Callable[[int], None]
) -> int:
    """Every table of ``db`` as one Parquet file in ``directory`` (file names from ``names``,
    table -> file name); returns the rows written."""
    pyarrow("Parquet output")
    parquet = importlib.import_module("pyarrow.parquet")
    rows = 0
    for table, name in names.items():
        columns = db.table_schema(table)
        path = os.path.join(directory, name)
        with parquet.ParquetWriter(path, arrow_schema(columns)) as writer:
            for batch in _batches(db, table, columns, _BATCH_ROWS):
                writer.write_batch(batch)
                rows += batch.num_rows
                progress(rows)
        if private:
            os.chmod(path, 0o600)
    return rows
