"""``tamarack schema FILE [TABLE]``: the columns of one table, or of every table, with their
keys, indexes and foreign keys."""

from __future__ import annotations

import argparse

from _tamarack import ColumnSchema, InvalidSdfError, SqlceDatabase

from ..command import Command
from ..errors import EXIT_OK
from ..options import Session, require_table
from ..text import print_json, print_table, show, warn


JSON_HELP = """\
--json prints one object, a member per table:
  {"file": str, "tables": [{"name": str, "columns": [{"ordinal": int, "name": str,
   "type_name": str, "declared_size": int | null, "precision": int | null,
   "scale": int | null, "nullable": bool, "default": str | null, "identity": bool,
   "rowguid": bool, "identity_seed": int | null, "identity_increment": int | null}, ...],
   "primary_key": {"name": str, "columns": [str, ...]} | null,
   "indexes": [{"name": str, "columns": [str, ...], "unique": bool, "primary_key": bool}, ...],
   "unique_constraints": [{"name": str, "columns": [str, ...]}, ...],
   "foreign_keys": [{"name": str, "columns": [str, ...], "referred_table": str,
   "referred_columns": [str, ...], "on_delete": str, "on_update": str}, ...]}, ...]}
"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.epilog = JSON_HELP + "\n" + (parser.epilog or "")
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("table", metavar="TABLE", nargs="?", help="one table (default: every table)")
    parser.add_argument("--json", action="store_true", help="print the schema as one JSON object")


def column_json(column: ColumnSchema) -> dict[str, object]:
    """One column of ``schema --json``."""
    return {
        "ordinal": column.ordinal,
        "name": column.name,
        "type_name": column.type_name,
        "declared_size": column.declared_size,
        "precision": column.precision,
        "scale": column.scale,
        "nullable": column.nullable,
        "default": column.default,
        "identity": column.identity,
        "rowguid": column.rowguid,
        "identity_seed": column.identity_seed,
        "identity_increment": column.identity_increment,
    }


def table_json(db: SqlceDatabase, table: str) -> dict[str, object]:
    """One table of ``schema --json``: an object, so that more facts of a table can join it."""
    key = db.primary_key(table)
    return {
        "name": table,
        "columns": [column_json(column) for column in db.table_schema(table)],
        "primary_key": None if key is None else {"name": key.name, "columns": key.columns},
        "indexes": [
            {"name": i.name, "columns": i.columns, "unique": i.unique, "primary_key": i.primary_key}
            for i in db.indexes(table)
        ],
        "unique_constraints": [{"name": u.name, "columns": u.columns} for u in db.unique_constraints(table)],
        "foreign_keys": [
            {"name": k.name, "columns": k.columns, "referred_table": k.referred_table,
             "referred_columns": k.referred_columns, "on_delete": k.on_delete, "on_update": k.on_update}
            for k in db.foreign_keys(table)
        ],
    }  # fmt: skip


def _names(columns: list[str]) -> str:
    return "(" + ", ".join(show(c) for c in columns) + ")"


def _column_notes(column: ColumnSchema) -> str:
    notes = [] if column.nullable else ["not null"]
    if column.identity:
        seed = "" if column.identity_seed is None else f"({column.identity_seed},{column.identity_increment})"
        notes.append("identity" + seed)
    if column.rowguid:
        notes.append("rowguidcol")
    if column.default is not None:
        notes.append("default " + show(column.default))
    return ", ".join(notes)


def _print_keys(db: SqlceDatabase, table: str) -> None:
    """The table's keys, indexes and foreign keys, a line each; a damaged record is a warning."""
    lines: list[str] = []
    try:
        key = db.primary_key(table)
        if key is not None:
            lines.append(f"primary key {show(key.name)} {_names(key.columns)}")
        for unique in db.unique_constraints(table):
            lines.append(f"unique {show(unique.name)} {_names(unique.columns)}")
        for index in db.indexes(table):
            kind = "unique index" if index.unique else "index"
            lines.append(f"{kind} {show(index.name)} {_names(index.columns)}")
        for fk in db.foreign_keys(table):
            lines.append(
                f"foreign key {show(fk.name)} {_names(fk.columns)} references {show(fk.referred_table)} "
                f"{_names(fk.referred_columns)} on delete {fk.on_delete} on update {fk.on_update}"
            )
    except InvalidSdfError as error:
        warn(f"table {show(table)}: {error}")
    for line in lines:
        print("  " + line)


def _optional(value: int | None) -> str:
    return "" if value is None else str(value)


def run(session: Session, args: argparse.Namespace) -> int:
    db = session.open(args.file)
    if args.table is not None:
        require_table(db, args.table, args.file)
        tables = [args.table]
    else:
        tables = db.list_tables()
    if args.json:
        print_json({"file": args.file, "tables": [table_json(db, table) for table in tables]})
        return EXIT_OK
    for index, table in enumerate(tables):
        if index:
            print()
        print(show(table))
        rows: list[tuple[str, ...]] = [("#", "column", "type", "size", "precision", "scale", "")]
        rows += [
            (
                str(column.ordinal),
                show(column.name),
                column.type_name,
                _optional(column.declared_size),
                _optional(column.precision),
                _optional(column.scale),
                _column_notes(column),
            )
            for column in db.table_schema(table)
        ]
        print_table(rows, right={0, 3, 4, 5})
        _print_keys(db, table)
    return EXIT_OK


COMMAND = Command(
    "schema", "columns with types, sizes, NOT NULL, defaults and identity; keys, indexes, foreign keys",
    add_arguments, run,
)
