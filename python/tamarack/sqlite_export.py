"""Copying a whole .sdf database into a new SQLite file.

One SQLite table per table, the columns in their order, each declared with its own type
(``NVARCHAR(40)``, ``NUMERIC(10,2)``, ``MONEY``, ``DATETIME``, ...; see ``tamarack.ddl``), so that
SQLite's affinity rules follow it: integers and floats are stored as numbers, numeric values as
their exact decimal text, which a column of NUMERIC affinity (numeric, money) keeps as a number
whenever a double holds all its digits and as exact text otherwise, so that numbers compare and
sort as numbers. The schema comes along: NOT NULL, DEFAULT (where SQLite can express the default;
otherwise it is left out and named in the table's warnings), PRIMARY KEY (an identity primary
key of an integer type becomes ``INTEGER PRIMARY KEY``), UNIQUE, FOREIGN KEY ... REFERENCES with
its actions, and CREATE INDEX for every other index.

Rows are inserted with the checks of foreign keys off (SQLite's default); afterwards
``PRAGMA foreign_key_check`` runs, and the rows that break a foreign key are named in their
table's warnings, one warning per table they refer to (its count, and the first
``OFFENDING_ROWS_SHOWN`` row ids). A table whose rows break its own primary key, a unique constraint or a NOT NULL
column is written again without those constraints (its unique indexes become plain ones), so
that no row is dropped, and the warnings say so.

NULL stays NULL. Image values are streamed: the row is inserted with a zero-filled blob of the
value's length, then the value's chunks are written into it through ``Connection.blobopen``, so
no image is held in memory whole (on Python 3.10, which lacks ``blobopen``, an image is read
whole, one value at a time). ntext values are read whole, one value at a time (the stored
encoding of a text value, UTF-16LE or one byte per character, is known only to ``read()``). Text
holding a lone UTF-16 surrogate (stored text that is not valid UTF-16) is stored as TEXT whose
bytes are its WTF-8 form; read it with a ``text_factory`` that decodes with
``errors="surrogatepass"``.

Table and column names come from the file and are only ever used as quoted identifiers (every
``"`` doubled); values only ever as statement parameters. SQLite compares names without regard
to ASCII case and reserves names that start with ``sqlite_``, and its statements cannot carry a
NUL character or a lone surrogate, so a name that would clash or could not be written is given
a close unique name (``Name_2``, ``_sqlite_x``, ``\ufffd`` for an unwritable character); the
summary that ``to_sqlite`` returns lists every name it used.

Each table is written in one transaction; the file is written under a temporary name beside the
destination and renamed into place only when every table is in it.
"""

from __future__ import annotations

import os
import sqlite3
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass, replace
from typing import Any

from _tamarack import EncryptionMode, InvalidSdfError, LazyLob, SdfIOError, SqlceDatabase

from .database import StrPath
from .database import open as open_database
from .ddl import NameAllocator, SqliteTable, sqlite_tables
from .files import atomic_output, refused_write_errno
from .salvage import LOST_AND_FOUND_TABLE, SALVAGE_REPORT_TABLE, LostRow, SalvagedDatabase, SalvageLoss
from .salvage_report import REPORT_COLUMNS, report_rows
from .sql_quoting import quote_identifier
from .sqlite_values import sqlite_parameter

PROGRESS_EVERY = 500
"""Rows between two progress reports within a table."""

BATCH_ROWS = PROGRESS_EVERY
"""Rows converted (in the extension) and inserted (one executemany) together."""

OFFENDING_ROWS_SHOWN = 10
"""Row ids named per table that rows refer to and that lacks the rows; the rest are counted."""


@dataclass(frozen=True)
class ExportedTable:
    """One table as written to SQLite."""

    name: str
    """The table's name in the .sdf file."""
    sqlite_name: str
    """Its name in the SQLite file (the same unless it had to change)."""
    columns: tuple[tuple[str, str], ...]
    """(name in the .sdf file, name in the SQLite file) of each column, in order."""
    rows: int
    warnings: tuple[str, ...] = ()
    """What could not be carried over as it stands: defaults left out, foreign keys left out,
    rows that break a key."""


@dataclass(frozen=True)
class ExportProgress:
    """Where an export stands; handed to the ``progress`` callback of ``to_sqlite``."""

    table: str
    table_index: int
    """1-based position of the table among ``table_count``."""
    table_count: int
    rows_done: int
    rows_total: int
    """Rows that the table holds, as ``row_count`` gives it."""


ProgressCallback = Callable[[ExportProgress], None]


