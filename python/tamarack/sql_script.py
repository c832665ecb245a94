"""A SQL script that rebuilds the whole database: schema, rows as multi-row INSERT statements,
then keys and indexes, in the dialect of SQL Server (``tsql``), PostgreSQL or SQLite.

The schema statements are made here; the rows' INSERT statements are written by the native
module (``SqlceDatabase.sql_script_pieces``) on the usable cores, without the interpreter's lock,
a piece of about a megabyte at a time and a long binary value chunk by chunk, so memory stays
flat for any table size; the text is the same whatever the number of threads. An INSERT holds
at most ``MAX_ROWS_PER_INSERT`` rows (SQL Server's limit for a VALUES list) and ends at the first
row boundary after ``STATEMENT_BYTES`` characters of text (those of its head and its values'
literals), so that no tool must hold a large statement. The whole script is one transaction.

Values, by dialect (the text forms of ``tamarack.formats``):

Columns declared NOT NULL that hold NULLs (the engine stores them) are created nullable in the
T-SQL and PostgreSQL scripts, with a warning, so that the script loads every row the file holds
(the SQLite script, like ``to_sqlite``, writes such a table without its NOT NULL and key
constraints); their NULLs are counted first, in one walk over those columns.

- ``tsql``: the engine's own schema (``tamarack.ddl``); ``SET IDENTITY_INSERT ... ON``/``OFF``
  around the rows of a table with an identity column; text ``N'...'`` (U+0000 and lone
  surrogates as ``NCHAR(n)`` pieces, so the UTF-16 code units are exact); binary ``0x...``;
  datetimes ``'2001-02-03T04:05:06.007'`` (ISO 8601 with ``T``, which SQL Server reads the same
  whatever its language and date format settings); bit ``1``/``0``; real as the shortest text of
  its float32, float as ``repr``; NaN and infinities, which SQL Server cannot store, as NULL with
  a warning.
- ``postgresql``: the tables of ``tamarack.postgresql_ddl`` (what ``to_postgresql`` makes); text
  as standard strings with U+0000 and lone surrogates replaced by U+FFFD (warned), bytea
  ``'\\x...'``, floats as quoted text (``'0.15'``, ``'-0.0'``, ``'NaN'``, ``'Infinity'``);
  identity counters restarted after the rows; foreign keys ``NOT VALID``, then validated when no
  row breaks them (else kept NOT VALID with a warning, as ``to_postgresql`` does).
- ``sqlite``: exactly what ``to_sqlite`` stores (the values of ``sqlite_row_batches`` and its
  tables); text holding U+0000 or a lone surrogate as ``CAST(X'...' AS TEXT)`` (its UTF-8 or
  WTF-8 bytes, as ``to_sqlite`` stores it), blobs ``X'...'``, NaN as NULL (SQLite has no NaN),
  infinities ``1e999``/``-1e999``.
"""

from __future__ import annotations

from typing import Literal, TextIO

from _tamarack import SqlceDatabase

from .ddl import sqlite_tables, tsql_schema
from .postgresql_ddl import next_identity, pg_text, postgresql_tables, validate_when_sound
from .sql_quoting import quote_identifier
from .table_schema import not_null_columns_holding_nulls

Dialect = Literal["tsql", "postgresql", "sqlite"]
DIALECTS: tuple[Dialect, ...] = ("tsql", "postgresql", "sqlite")

MAX_ROWS_PER_INSERT = 1000
STATEMENT_BYTES = 1 << 20


def write_sql_script(db: SqlceDatabase, out: TextIO, dialect: Dialect, *,
                     threads: int | None = None) -> tuple[int, list[str]]:
    """Write the script to ``out``, a text stream (values never put a lone surrogate in it; a
    table or column name holding one is kept in the T-SQL script, so write it with
    ``errors="surrogatepass"``). ``threads`` write the rows' statements (default: the usable
    cores; 1 writes them on the calling thread); the script is the same whatever the number.
    Returns (rows written, warnings).

    Raises ``ValueError`` for an unknown dialect or a ``threads`` below 1 (before anything is
    written), ``InvalidSdfError`` for a damaged row (the statements before it are written), and
    what ``out.write`` raises."""
    if dialect not in DIALECTS:
        raise ValueError(f"unknown SQL dialect {dialect!r}; choose one of {', '.join(DIALECTS)}")
    if threads is not None and threads < 1:
        raise ValueError("threads must be at least 1")
    writer = _ScriptWriter(db, out, dialect, threads)
    {"tsql": writer.tsql, "postgresql": writer.postgresql, "sqlite": writer.sqlite}[dialect]()
    return writer.rows, writer.warnings


