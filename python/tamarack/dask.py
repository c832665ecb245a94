"""Many .sdf files with Dask: one table of every file as one DataFrame, and the batch export as
Dask tasks, on this machine or on a cluster (Dask is optional: ``pip install 'tamarack[dask]'``).

Paths are given as to ``tamarack export --to``: files, directories (searched for ``*.sdf``) and
glob patterns, listed where this is called. The workers open the files by the same paths, so on
a cluster every worker must see the files at those paths (a shared file system).
"""

from __future__ import annotations

import os
import time
from collections.abc import Mapping, Sequence
from typing import Any

from . import batch
from ._optional import require
from .batch import StrPath
from .columnar import arrow_schema, read_arrow_table, select_columns
from .database import open as open_database

Password = str | Mapping[str, str] | batch.PasswordMap | None


def _dask(purpose: str) -> tuple[Any, Any]:
    return require("dask", purpose), require("dask.dataframe", purpose)


def _input_files(paths: StrPath | Sequence[StrPath]) -> list[str]:
    arguments = [paths] if isinstance(paths, (str, os.PathLike)) else list(paths)
    inputs, missing = batch.find_inputs(arguments)
    if missing:
        raise FileNotFoundError(f"{missing[0].argument}: {missing[0].reason}")
    if not inputs:
        raise FileNotFoundError("no .sdf file found in: " + ", ".join(os.fspath(a) for a in arguments))
    return [item.path for item in inputs]


def _frame(table: Any) -> Any:
    """A pyarrow Table as a pandas DataFrame whose columns keep their Arrow types."""
    pandas = require("pandas", "tamarack.dask")
    return table.to_pandas(types_mapper=pandas.ArrowDtype)


def _read_partition(source: tuple[str, str | None], table: str, columns: list[str] | None, schema: Any) -> Any:
    """One file's table as a pandas DataFrame of the given Arrow schema."""
    path, password = source
    db = open_database(path, password)
    if columns is None:
        columns = schema.names
    else:
        # Dask narrows ``columns`` to those a computation uses; the schema follows.
        schema = require("pyarrow", "tamarack.dask").schema([schema.field(name) for name in columns])
    data = read_arrow_table(db, table, columns, where=f" of {path}")
    if not data.schema.equals(schema):
        # Another file's declaration of the same table may differ (a longer nvarchar, a wider
        # numeric): its values are cast to the first file's types, and fail if they do not fit.
        data = data.cast(schema)
    return _frame(data)


def read_table(
    paths: StrPath | Sequence[StrPath],
    table: str,
    password: Password = None,
    columns: Sequence[str] | None = None,
    *,
    meta: Any = None,
) -> Any:
    """``table`` of every file as one Dask DataFrame, one partition per file, in the order of
    the files (each directory's files sorted by name).

    Columns have the Arrow type of their declared .sdf type (``tamarack.columnar``) as pandas
    ``ArrowDtype``s. The column types are taken from ``meta`` (a ``pyarrow.Schema`` or an empty
    pandas DataFrame) when given; otherwise from the table's declaration in the catalog of the
    first file, the only file read to build the graph. ``password``: one for all, or a mapping
    of file names or paths to passwords (as ``--password-map``). Reading a partition raises what
    reading that file raises (a damaged file fails the computation).
    """
    _, dd = _dask("tamarack.dask.read_table")
    pa = require("pyarrow", "tamarack.dask.read_table")
    files = _input_files(paths)
    passwords = batch.Passwords.of(password)
    if meta is None:
        first = open_database(files[0], passwords.for_file(files[0]))
        select_columns(first.table_schema(table), columns, f"table {table} of {files[0]}")
        schema = arrow_schema(first, table, columns)
    elif isinstance(meta, pa.Schema):
        schema = meta
    else:
        schema = pa.Schema.from_pandas(meta, preserve_index=False)
    sources = [(path, passwords.for_file(path)) for path in files]
    return dd.from_map(
        _read_partition,
        sources,
        table=table,
        columns=None if columns is None else list(columns),
        schema=schema,
        meta=_frame(schema.empty_table()),
        label=f"tamarack-{table}",
        enforce_metadata=False,
    )


def export(
    paths: StrPath | Sequence[StrPath],
    out_dir: StrPath,
    format: batch.BatchFormat = "parquet",  # noqa: A002 - the name the command line uses too
    *,
    password: Password = None,
    skip_existing: bool = False,
    force: bool = False,
) -> batch.Summary:
    """Export every file into ``out_dir`` as ``tamarack export --to`` does, each file one Dask
    task run by the current scheduler (a ``distributed.Client``'s cluster when one is active).

    Outputs, temporary names, ``skip_existing``, ``force`` and the summary are those of the
    command; a file that fails is in the summary, never raised. There is no per-file time limit:
    a task runs until it ends.
    """
    dask, _ = _dask("tamarack.dask.export")
    arguments = [paths] if isinstance(paths, (str, os.PathLike)) else list(paths)
    plan = batch.prepare(arguments, out_dir, format, password, skip_existing=skip_existing, force=force)
    started = time.monotonic()
    export_file = dask.delayed(batch.export_file, pure=False)
    tasks = [export_file(task, dask_key_name=f"tamarack-export-{n}-{task.token}") for n, task in enumerate(plan.tasks)]
    finished = list(dask.compute(*tasks)) if tasks else []
    return batch.finish(format, out_dir, plan, finished, started)