def to_sqlite(
    source: StrPath | SqlceDatabase,
    out_path: StrPath | sqlite3.Connection,
    password: str | None = None,
    progress: ProgressCallback | None = None,
    *,
    overwrite: bool = False,
) -> list[ExportedTable]:
    """Copy every table of a .sdf database into a new SQLite file at ``out_path``.

    ``source`` is a path (opened with ``tamarack.open(source, password)``) or an open
    ``SqlceDatabase``. ``progress``, when given, is called as each table starts, every
    ``PROGRESS_EVERY`` rows and as each table ends. An existing ``out_path`` raises
    ``FileExistsError`` unless ``overwrite`` is true. On any error nothing is left at
    ``out_path`` (an existing file there is left as it was). Returns what was written, table by
    table. The type mapping and the exact forms of values are described in this module's
    documentation.

    ``out_path`` may also be an open ``sqlite3.Connection``: the tables are added to its main
    database, each in its own transaction (a table that fails is rolled back; the tables before
    it stay), and the connection is left open. ``":memory:"`` means a new in-memory database, as
    it does to ``sqlite3.connect`` (no file is made; pass a connection to keep the tables).

    Raises what ``tamarack.open`` raises for a path, ``InvalidSdfError`` for a damaged table,
    ``FileExistsError`` as above, ``SdfIOError`` (an ``OSError`` with the system's errno, such as
    ``ENOSPC`` or ``EFBIG``, and ``out_path`` as its filename) when the file cannot be written,
    ``ValueError``
    when a connection has a transaction open, is not in autocommit or legacy transaction mode,
    or already holds a table of a name to be written, and ``sqlite3.Error`` for a failure of
    SQLite itself.
    """
    db = source if isinstance(source, SqlceDatabase) else open_database(source, password)
    if isinstance(out_path, sqlite3.Connection):
        return _export_into(db, out_path, progress)
    if isinstance(out_path, str) and out_path == ":memory:":
        connection = sqlite3.connect(":memory:")
        try:
            return _export_into(db, connection, progress)
        finally:
            connection.close()
    private = db.get_encryption_mode() != EncryptionMode.NONE
    with atomic_output(out_path, overwrite=overwrite, private=private) as temporary:
        connection = sqlite3.connect(os.fspath(temporary), isolation_level=None)
        try:
            # The file is renamed into place only after a successful export, so a crash can
            # only ever lose the temporary file: no rollback journal on disk, no syncing.
            connection.execute("PRAGMA journal_mode = MEMORY")
            connection.execute("PRAGMA synchronous = OFF")
            return _export_into(db, connection, progress)
        except sqlite3.Error as error:
            if _sqlite_primary_code(error) not in _SQLITE_WRITE_FAILURES:
                raise
            # SQLite keeps the system's errno to itself: the system is asked again.
            number = refused_write_errno(temporary)
            raise SdfIOError(number, os.strerror(number), os.fspath(temporary)) from error
        finally:
            connection.close()


# SQLITE_IOERR (with its extended codes) and SQLITE_FULL: the file could not be written.
_SQLITE_WRITE_FAILURES = frozenset({10, 13})


def _sqlite_primary_code(error: sqlite3.Error) -> int | None:
    code = getattr(error, "sqlite_errorcode", None)  # Python 3.11 and later
    if code is not None:
        return int(code) & 0xFF
    text = str(error)
    if "disk I/O error" in text:
        return 10
    if "database or disk is full" in text:
        return 13
    return None


def _export_into(
    db: SqlceDatabase, connection: sqlite3.Connection, progress: ProgressCallback | None
) -> list[ExportedTable]:
    """Every table of ``db`` into ``connection``'s main database, one transaction per table."""
    if connection.in_transaction:
        raise ValueError("the SQLite connection has a transaction open: commit or roll it back first")
    # Connection.autocommit came with Python 3.12; before it every connection is in the legacy
    # transaction mode, which is accepted.
    if getattr(connection, "autocommit", None) is False:
        raise ValueError("to_sqlite needs a SQLite connection whose autocommit is not False")
    tables = sqlite_tables(db)
    existing = {
        NameAllocator.fold(name)
        for (name,) in connection.execute("SELECT name FROM main.sqlite_schema")
    }
    for table in tables:
        if NameAllocator.fold(table.sqlite_name) in existing:
            raise ValueError(f"the SQLite database already has a table or index named {table.sqlite_name!r}")
    saved_isolation = connection.isolation_level
    connection.isolation_level = None  # BEGIN and COMMIT are issued here, table by table
    written: list[ExportedTable] = []
    try:
        (saved_foreign_keys,) = connection.execute("PRAGMA foreign_keys").fetchone()
        connection.execute("PRAGMA foreign_keys = OFF")
        try:
            for index, table in enumerate(tables, start=1):
                written.append(_export_table(db, connection, table, index, len(tables), progress))
        finally:
            connection.execute(f"PRAGMA foreign_keys = {int(saved_foreign_keys)}")
        written = _check_foreign_keys(connection, written)
        if isinstance(db, SalvagedDatabase):
            _write_lost_and_found(connection, db.lost_and_found(), {t.sqlite_name for t in written})
            _write_salvage_report(connection, db.losses)
    except BaseException:
        if connection.in_transaction:
            connection.execute("ROLLBACK")
        raise
    finally:
        connection.isolation_level = saved_isolation
    return written


