"""Tables as Arrow data: ``read_arrow`` (a ``pyarrow.Table``) and ``to_parquet`` (one Parquet file
per table). pyarrow is optional (``pip install 'tamarack[arrow]'``); the native
``SqlceDatabase.read_arrow`` needs no library at all and feeds any consumer of the Arrow PyCapsule
interface (pyarrow, polars, DuckDB) directly.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, BinaryIO

from _tamarack import EncryptionMode, SqlceDatabase

from ._optional import require
from .database import StrPath
from .database import open as open_database
from .files import write_error
from .parquet import write_table
from .table_files import tables_into_folder

DEFAULT_BATCH_ROWS = 65536


def _database(path_or_db: StrPath | SqlceDatabase, password: str | None) -> SqlceDatabase:
    if isinstance(path_or_db, SqlceDatabase):
        return path_or_db
    return open_database(path_or_db, password)


def read_arrow(
    path_or_db: StrPath | SqlceDatabase,
    table: str,
    columns: Sequence[str] | None = None,
    *,
    batch_rows: int = DEFAULT_BATCH_ROWS,
    password: str | None = None,
    threads: int | None = None,
) -> Any:
    """Read one table into a ``pyarrow.Table``, typed from the declared schema.

    ``path_or_db`` is a path (opened with ``tamarack.open(path, password)``) or an open
    ``SqlceDatabase``. ``columns`` picks and orders columns (default: all). Types are those of
    ``SqlceDatabase.read_arrow``: exact decimals for money and numeric, ``timestamp[ms]`` for
    datetime, ``arrow.uuid`` for uniqueidentifier, long values read in full. ``threads`` decode
    the batches (default: the usable cores; 1 decodes one batch at a time on the calling
    thread); the rows keep their storage order either way.

    Raises ``ImportError`` when pyarrow is missing, ``IndexError`` for an unknown table,
    ``KeyError`` for an unknown column and ``InvalidSdfError`` (naming the row) for a damaged row.
    """
    pyarrow = require("pyarrow", "read_arrow")
    stream = _database(path_or_db, password).read_arrow(
        table, None if columns is None else list(columns), batch_rows, threads=threads
    )
    schema = pyarrow.schema(stream)
    return pyarrow.Table.from_batches([pyarrow.record_batch(batch) for batch in stream], schema=schema)


@dataclass(frozen=True)
class ParquetTable:
    """One table written by ``to_parquet``."""

    name: str
    path: str
    rows: int


def to_parquet(
    path_or_db: StrPath | SqlceDatabase,
    out_dir: StrPath,
    *,
    password: str | None = None,
    overwrite: bool = False,
    progress: Callable[[str, int], None] | None = None,
    threads: int | None = None,
) -> list[ParquetTable]:
    """Write every table of a database into ``out_dir`` as ``<table>.parquet`` (one file per
    table, the types of ``read_arrow``; names made safe as ``tamarack export --to`` makes them).

    The directory is created when missing. An existing file is an error (``FileExistsError``)
    unless ``overwrite``. Files of an encrypted database are created readable by the owner only.
    ``progress(table, rows_written)`` is called after each batch. Rows are written batch by
    batch, so a table is never held whole; ``threads`` decode the batches as in ``read_arrow``.
    """
    require("pyarrow", "to_parquet")
    out_dir = os.fsdecode(out_dir)

    db = _database(path_or_db, password)
    private = db.get_encryption_mode() != EncryptionMode.NONE
    made_directory = not os.path.isdir(out_dir)
    os.makedirs(out_dir, 0o700 if private else 0o777, exist_ok=True)

    def write(table: str, out: BinaryIO) -> int:
        def on_rows(rows: int) -> None:
            if progress is not None:
                progress(table, rows)

        return write_table(db, table, out, on_rows, feature="to_parquet", threads=threads)

    try:
        files = tables_into_folder(db, out_dir, ".parquet", write, private=private, overwrite=overwrite)
    except OSError as error:
        # A write the system refused: no part of the export is left behind (the files were
        # removed, and the directory goes if this call made it), and the error names the folder.
        if made_directory:
            with contextlib.suppress(OSError):
                os.rmdir(out_dir)
        failure = write_error(error, out_dir)
        if failure is error:
            raise
        raise failure from error
    return [ParquetTable(file.table, file.path, file.rows) for file in files]
