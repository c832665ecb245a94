"""Copying a whole .sdf database into a PostgreSQL database, through the ADBC PostgreSQL driver
(``pip install 'tamarack[postgresql]'``).

Each table is created with the types of ``tamarack.postgresql_ddl``, then its rows go in as the
Arrow batches of ``SqlceDatabase.read_arrow``, sent by the driver as one binary COPY per table;
then keys, unique constraints and indexes are built, identity counters restarted after the
loaded rows, and foreign keys added ``NOT VALID`` and validated. A row that breaks a foreign key
is named in the table's warnings (with its key values) and that key stays NOT VALID; rows that
break a primary key or unique constraint leave that constraint out (a plain index is made in its
place), also with a warning. Nothing is dropped.

From a salvaged database (``tamarack.open(path, salvage=True)``) the rows are those salvage
keeps, and its losses go into one more table, ``_tamarack_salvage_report`` (the columns of
``tamarack.salvage_report.REPORT_COLUMNS``), and the rows no table could take into
``lost_and_found`` (``LOST_AND_FOUND_COLUMNS``, made only when there are such rows), in the same
transaction.

Text that PostgreSQL cannot store is replaced, and the table's warnings say how many values of
which column: U+0000 by U+FFFD (PostgreSQL refuses the NUL character in text). A lone UTF-16
surrogate arrives from the Arrow path as U+FFFD already; values holding U+FFFD are counted in the
same warning, since that is how such a value is stored.

Everything runs in one transaction: a failure anywhere (a table that exists, a dropped
connection, a damaged row) rolls it back and leaves the database as it was. The password comes
from wherever libpq finds it (the URI, ``PGPASSWORD``, ``~/.pgpass``); it never appears in an
error message or in what is returned (``redact_uri``).
"""

from __future__ import annotations

import importlib
import re
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any
from urllib.parse import unquote, urlsplit, urlunsplit

from _tamarack import SqlceDatabase

from .database import StrPath
from .database import open as open_database
from .formats import replace_lone_surrogates
from .postgresql_ddl import PgTable, next_identity, postgresql_tables
from .salvage import LOST_AND_FOUND_TABLE, SALVAGE_REPORT_TABLE, SalvagedDatabase
from .salvage_report import LOST_AND_FOUND_COLUMNS, REPORT_COLUMNS, lost_and_found_rows, report_rows
from .sql_quoting import REPLACEMENT, quote_identifier
from .table_schema import nullable_warning

DEFAULT_BATCH_ROWS = 65536
OFFENDING_ROWS_SHOWN = 10
"""Rows named per broken foreign key; the warning gives the count of the rest."""

class PostgresError(Exception):
    """A failure of the PostgreSQL export, worded for the user with any password taken out."""


class ServerUnreachableError(PostgresError):
    """The server could not be reached (no such host, connection refused, timed out)."""


class AuthenticationError(PostgresError):
    """The server refused the login (wrong or missing password, unknown user)."""


class NoSuchDatabaseError(PostgresError):
    """The database named in the URI does not exist."""


class TableExistsError(PostgresError):
    """A table to be written already exists (and ``if_exists`` is ``"fail"``)."""


class ConnectionLostError(PostgresError):
    """The connection broke while the export ran; the transaction was never committed."""


@dataclass(frozen=True)
class PostgresTable:
    """One table as written to PostgreSQL."""

    name: str
    """The table's name in the .sdf file."""
    postgresql_name: str
    columns: tuple[tuple[str, str], ...]
    """(name in the .sdf file, name in PostgreSQL) of each column."""
    rows: int
    warnings: tuple[str, ...] = ()


def redact_uri(uri: str) -> str:
    """The URI with any password replaced by ``***`` (for messages and output)."""
    try:
        parts = urlsplit(uri)
    except ValueError:
        return "<the PostgreSQL URI>"
    query = re.sub(r"(?i)(^|&)password=[^&]*", r"\1password=***", parts.query)
    netloc = parts.netloc
    if "@" in netloc:
        user, _, host = netloc.rpartition("@")
        if ":" in user:
            user = user.split(":", 1)[0] + ":***"
        netloc = f"{user}@{host}"
    return urlunsplit((parts.scheme, netloc, parts.path, query, parts.fragment))


def _secrets(uri: str) -> list[str]:
    """The password in the URI, as written and decoded, to scrub from messages."""
    found: list[str] = []
    try:
        parts = urlsplit(uri)
        if parts.password:
            found += [parts.password, unquote(parts.password)]
        for match in re.finditer(r"(?i)(?:^|&)password=([^&]*)", parts.query):
            found += [match.group(1), unquote(match.group(1))]
    except ValueError:
        pass
    return sorted({s for s in found if s}, key=len, reverse=True)