def _export_table(
    db: SqlceDatabase,
    connection: sqlite3.Connection,
    table: SqliteTable,
    index: int,
    count: int,
    progress: ProgressCallback | None,
) -> ExportedTable:
    """One table; written again without its keys when its rows break one."""
    try:
        return _TableExport(db, connection, table).run(index, count, progress)
    except sqlite3.IntegrityError as error:
        if connection.in_transaction:
            connection.execute("ROLLBACK")
        (relaxed,) = [t for t in sqlite_tables(db, relaxed=frozenset({table.schema.name}))
                      if t.schema.name == table.schema.name]
        relaxed.sqlite_name = table.sqlite_name
        exported = _TableExport(db, connection, relaxed).run(index, count, progress)
        note = (
            f"rows of table {table.schema.name} break its keys ({error}); it is written without its "
            "NOT NULL, primary key and unique constraints"
        )
        return replace(exported, warnings=(note, *exported.warnings))


def _check_foreign_keys(connection: sqlite3.Connection, written: list[ExportedTable]) -> list[ExportedTable]:
    """The tables with a warning added for every row that breaks a foreign key."""
    checked: list[ExportedTable] = []
    for table in written:
        notes: list[str] = []
        try:
            problems = connection.execute(f"PRAGMA foreign_key_check({quote_identifier(table.sqlite_name)})").fetchall()
        except sqlite3.OperationalError as error:
            # A parent key that lost its unique constraint (its table's rows break it).
            notes.append(f"the foreign keys of table {table.name} could not be checked: {error}")
            problems = []
        broken: dict[str, list[int]] = {}
        for _, rowid, parent, _ in problems:
            broken.setdefault(parent, []).append(rowid)
        for parent, rowids in broken.items():
            notes.append(_broken_reference(table.name, parent, rowids))
        checked.append(replace(table, warnings=(*table.warnings, *notes)))
    return checked


def _broken_reference(table: str, parent: str, rowids: list[int]) -> str:
    if len(rowids) == 1:
        return f"row {rowids[0]} of table {table} refers to a row that table {parent} does not have"
    shown = ", ".join(str(rowid) for rowid in rowids[:OFFENDING_ROWS_SHOWN])
    more = f" and {len(rowids) - OFFENDING_ROWS_SHOWN} more" if len(rowids) > OFFENDING_ROWS_SHOWN else ""
    return f"{len(rowids)} rows of table {table} refer to rows that table {parent} does not have (rows {shown}{more})"


def _write_lost_and_found(connection: sqlite3.Connection, rows: list[LostRow], taken: set[str]) -> None:
    """The rows no table could take, as SQLite's ``.recover`` keeps them: a table
    ``lost_and_found`` (with ``_`` added while a table of the file has that name), made only when
    there are such rows."""
    if not rows:
        return
    folded = {NameAllocator.fold(name) for name in taken}
    name = LOST_AND_FOUND_TABLE
    while NameAllocator.fold(name) in folded:
        name += "_"
    table = quote_identifier(name)
    connection.execute("BEGIN")
    connection.execute(
        f'CREATE TABLE {table} ("table_name" TEXT, "owner_page_id" INTEGER, "page" INTEGER, "slot" INTEGER, '
        '"record" BLOB)'
    )
    connection.executemany(
        f"INSERT INTO {table} VALUES (?, ?, ?, ?, ?)",
        [(row.table, row.owner_page_id, row.page, row.slot, row.record) for row in rows],
    )
    connection.execute("COMMIT")


def _write_salvage_report(connection: sqlite3.Connection, losses: list[SalvageLoss]) -> None:
    """The losses of a salvaged database, one row each, in the order they were met."""
    table = quote_identifier(SALVAGE_REPORT_TABLE)
    connection.execute("BEGIN")
    columns = ", ".join(
        f"{quote_identifier(name)} {'INTEGER' if name in ('page', 'slot') else 'TEXT'}" for name in REPORT_COLUMNS
    )
    connection.execute(f"CREATE TABLE {table} ({columns})")
    connection.executemany(
        f"INSERT INTO {table} VALUES ({', '.join('?' * len(REPORT_COLUMNS))})", report_rows(losses)
    )
    connection.execute("COMMIT")


