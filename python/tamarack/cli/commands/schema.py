"""``tamarack schema FILE [TABLE]``: the columns of one table, or of every table."""

from __future__ import annotations

import argparse

from _tamarack import ColumnSchema, SqlceDatabase

from ..command import Command
from ..errors import EXIT_OK
from ..options import Session, require_table
from ..text import print_json, print_table, show


JSON_HELP = """\
--json prints one object, a member per table:
  {"file": str, "tables": [{"name": str, "columns": [{"ordinal": int, "name": str,
   "type_name": str, "declared_size": int | null, "precision": int | null,
   "scale": int | null}, ...]}, ...]}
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
    }


def table_json(db: SqlceDatabase, table: str) -> dict[str, object]:
    """One table of ``schema --json``: an object, so that more facts of a table can join it."""
    return {"name": table, "columns": [column_json(column) for column in db.table_schema(table)]}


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
        rows: list[tuple[str, ...]] = [("#", "column", "type", "size", "precision", "scale")]
        rows += [
            (
                str(column.ordinal),
                show(column.name),
                column.type_name,
                _optional(column.declared_size),
                _optional(column.precision),
                _optional(column.scale),
            )
            for column in db.table_schema(table)
        ]
        print_table(rows, right={0, 3, 4, 5})
    return EXIT_OK


COMMAND = Command("schema", "columns with types, sizes, precision and scale", add_arguments, run)