def scrub(message: str, uri: str) -> str:
    """``message`` without the URI's password, on one line."""
    message = message.replace(uri, redact_uri(uri))
    for secret in _secrets(uri):
        message = message.replace(secret, "***")
    return " ".join(message.split())


ProgressCallback = Callable[[str, int, int], None]
"""Called with (table, rows loaded so far, rows in the table) after each batch."""


def to_postgresql(
    source: StrPath | SqlceDatabase,
    uri: str,
    password: str | None = None,
    progress: ProgressCallback | None = None,
    *,
    schema: str = "public",
    if_exists: str = "fail",
    batch_rows: int = DEFAULT_BATCH_ROWS,
) -> list[PostgresTable]:
    """Copy every table of a .sdf database into the PostgreSQL database at ``uri``
    (``postgresql://USER@HOST:PORT/DB``, any form libpq takes).

    ``source`` is a path (opened with ``tamarack.open(source, password)``; ``password`` is the
    .sdf file's) or an open ``SqlceDatabase``. Tables go into ``schema`` (made when missing).
    ``if_exists``: ``"fail"`` (a table of the same name raises ``TableExistsError``) or
    ``"replace"`` (it is dropped first, with what depends on it). One transaction: on any error
    the database is left as it was. Returns each table with its warnings.

    Raises ``ImportError`` without the driver, ``ServerUnreachableError``,
    ``AuthenticationError``, ``NoSuchDatabaseError``, ``TableExistsError``,
    ``ConnectionLostError`` and ``PostgresError`` for other server errors (all with the password
    scrubbed), and what ``tamarack.open`` and the reader raise for the file.
    """
    if if_exists not in ("fail", "replace"):
        raise ValueError(f"if_exists must be 'fail' or 'replace', not {if_exists!r}")
    dbapi = _driver()
    db = source if isinstance(source, SqlceDatabase) else open_database(source, password)
    tables = postgresql_tables(db, schema)
    connection = _connect(dbapi, uri)
    try:
        written = _Export(db, connection, dbapi, uri, schema, progress, batch_rows).run(tables, if_exists)
    except BaseException:
        _close(connection, rollback=True)
        raise
    _close(connection, rollback=False)
    return written


def _driver() -> Any:
    try:
        return importlib.import_module("adbc_driver_postgresql.dbapi")
    except ImportError as error:
        raise ImportError(
            "the PostgreSQL export needs the ADBC PostgreSQL driver: pip install 'tamarack[postgresql]'"
        ) from error


def _connect(dbapi: Any, uri: str) -> Any:
    try:
        return dbapi.connect(uri)
    except Exception as error:  # the driver's errors carry libpq's message and no SQLSTATE here
        message = scrub(str(error), uri)
        shown = redact_uri(uri)
        detail = message.split("failed:", 1)[-1].strip() if "failed:" in message else message
        detail = re.sub(r"^(FATAL|ERROR):\s*", "", detail)
        if re.search(r"password authentication failed|no password supplied|authentication failed|"
                     r"role \".*\" does not exist", message):
            raise AuthenticationError(f"PostgreSQL refused the login to {shown}: {detail}") from None
        if re.search(r"database \".*\" does not exist", message):
            raise NoSuchDatabaseError(f"{detail} on the PostgreSQL server of {shown}") from None
        raise ServerUnreachableError(f"cannot reach the PostgreSQL server of {shown}: {detail}") from None


def _close(connection: Any, *, rollback: bool) -> None:
    try:
        if rollback:
            connection.rollback()
        connection.close()
    except Exception:  # a broken connection cannot roll back: the server drops the transaction
        pass


