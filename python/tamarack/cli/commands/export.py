"""``tamarack export FILE OUT.sqlite``: the whole database into a new SQLite file."""

from __future__ import annotations

import argparse
import sys

from ...sqlite_export import ExportedTable, to_sqlite
from ..command import Command
from ..errors import EXIT_OK
from ..options import Session, add_force_option, check_output
from ..progress import ProgressBar
from ..text import count, show, warn


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("output", metavar="OUT.sqlite")
    add_force_option(parser, "OUT.sqlite")


def report_renames(tables: list[ExportedTable]) -> None:
    """A warning for each table or column whose SQLite name differs from its own."""
    for table in tables:
        if table.sqlite_name != table.name:
            warn(f"table {show(table.name)} is named {show(table.sqlite_name)} in SQLite")
        for name, sqlite_name in table.columns:
            if sqlite_name != name:
                warn(f"column {show(table.name)}.{show(name)} is named {show(sqlite_name)} in SQLite")


def run(session: Session, args: argparse.Namespace) -> int:
    check_output(args.output, args.file, args.force)
    db = session.open(args.file)
    bar = ProgressBar(sys.stderr) if sys.stderr.isatty() else None
    try:
        tables = to_sqlite(db, args.output, progress=bar, overwrite=args.force)
    finally:
        if bar is not None:
            bar.clear()
    report_renames(tables)
    rows = sum(table.rows for table in tables)
    print(f"exported {count(len(tables), 'table')} ({count(rows, 'row')}) to {show(args.output)}")
    return EXIT_OK


COMMAND = Command("export", "the whole database into a new SQLite file", add_arguments, run)
