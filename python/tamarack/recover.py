"""Rows that a database no longer shows, brought back into their own SQLite tables.

The engine leaves older copies of data pages behind when it writes a page anew, and a deleted
row keeps its bytes in a freed slot until they are written over. ``recover_to_sqlite`` finds
both (``SqlceDatabase.recover_rows``), decodes them with the schema of the table that owns their
page, and writes them to ``recovered_<table>`` tables beside nothing else: live rows are never
mixed in. Each recovered row carries where it was found: ``_tamarack_page`` (physical page),
``_tamarack_slot`` and ``_tamarack_source`` (``stale_page`` or ``free_slot``). A row found in
an older copy may equal a live row (the copy of a page whose rows did not change), and most
do: ``_tamarack_live_copy`` is 1 for a row equal, value for value, to a live row of its table and
0 for the others (the rows deleted, and the older versions of rows changed since), which
``changed_only=True`` keeps alone.
"""

from __future__ import annotations

import os
import sqlite3
from dataclasses import dataclass

from _tamarack import ColumnSchema, InvalidSdfError, LazyLob, SdfIOError, SqlceDatabase

from .column_types import sqlite_type
from .database import StrPath
from .files import atomic_output
from .sql_quoting import quote_identifier
from .sqlite_values import sqlite_parameter
from .values import Row

PROVENANCE_COLUMNS = ("_tamarack_page", "_tamarack_slot", "_tamarack_source", "_tamarack_live_copy")


@dataclass(frozen=True)
class RecoveredTable:
    table: str
    sqlite_name: str
    rows: int


def _plain(value: object) -> object:
    """A long value read whole (None when it can no longer be read); other values unchanged."""
    if not isinstance(value, LazyLob):
        return value
    try:
        return value.read()
    except (InvalidSdfError, SdfIOError):
        return None


def _live_rows(db: SqlceDatabase, table: str, schema: list[ColumnSchema]) -> set[tuple[object, ...]]:
    """The table's live rows as tuples of plain values (a database opened for salvage skips
    what it cannot read)."""
    return {tuple(_plain(row[c.name]) for c in schema) for row in db.iterate_table(table)}


def recover_to_sqlite(db: SqlceDatabase, out_path: StrPath, *, overwrite: bool = False,
                      changed_only: bool = False) -> list[RecoveredTable]:
    """Write the rows ``db`` no longer shows into a new SQLite file; one table per source table
    that has any. With ``changed_only`` a row equal to a live row of its table is left out.
    Returns what was written. The file is made only when the whole run succeeds."""
    found: dict[str, list[tuple[int, int, str, Row]]] = {}
    for table, page, slot, source, row in db.recover_rows():
        found.setdefault(table, []).append((page, slot, source, row))
    written: list[RecoveredTable] = []
    with atomic_output(out_path, overwrite=overwrite) as temporary:
        connection = sqlite3.connect(os.fspath(temporary), isolation_level=None)
        try:
            connection.execute("BEGIN")
            for table, rows in found.items():
                schema = db.table_schema(table)
                live = _live_rows(db, table, schema)
                sqlite_name = f"recovered_{table}"
                columns = [f"{quote_identifier(c.name)} {sqlite_type(c.type_name)}" for c in schema]
                columns += [f"{quote_identifier(name)} {kind}" for name, kind in
                            zip(PROVENANCE_COLUMNS, ("INTEGER", "INTEGER", "TEXT", "INTEGER"), strict=True)]
                connection.execute(f"CREATE TABLE {quote_identifier(sqlite_name)} ({', '.join(columns)})")
                kept = 0
                for page, slot, source, row in rows:
                    values = tuple(_plain(row[c.name]) for c in schema)
                    live_copy = values in live
                    if changed_only and live_copy:
                        continue
                    kept += 1
                    pairs = [sqlite_parameter(value) for value in values]
                    pairs += [("?", page), ("?", slot), ("?", source), ("?", int(live_copy))]
                    placeholders = ", ".join(marker for marker, _ in pairs)
                    connection.execute(
                        f"INSERT INTO {quote_identifier(sqlite_name)} VALUES ({placeholders})",
                        [value for _, value in pairs],
                    )
                written.append(RecoveredTable(table, sqlite_name, kept))
            connection.execute("COMMIT")
        finally:
            connection.close()
    return written
