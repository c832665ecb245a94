"""A table as a pandas DataFrame, built on the Arrow read path (pandas and pyarrow are optional)."""

from __future__ import annotations

import uuid
from collections.abc import Sequence
from typing import Any, Literal

from _tamarack import SqlceDatabase

from ._optional import require
from .arrow import read_arrow
from .database import StrPath

DtypeBackend = Literal["numpy_nullable", "pyarrow"]


def _numpy_nullable_dtype(pandas: Any, pyarrow: Any) -> Any:
    """pandas' own nullable dtype for each Arrow type that has one (the mapping pandas uses for
    ``dtype_backend="numpy_nullable"``); other types convert as pyarrow converts them."""
    mapping = {
        pyarrow.uint8(): pandas.UInt8Dtype(),
        pyarrow.int16(): pandas.Int16Dtype(),
        pyarrow.int32(): pandas.Int32Dtype(),
        pyarrow.int64(): pandas.Int64Dtype(),
        pyarrow.bool_(): pandas.BooleanDtype(),
        pyarrow.float32(): pandas.Float32Dtype(),
        pyarrow.float64(): pandas.Float64Dtype(),
        pyarrow.string(): pandas.StringDtype(),
        pyarrow.large_string(): pandas.StringDtype(),
    }
    return mapping.get


def read_dataframe(
    path_or_db: StrPath | SqlceDatabase,
    table: str,
    columns: Sequence[str] | None = None,
    *,
    dtype_backend: DtypeBackend = "numpy_nullable",
    password: str | None = None,
    threads: int | None = None,
) -> Any:
    """Read one table of a .sdf file into a ``pandas.DataFrame``, through ``read_arrow``.

    ``path_or_db`` is a path (opened with ``tamarack.open(path, password)``) or an open
    ``SqlceDatabase``; ``columns`` picks and orders columns (default: every column); ``threads``
    decode the batches as in ``read_arrow``.

    With ``dtype_backend="numpy_nullable"`` integers, bits, reals, floats and text get pandas'
    nullable dtypes (``UInt8``/``Int16``/``Int32``/``Int64``, ``boolean``, ``Float32``/``Float64``,
    ``string``), datetime ``datetime64[ms]`` (NULL as NaT), and money, numeric,
    uniqueidentifier and binary columns Python objects (``decimal.Decimal``, exact; ``uuid.UUID``;
    ``bytes``; NULL as ``None``). With ``"pyarrow"`` every column keeps its Arrow type as
    ``pandas.ArrowDtype``. Long values are read in full.

    Raises ``ImportError`` when pandas or pyarrow is not installed, ``IndexError`` for an unknown
    table, ``KeyError`` for a column the table does not have, ``InvalidSdfError`` for a damaged
    row, and what ``tamarack.open`` raises for a path.
    """
    pandas = require("pandas", "read_dataframe")
    pyarrow = require("pyarrow", "read_dataframe", extra="pandas")
    if dtype_backend not in ("numpy_nullable", "pyarrow"):
        raise ValueError(f"dtype_backend must be 'numpy_nullable' or 'pyarrow', not {dtype_backend!r}")
    arrow_table = read_arrow(path_or_db, table, columns, password=password, threads=threads)
    if dtype_backend == "pyarrow":
        return arrow_table.to_pandas(types_mapper=pandas.ArrowDtype)
    frame = arrow_table.to_pandas(types_mapper=_numpy_nullable_dtype(pandas, pyarrow))
    # pyarrow before 26 (the last for Python 3.10 is 25) gives a uuid column's values as their
    # 16 bytes; they are made the uuid.UUID objects that later versions give.
    for field in arrow_table.schema:
        if getattr(field.type, "extension_name", None) == "arrow.uuid":
            frame[field.name] = frame[field.name].map(_as_uuid)
    return frame


def _as_uuid(value: Any) -> Any:
    return uuid.UUID(bytes=value) if isinstance(value, bytes) else value