# What a noted value of each dialect was written as (SqlScriptPieces.notes counts them).
_NOTES = {
    "tsql": "held NaN or an infinity, which SQL Server cannot store: written as NULL",
    "postgresql": "held U+0000 or a lone surrogate: written with U+FFFD in its place",
}


class _ScriptWriter:
    def __init__(self, db: SqlceDatabase, out: TextIO, dialect: Dialect, threads: int | None) -> None:
        self._db = db
        self._out = out
        self._dialect = dialect
        self._threads = threads
        self.rows = 0
        self.warnings: list[str] = []

    def _line(self, text: str) -> None:
        self._out.write(text + "\n")

    # ---- the three scripts --------------------------------------------------------------------

    def tsql(self) -> None:
        creates, later, warnings = tsql_schema(
            self._db, rowguid_inline=False, holding_nulls=not_null_columns_holding_nulls(self._db)
        )
        self.warnings += warnings
        self._line("SET QUOTED_IDENTIFIER ON;")
        self._line("SET XACT_ABORT ON;")
        self._line("BEGIN TRANSACTION;")
        for statement in creates:
            self._line(statement)
        for table in self._db.list_tables():
            schema = self._db.table_schema(table)
            identity = any(c.identity for c in schema)
            if identity:
                self._line(f"SET IDENTITY_INSERT {quote_identifier(table)} ON;")
            self._inserts(table, quote_identifier(table), [quote_identifier(c.name) for c in schema])
            if identity:
                self._line(f"SET IDENTITY_INSERT {quote_identifier(table)} OFF;")
        for statement in later:
            self._line(statement)
        self._line("COMMIT TRANSACTION;")

    def postgresql(self) -> None:
        tables = postgresql_tables(self._db, holding_nulls=not_null_columns_holding_nulls(self._db))
        self._line("SET client_encoding = 'UTF8';")
        self._line("SET standard_conforming_strings = on;")
        self._line("BEGIN;")
        for table in tables:
            self._line(table.create + ";")
        for table in tables:
            names = [quote_identifier(c.pg_name) for c in table.columns]
            identity = table.identity
            position = table.columns.index(identity) if identity is not None else None
            direction = identity.identity[1] if identity is not None and identity.identity is not None else 1
            extreme = self._inserts(table.schema.name, table.qualified, names, position, direction > 0)
            if identity is not None and identity.identity is not None:
                seed, increment = identity.identity
                statement = table.restart_identity(identity, next_identity(seed, increment, extreme))
                if statement is not None:
                    self._line(statement + ";")
        for table in tables:
            for key in table.keys:
                self._line(key.add + ";")
        for table in tables:
            for foreign_key in table.foreign_keys:
                self._line(foreign_key.add + ";")
                self._line(validate_when_sound(foreign_key, pg_text(table.schema.name)) + ";")
            self.warnings += table.warnings
        self._line("COMMIT;")

    def sqlite(self) -> None:
        tables = sqlite_tables(self._db)
        self._line("PRAGMA foreign_keys = OFF;")
        self._line("BEGIN;")
        for table in tables:
            self.warnings += table.warnings
            self._line(table.create + ";")
            names = [quote_identifier(n) for n in table.column_names.values()]
            self._inserts(table.schema.name, quote_identifier(table.sqlite_name), names)
            for statement in table.indexes:
                self._line(statement + ";")
        self._line("COMMIT;")

    # ---- rows ---------------------------------------------------------------------------------

    def _inserts(self, table: str, target: str, names: list[str], identity_column: int | None = None,
                 identity_rising: bool = True) -> int | None:
        """The INSERT statements of the table's rows, written in the native module (see
        ``SqlceDatabase.sql_script_pieces``); returns the identity column's extreme."""
        pieces = self._db.sql_script_pieces(
            table, self._dialect, f"INSERT INTO {target} ({', '.join(names)}) VALUES",
            identity_column=identity_column, identity_rising=identity_rising, threads=self._threads,
        )
        for text, _ in pieces:
            self._out.write(text)
        self.rows += pieces.rows
        for column, number in pieces.notes:
            what = f"of column {names[column]} {_NOTES[self._dialect]}"
            self.warnings.append(f"table {table}: {number} value{'s' if number != 1 else ''} {what}")
        return pieces.identity_extreme
