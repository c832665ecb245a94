"""Writing one table as one Parquet file, batch by batch (pyarrow is optional:
``pip install 'tamarack[arrow]'``). ``tamarack.to_parquet`` and the batch export both write
through here; each opens its own file first (see ``tamarack.files.open_new_file``)."""

from __future__ import annotations

from collections.abc import Callable
from typing import BinaryIO

from _tamarack import SqlceDatabase

from ._optional import require


def write_table(
    db: SqlceDatabase,
    table: str,
    out: BinaryIO,
    on_rows: Callable[[int], None],
    *,
    feature: str,
    threads: int | None = None,
) -> int:
    """Write every row of ``table`` to ``out`` as Parquet with the types of ``read_arrow``;
    ``on_rows(rows_written)`` after each batch. Returns the rows written. The table is never
    held whole; ``threads`` decode the batches as in ``read_arrow``. ``feature`` names the caller in the ImportError when pyarrow is missing."""
    pyarrow = require("pyarrow", feature)
    parquet = require("pyarrow.parquet", feature)
    stream = db.read_arrow(table, threads=threads)
    rows = 0
    with parquet.ParquetWriter(out, pyarrow.schema(stream)) as writer:
        for batch in stream:
            record_batch = pyarrow.record_batch(batch)
            writer.write_batch(record_batch)
            rows += record_batch.num_rows
            on_rows(rows)
    return rows
