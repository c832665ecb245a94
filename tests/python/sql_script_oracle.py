"""The SQL script writer as it was when each value was formatted in Python, row by row: kept
unchanged as the oracle that the native writer must match byte for byte.

A SQL script that rebuilds the whole database: schema, rows as multi-row INSERT statements,
then keys and indexes, in the dialect of SQL Server (``tsql``), PostgreSQL or SQLite.

The script is written as it is read: one row at a time, a long binary value chunk by chunk, so
memory stays flat for any table size. An INSERT holds at most ``MAX_ROWS_PER_INSERT`` rows (SQL
Server's limit for a VALUES list) and ends at the first row boundary after ``STATEMENT_BYTES``
of text, so that no tool must hold a large statement. The whole script is one transaction.

Values, by dialect (the text forms of ``tamarack.formats``):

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

from collections.abc import Iterator
from typing import Any, Literal, TextIO

from _tamarack import LazyLob, SqlceDatabase
from tamarack.ddl import sqlite_tables, tsql_schema
from tamarack.postgresql_ddl import next_identity, pg_text, postgresql_tables, validate_when_sound
from tamarack.sql_literals import sql_literal
from tamarack.sql_quoting import quote_identifier

Dialect = Literal["tsql", "postgresql", "sqlite"]
DIALECTS: tuple[Dialect, ...] = ("tsql", "postgresql", "sqlite")

MAX_ROWS_PER_INSERT = 1000
STATEMENT_BYTES = 1 << 20


def write_sql_script(db: SqlceDatabase, out: TextIO, dialect: Dialect) -> tuple[int, list[str]]:
    """Write the script to ``out``, a text stream (values never put a lone surrogate in it; a
    table or column name holding one is kept in the T-SQL script, so write it with
    ``errors="surrogatepass"``). Returns (rows written, warnings)."""
    if dialect not in DIALECTS:
        raise ValueError(f"unknown SQL dialect {dialect!r}; choose one of {', '.join(DIALECTS)}")
    writer = _ScriptWriter(db, out, dialect)
    {"tsql": writer.tsql, "postgresql": writer.postgresql, "sqlite": writer.sqlite}[dialect]()
    return writer.rows, writer.warnings


class _ScriptWriter:
    def __init__(self, db: SqlceDatabase, out: TextIO, dialect: Dialect) -> None:
        self._db = db
        self._out = out
        self._dialect = dialect
        self.rows = 0
        self.warnings: list[str] = []

    def _line(self, text: str) -> None:
        self._out.write(text + "\n")

    # ---- the three scripts --------------------------------------------------------------------

    def tsql(self) -> None:
        creates, later, warnings = tsql_schema(self._db, rowguid_inline=False)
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
            names = [c.name for c in schema]
            kinds = [c.type_name for c in schema]
            rows = (tuple(row.values()) for row in self._db.iterate_table(table, money_as_decimal=True))
            self._inserts(quote_identifier(table), [quote_identifier(n) for n in names], kinds, rows, table)
            if identity:
                self._line(f"SET IDENTITY_INSERT {quote_identifier(table)} OFF;")
        for statement in later:
            self._line(statement)
        self._line("COMMIT TRANSACTION;")

    def postgresql(self) -> None:
        tables = postgresql_tables(self._db)
        self._line("SET client_encoding = 'UTF8';")
        self._line("SET standard_conforming_strings = on;")
        self._line("BEGIN;")
        for table in tables:
            self._line(table.create + ";")
        for table in tables:
            names = [quote_identifier(c.pg_name) for c in table.columns]
            kinds = [c.type_name for c in table.columns]
            identity = table.identity
            position = table.columns.index(identity) if identity is not None else -1
            extreme: list[int] = []
            direction = identity.identity[1] if identity is not None and identity.identity is not None else 1

            def rows(table_name: str = table.schema.name) -> Iterator[tuple[Any, ...]]:
                for row in self._db.iterate_table(table_name, money_as_decimal=True):
                    values = tuple(row.values())
                    if position >= 0:
                        value = values[position]
                        if isinstance(value, int) and (not extreme or (value > extreme[0]) == (direction > 0)):
                            extreme[:] = [value]
                    yield values

            self._inserts(table.qualified, names, kinds, rows(), table.schema.name)
            if identity is not None and identity.identity is not None:
                seed, increment = identity.identity
                loaded = extreme[0] if extreme else None
                statement = table.restart_identity(identity, next_identity(seed, increment, loaded))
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
            kinds = [c.type_name for c in table.schema.columns]

            def rows(table_name: str = table.schema.name) -> Iterator[tuple[Any, ...]]:
                for batch, _ in self._db.sqlite_row_batches(table_name, 256):
                    yield from batch

            self._inserts(quote_identifier(table.sqlite_name), names, kinds, rows(), table.schema.name)
            for statement in table.indexes:
                self._line(statement + ";")
        self._line("COMMIT;")

    # ---- rows ---------------------------------------------------------------------------------

    def _inserts(self, target: str, names: list[str], kinds: list[str], rows: Iterator[tuple[Any, ...]],
                 table: str) -> None:
        head = f"INSERT INTO {target} ({', '.join(names)}) VALUES"
        in_statement = 0
        size = 0
        notes: dict[str, int] = {}
        for row in rows:
            if in_statement == 0:
                self._out.write(head + "\n  (")
                size = len(head)
            else:
                self._out.write(",\n  (")
            for index, (value, kind) in enumerate(zip(row, kinds, strict=True)):
                if index:
                    self._out.write(", ")
                size += self._value(value, kind, notes, names[index])
            self._out.write(")")
            in_statement += 1
            self.rows += 1
            if in_statement >= MAX_ROWS_PER_INSERT or size >= STATEMENT_BYTES:
                self._out.write(";\n")
                in_statement = 0
        if in_statement:
            self._out.write(";\n")
        for what, number in notes.items():
            self.warnings.append(f"table {table}: {number} value{'s' if number != 1 else ''} {what}")

    def _value(self, value: Any, kind: str, notes: dict[str, int], column: str) -> int:
        """Writes one value as a literal of the dialect; returns about how many characters."""
        if isinstance(value, LazyLob):
            if not value.is_text and value.size:
                return self._binary_chunks(value.read_chunks())
            value = value.read()
        text = self._literal(value, kind, notes, column)
        self._out.write(text)
        return len(text)

    def _binary_chunks(self, chunks: Iterator[bytes]) -> int:
        opening, closing = {"tsql": ("0x", ""), "postgresql": ("'\\x", "'"), "sqlite": ("X'", "'")}[self._dialect]
        self._out.write(opening)
        size = len(opening) + len(closing)
        for chunk in chunks:
            piece = chunk.hex()
            self._out.write(piece)
            size += len(piece)
        self._out.write(closing)
        return size

    def _literal(self, value: Any, kind: str, notes: dict[str, int], column: str) -> str:
        text, changed = sql_literal(value, kind, self._dialect)
        if changed:
            what = ("held NaN or an infinity, which SQL Server cannot store: written as NULL" if self._dialect == "tsql"
                    else "held U+0000 or a lone surrogate: written with U+FFFD in its place")
            key = f"of column {column} {what}"
            notes[key] = notes.get(key, 0) + 1
        return text