class _Export:
    def __init__(self, db: SqlceDatabase, connection: Any, dbapi: Any, uri: str, schema: str,
                 progress: ProgressCallback | None, batch_rows: int) -> None:
        self._db = db
        self._connection = connection
        self._dbapi = dbapi
        self._uri = uri
        self._schema = schema
        self._progress = progress
        self._batch_rows = batch_rows
        self._cursor = connection.cursor()
        self._broken_keys: set[tuple[str, frozenset[str]]] = set()

    def run(self, tables: list[PgTable], if_exists: str) -> list[PostgresTable]:
        try:
            return self._run(tables, if_exists)
        except PostgresError:
            raise
        except self._dbapi.Error as error:
            message = scrub(str(error), self._uri)
            if self._lost():
                raise ConnectionLostError(
                    f"the connection to {redact_uri(self._uri)} was lost during the export; nothing was "
                    f"committed ({message})"
                ) from None
            raise PostgresError(f"PostgreSQL: {message}") from None

    def _lost(self) -> bool:
        try:
            self._connection.rollback()
            cursor = self._connection.cursor()
            cursor.execute("SELECT 1")
            cursor.fetchall()
            cursor.close()
            return False
        except Exception:
            return True

    def _execute(self, statement: str, parameters: tuple[Any, ...] | None = None) -> list[tuple[Any, ...]]:
        self._cursor.execute(statement, parameters)
        try:
            return list(self._cursor.fetchall())
        except self._dbapi.Error:
            return []

    def _run(self, tables: list[PgTable], if_exists: str) -> list[PostgresTable]:
        self._execute("SET LOCAL standard_conforming_strings = on")
        self._execute(f"CREATE SCHEMA IF NOT EXISTS {quote_identifier(self._schema)}")
        names = [table.pg_name for table in tables]
        lost: list[tuple[Any, ...]] = []
        lost_name = LOST_AND_FOUND_TABLE
        if isinstance(self._db, SalvagedDatabase):
            lost = lost_and_found_rows(self._db.lost_and_found())
            while lost_name in names:
                lost_name += "_"
            names += [lost_name] if lost else []
            names.append(SALVAGE_REPORT_TABLE)
        for name in names:
            exists = self._execute(
                "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                "WHERE n.nspname = $1 AND c.relname = $2",
                (self._schema, name),
            )
            if exists and if_exists == "fail":
                raise TableExistsError(
                    f"table {self._schema}.{name} already exists in {redact_uri(self._uri)} "
                    "(use --if-exists replace to replace it)"
                )
            if exists:
                self._execute(f"DROP TABLE IF EXISTS {quote_identifier(self._schema)}.{quote_identifier(name)} CASCADE")
        for table in tables:
            self._execute(table.create_nullable)
        counts: dict[str, int] = {}
        for table in tables:
            counts[table.schema.name], nulls = self._load(table)
            self._declare_not_null(table, nulls)
        for table in tables:
            self._add_keys(table)
        for table in tables:
            self._restart_identity(table)
        for table in tables:
            self._add_foreign_keys(table)
        if isinstance(self._db, SalvagedDatabase):
            if lost:
                self._write_records(lost_name, LOST_AND_FOUND_COLUMNS, lost)
            self._write_records(SALVAGE_REPORT_TABLE, REPORT_COLUMNS, report_rows(self._db.losses))
        self._connection.commit()
        return [
            PostgresTable(
                t.schema.name, t.pg_name, tuple((c.name, c.pg_name) for c in t.columns),
                counts[t.schema.name], tuple(t.warnings),
            )
            for t in tables
        ]

    def _load(self, table: PgTable) -> tuple[int, dict[str, int]]:
        """Load the table's rows; return their number and the number of NULLs of each column."""
        pa = importlib.import_module("pyarrow")
        pc = importlib.import_module("pyarrow.compute")
        stream = self._db.read_arrow(table.schema.name, None, self._batch_rows)
        source_schema = pa.schema(stream)
        fields = [_load_field(pa, f, c.pg_name) for f, c in zip(source_schema, table.columns, strict=True)]
        schema = pa.schema(fields)
        total = self._db.row_count(table.schema.name)
        replaced: dict[str, int] = {}
        loaded = 0
        nulls = [0] * len(fields)

        def batches() -> Iterator[Any]:
            nonlocal loaded
            for native in stream:
                batch = pa.record_batch(native)
                for i in range(len(fields)):
                    nulls[i] += batch.column(i).null_count
                columns = [
                    _load_column(pa, pc, batch.column(i), field.type, table.columns[i].name, replaced)
                    for i, field in enumerate(fields)
                ]
                yield pa.RecordBatch.from_arrays(columns, schema=schema)
                loaded += batch.num_rows
                if self._progress is not None:
                    self._progress(table.schema.name, loaded, total)

        reader = pa.RecordBatchReader.from_batches(schema, batches())
        self._cursor.adbc_ingest(table.pg_name, reader, mode="append", db_schema_name=self._schema)
        for column, values in replaced.items():
            table.warnings.append(
                f"{values} value{'s' if values != 1 else ''} of column {table.schema.name}.{column} held U+0000 or "
                "a lone surrogate (or U+FFFD): stored with U+FFFD in their place"
            )
        return loaded, dict(zip((c.name for c in table.columns), nulls, strict=True))

    def _declare_not_null(self, table: PgTable, nulls: dict[str, int]) -> None:
        """NOT NULL on the columns that declare it and hold no NULL; the others stay nullable,
        with a warning (the engine stores NULLs in NOT NULL columns, and a load must not fail on
        the rows the file holds)."""
        declared = [c for c in table.columns if c.not_null]
        holding_nulls = [c for c in declared if nulls[c.name]]
        for column in holding_nulls:
            table.warnings.append(nullable_warning(table.schema.name, column.name, nulls[column.name]))
        statement = table.set_not_null([c for c in declared if c not in holding_nulls])
        if statement is not None:
            self._execute(statement)

    def _write_records(self, name: str, columns: tuple[str, ...], rows: list[tuple[Any, ...]]) -> None:
        """One table of the salvage's own (its report, the rows no table could take): integers
        as bigint, the record's bytes as bytea, the rest as text."""
        pa = importlib.import_module("pyarrow")
        integers = ("page", "slot", "owner_page_id")

        def kind(column: str) -> tuple[Any, str]:
            if column in integers:
                return pa.int64(), "bigint"
            return (pa.binary(), "bytea") if column == "record" else (pa.string(), "text")

        schema = pa.schema([(column, kind(column)[0]) for column in columns])
        declared = ", ".join(f"{quote_identifier(column)} {kind(column)[1]}" for column in columns)
        self._execute(f"CREATE TABLE {quote_identifier(self._schema)}.{quote_identifier(name)} ({declared})")
        # names from the file may hold what PostgreSQL text cannot: U+0000, a lone surrogate
        records = [
            {column: replace_lone_surrogates(value).replace("\0", REPLACEMENT) if isinstance(value, str) else value
             for column, value in zip(columns, row, strict=True)}
            for row in rows
        ]  # fmt: skip
        if records:
            table = pa.Table.from_pylist(records, schema=schema)
            self._cursor.adbc_ingest(name, table, mode="append", db_schema_name=self._schema)

    def _add_keys(self, table: PgTable) -> None:
        # Checked before, not tried: a failed statement would end the transaction.
        for key in table.keys:
            if key.broken is not None and self._execute(key.broken + " LIMIT 1"):
                self._broken_keys.add((table.schema.name, key.columns))
                self._execute(key.plain)
                table.warnings.append(
                    f"rows break the {key.what} (equal or missing key values); it is left out and a plain "
                    "index made in its place"
                )
            else:
                self._execute(key.add)

    def _restart_identity(self, table: PgTable) -> None:
        column = table.identity
        if column is None or column.identity is None:
            return
        seed, increment = column.identity
        extreme = "max" if increment > 0 else "min"
        ((loaded,),) = self._execute(f"SELECT {extreme}({quote_identifier(column.pg_name)}) FROM {table.qualified}")
        statement = table.restart_identity(column, next_identity(seed, increment, loaded))
        if statement is not None:
            self._execute(statement)

    def _add_foreign_keys(self, table: PgTable) -> None:
        for key in table.foreign_keys:
            if key.parent_key in self._broken_keys:
                table.warnings.append(
                    f"foreign key {key.name} of table {table.schema.name} is left out: the key of "
                    f"{key.parent_key[0]} it refers to is broken by its rows"
                )
                continue
            self._execute(key.add)
            offending = self._execute(key.offending + f" LIMIT {OFFENDING_ROWS_SHOWN + 1}")
            if not offending:
                self._execute(key.validate)
                continue
            ((count,),) = self._execute(f"SELECT count(*) FROM ({key.offending}) AS broken")
            shown = "; ".join("(" + ", ".join("NULL" if v is None else str(v) for v in row) + ")"
                              for row in offending[:OFFENDING_ROWS_SHOWN])
            more = f" and {count - OFFENDING_ROWS_SHOWN} more" if count > OFFENDING_ROWS_SHOWN else ""
            table.warnings.append(
                f"{count} row{'s' if count != 1 else ''} of table {table.schema.name} refer{'s' if count == 1 else ''} to rows that "
                f"foreign key {key.name} does not find: {shown}{more}; the key is kept NOT VALID"
            )


def _load_field(pa: Any, field: Any, name: str) -> Any:
    """The Arrow field the driver loads for a column read as ``field``: the uuid extension as
    its 16 bytes (the driver writes them as they are, the uuid's binary form), tinyint widened
    to int16 (PostgreSQL's smallint)."""
    kind = field.type
    if isinstance(kind, pa.ExtensionType):
        kind = kind.storage_type
    if pa.types.is_uint8(kind):
        kind = pa.int16()
    return pa.field(name, kind, nullable=True)


def _load_column(pa: Any, pc: Any, column: Any, kind: Any, name: str, replaced: dict[str, int]) -> Any:
    if isinstance(column.type, pa.ExtensionType):
        column = column.storage
    if column.type != kind:
        column = column.cast(kind)
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        nul = pc.match_substring(column, "\0")
        marked = pc.or_(nul, pc.match_substring(column, REPLACEMENT))
        count = pc.sum(marked).as_py() or 0
        if count:
            replaced[name] = replaced.get(name, 0) + count
            if pc.any(nul).as_py():
                column = pc.replace_substring(column, "\0", REPLACEMENT)
    return column
