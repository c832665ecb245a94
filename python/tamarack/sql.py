"""SQL over .sdf files through DuckDB: ``tamarack.connect`` and the ``tamarack sql`` command.

Every table becomes a DuckDB view over its Arrow stream (``SqlceDatabase.read_arrow``). Nothing
is read when the connection is made but each file's catalog; a table's rows are read each time a
query scans it, and only the columns that scan uses. That is done by registering each table as a
``pyarrow.dataset`` whose ``scanner`` DuckDB calls with the columns it needs (and the filter it
pushes down): DuckDB's projection pushdown for Arrow datasets. (An object with only
``__arrow_c_stream__`` is scanned lazily as well, but always whole.)

Naming: one file's tables are views in DuckDB's ``main`` schema under their own names, and in a
schema named by the file's stem; with several files, each file's tables are in its own schema
(``"chinook"."Invoice Line"``). Names are kept as they are, spaces and letter case included, and
are quoted as SQL quotes them (``"Order Details"``). DuckDB matches names without regard to
letter case, so two tables whose names differ only in case, or two files with one stem, cannot
both keep their name: the later one gets ``_2`` (``renames`` lists each).

The .sdf files are only read; the views cannot be written. The connection is an ordinary
in-memory DuckDB connection, so what else a query does (tables of its own, ``COPY ... TO``) is
the user's query's doing.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from _tamarack import SqlceDatabase

from ._optional import require
from .database import StrPath
from .database import open as open_database
from .sql_quoting import REPLACEMENT, quote_identifier

DEFAULT_BATCH_ROWS = 65536

# Schema names DuckDB gives a meaning of its own: a file with such a stem gets a suffix.
_RESERVED_SCHEMAS = frozenset({"main", "temp", "system", "information_schema", "pg_catalog"})


def sql_name(name: str) -> str:
    """A name as DuckDB can hold it: text that is valid UTF-8 (a lone surrogate, which stored
    names may hold, becomes U+FFFD) and without U+0000."""
    cleaned = "".join(REPLACEMENT if "\ud800" <= ch <= "\udfff" else ch for ch in name)
    return cleaned.replace("\x00", REPLACEMENT) or "_"


@dataclass(frozen=True)
class SqlSource:
    """One database attached to a connection: where its tables are and under which names."""

    path: str
    schema: str
    tables: dict[str, str] = field(default_factory=dict)
    """Table name in the file -> view name in ``schema``."""


@dataclass
class SqlConnection:
    """What ``attach`` made: the sources and the renames it had to make."""

    sources: list[SqlSource] = field(default_factory=list)
    renames: list[tuple[str, str]] = field(default_factory=list)
    """(what, new name) for each file stem or table name that could not be kept as it is."""


def _unique(name: str, taken: set[str]) -> str:
    if name.casefold() not in taken:
        taken.add(name.casefold())
        return name
    number = 2
    while f"{name}_{number}".casefold() in taken:
        number += 1
    taken.add(f"{name}_{number}".casefold())
    return f"{name}_{number}"


def schema_name(path: StrPath) -> str:
    """The schema of a file's tables: its name without the directory and the ``.sdf`` suffix."""
    base = os.path.basename(os.fsdecode(path))
    stem = base[:-4] if base.lower().endswith(".sdf") else base
    return sql_name(stem)


