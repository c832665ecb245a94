"""``tamarack schema FILE [TABLE]``: the columns of one table, or of every table."""

from __future__ import annotations

import argparse

from ..command import Command
from ..errors import EXIT_OK
from ..options import Session, require_table
from ..text import print_table, show


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("table", metavar="TABLE", nargs="?", help="one table (default: every table)")


def _optional(value: int | None) -> str:
    return "" if value is None else str(value)


def run(session: Session, args: argparse.Namespace) -> int:
    db = session.open(args.file)
    if args.table is not None:
        require_table(db, args.table, args.file)
        tables = [args.table]
    else:
        tables = db.list_tables()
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