class _TableExport:
    """Writes one table: CREATE TABLE and its rows in one transaction, then its indexes."""

    def __init__(self, db: SqlceDatabase, connection: sqlite3.Connection, table: SqliteTable) -> None:
        self._db = db
        self._connection = connection
        self._table = table.schema.name
        self._definition = table
        self._sqlite_name = table.sqlite_name
        self._columns = tuple(table.column_names.items())
        self._statements: dict[tuple[str, ...], str] = {}

    def run(self, index: int, count: int, progress: ProgressCallback | None) -> ExportedTable:
        total = self._db.row_count(self._table)

        def report(done: int) -> None:
            if progress is not None:
                progress(ExportProgress(self._table, index, count, done, total))

        report(0)
        self._connection.execute("BEGIN")
        self._connection.execute(self._definition.create)
        rows = 0
        reported = 0
        for batch in self._batches():
            rows += len(batch)
            if rows - reported >= PROGRESS_EVERY:
                reported = rows
                report(rows)
        for statement in self._definition.indexes:
            self._connection.execute(statement)
        self._connection.execute("COMMIT")
        report(rows)
        return ExportedTable(self._table, self._sqlite_name, self._columns, rows, tuple(self._definition.warnings))

    def _batches(self) -> Iterator[list[Any]]:
        """Inserts the rows, batch by batch; yields each batch once it is in."""
        plain = self._insert_statement(("?",) * len(self._columns))
        batches = (self._db.salvaged_sqlite_batches(self._table, BATCH_ROWS)
                   if isinstance(self._db, SalvagedDatabase) else self._db.sqlite_row_batches(self._table, BATCH_ROWS))
        for rows, needs_care in batches:
            if needs_care:
                for row in rows:
                    self._insert(row)
            else:
                self._connection.executemany(plain, rows)
            yield rows

    def _insert_statement(self, placeholders: tuple[str, ...]) -> str:
        statement = self._statements.get(placeholders)
        if statement is None:
            names = ", ".join(quote_identifier(sqlite_column) for _, sqlite_column in self._columns)
            values = ", ".join(placeholders)
            statement = f"INSERT INTO {quote_identifier(self._sqlite_name)} ({names}) VALUES ({values})"
            self._statements[placeholders] = statement
        return statement

    def _insert(self, row: tuple[Any, ...]) -> None:
        placeholders: list[str] = []
        parameters: list[Any] = []
        streamed: list[tuple[str, LazyLob, int]] = []
        for value, (_, sqlite_column) in zip(row, self._columns, strict=True):
            if isinstance(value, LazyLob):
                if not value.is_text and sys.version_info >= (3, 11):
                    placeholders.append("zeroblob(?)")
                    parameters.append(value.size)
                    if value.size:
                        streamed.append((sqlite_column, value, value.size))
                    continue
                value = value.read() if value.is_text else self._read_whole(value)
            placeholder, parameter = sqlite_parameter(value)
            placeholders.append(placeholder)
            parameters.append(parameter)
        cursor = self._connection.execute(self._insert_statement(tuple(placeholders)), parameters)
        for sqlite_column, lob, size in streamed:
            self._write_blob(sqlite_column, cursor.lastrowid, lob, size)

    def _read_whole(self, lob: LazyLob) -> bytes:
        data = b"".join(lob.read_chunks())
        if len(data) != lob.size:
            raise self._size_error(lob.size)
        return data

    def _size_error(self, size: int) -> InvalidSdfError:
        return InvalidSdfError(
            f"invalid .sdf structure: a long value of table {self._table!r} does not hold its stated "
            f"{size} bytes"
        )

    def _write_blob(self, sqlite_column: str, rowid: int | None, lob: LazyLob, size: int) -> None:
        if sys.version_info < (3, 11):
            raise RuntimeError("streaming long values needs Connection.blobopen (Python 3.11)")
        if rowid is None:
            raise RuntimeError("SQLite gave no row id for an inserted row")
        offset = 0
        with self._connection.blobopen(self._sqlite_name, sqlite_column, rowid) as blob:
            for chunk in lob.read_chunks():
                if offset + len(chunk) > size:
                    break
                blob.write(chunk)
                offset += len(chunk)
            else:
                if offset == size:
                    return
        raise self._size_error(size)