def _dataset_class() -> type:
    """The ``pyarrow.dataset.Dataset`` kind that reads one table on demand (made once, on first
    use, as pyarrow is optional)."""
    global _TABLE_DATASET
    if _TABLE_DATASET is not None:
        return _TABLE_DATASET
    pyarrow = require("pyarrow", "tamarack sql", extra="sql")
    dataset = require("pyarrow.dataset", "tamarack sql", extra="sql")

    class TableDataset(dataset.InMemoryDataset):  # type: ignore[misc, name-defined]
        """One table as a dataset: ``scanner`` reads the table anew, decoding only the columns
        asked for and those the filter needs.

        It is an ``InMemoryDataset`` of no rows with the table's schema, so that every method
        of a dataset works on it; ``scanner``, which the others (``to_table``, ``count_rows``,
        DuckDB's scan) go through, reads the rows.
        """

        def __init__(self, db: SqlceDatabase, table: str, batch_rows: int, threads: int | None) -> None:
            self._db = db
            self._table = table
            self._batch_rows = batch_rows
            self._threads = threads
            self._arrow_schema = pyarrow.schema(db.read_arrow(table, None, batch_rows))
            # Field names are valid UTF-8 (a stored name's lone surrogate is U+FFFD there);
            # read_arrow takes the names as stored.
            self._stored_names = dict(zip(self._arrow_schema.names, (c.name for c in db.table_schema(table)), strict=True))
            super().__init__(self._arrow_schema.empty_table())

        def scanner(self, columns: Sequence[str] | None = None, filter: Any = None, **_options: Any) -> Any:  # noqa: A002
            names = self._arrow_schema.names
            wanted = list(names) if columns is None else list(columns)
            needed = wanted if filter is None else self._with_filter_columns(wanted, filter)
            stored = [self._stored_names[name] for name in needed]
            stream = self._db.read_arrow(self._table, stored, self._batch_rows, threads=self._threads)
            reader = pyarrow.RecordBatchReader.from_stream(stream)
            if filter is None and needed == wanted:
                return dataset.Scanner.from_batches(reader)
            return dataset.Scanner.from_batches(reader, columns=wanted, filter=filter)

        def _with_filter_columns(self, wanted: list[str], filter: Any) -> list[str]:  # noqa: A002
            """``wanted`` and the columns ``filter`` names, in table order. pyarrow does not
            list the fields of an expression; a field's name stands in its text, so the columns
            whose names the text holds are taken, and the filter is bound to them to check that
            nothing is missing (all the columns otherwise)."""
            text = str(filter)
            names = self._arrow_schema.names
            needed = [name for name in names if name in wanted or name in text]
            try:
                schema = pyarrow.schema([self._arrow_schema.field(name) for name in needed])
                dataset.Scanner.from_batches(iter(()), schema=schema, filter=filter)
            except (pyarrow.ArrowInvalid, pyarrow.ArrowTypeError):
                return list(names)
            return needed

    _TABLE_DATASET = TableDataset
    return TableDataset


_TABLE_DATASET: type | None = None


def attach(
    connection: Any,
    databases: Sequence[tuple[StrPath, SqlceDatabase]],
    *,
    batch_rows: int = DEFAULT_BATCH_ROWS,
    threads: int | None = None,
) -> SqlConnection:
    """Make every table of ``databases`` (path and open database) a view of ``connection``."""
    dataset_class = _dataset_class()
    made = SqlConnection()
    taken_schemas = set(_RESERVED_SCHEMAS)
    main_taken: set[str] = set()
    for number, (path, db) in enumerate(databases):
        wanted_schema = schema_name(path)
        schema = _unique(wanted_schema, taken_schemas)
        if schema != wanted_schema:
            made.renames.append((f"the schema of {os.fsdecode(path)}", schema))
        source = SqlSource(os.fsdecode(path), schema)
        connection.execute(f"CREATE SCHEMA {quote_identifier(schema)}")
        taken_tables: set[str] = set()
        for table in db.list_tables():
            wanted_view = sql_name(table)
            view = _unique(wanted_view, taken_tables)
            if view != wanted_view or view != table:
                made.renames.append((f"table {table!r} of {os.fsdecode(path)}", view))
            scan = f"tamarack_scan_{number}_{len(source.tables)}"
            connection.register(scan, dataset_class(db, table, batch_rows, threads))
            select = f"SELECT * FROM temp.main.{quote_identifier(scan)}"
            connection.execute(f"CREATE VIEW {quote_identifier(schema)}.{quote_identifier(view)} AS {select}")
            if len(databases) == 1:
                main_view = _unique(view, main_taken)
                connection.execute(f"CREATE VIEW main.{quote_identifier(main_view)} AS {select}")
            source.tables[table] = view
        made.sources.append(source)
    return made


def connect(
    paths: StrPath | Sequence[StrPath],
    password: str | None = None,
    *,
    threads: int | None = None,
) -> Any:
    """A DuckDB connection (``duckdb.DuckDBPyConnection``, in memory) in which every table of
    the file (or files) at ``paths`` is a view.

    One file's tables are in the ``main`` schema and in a schema named by the file's stem;
    several files' tables are each in their file's schema. Tables are read when a query uses
    them, only the columns it needs (``threads`` decode them, as for ``read_arrow``). The files
    are only read. ``password`` opens the encrypted ones.

    Raises ``ImportError`` when DuckDB or pyarrow is missing (``pip install 'tamarack[sql]'``),
    and what ``tamarack.open`` raises for a file that cannot be opened.
    """
    duckdb = require("duckdb", "tamarack.connect", extra="sql")
    items = [paths] if isinstance(paths, (str, bytes, os.PathLike)) else list(paths)
    databases = [(path, open_database(path, password)) for path in items]
    connection = duckdb.connect(":memory:")
    attach(connection, databases, threads=threads)
    return connection
