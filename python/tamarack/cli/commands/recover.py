"""``tamarack recover FILE OUT.sqlite``: rows the database no longer shows, with where they were."""

from __future__ import annotations

import argparse

from ...recover import recover_to_sqlite
from ..command import Command
from ..errors import EXIT_OK
from ..options import Session, add_output_arguments, open_for_output
from ..text import count, show


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_output_arguments(parser, "OUT.sqlite")


def run(session: Session, args: argparse.Namespace) -> int:
    db = open_for_output(session, args.file, args.output, args.force)
    tables = recover_to_sqlite(db, args.output, overwrite=args.force)
    for table in tables:
        print(f"{show(table.sqlite_name)}: {count(table.rows, 'row')}")
    rows = sum(table.rows for table in tables)
    print(f"recovered {count(rows, 'row')} from {count(len(tables), 'table')} into {show(args.output)}")
    return EXIT_OK


COMMAND = Command(
    "recover",
    "rows found in older page copies and freed slots, into recovered_<table> tables of a new SQLite file",
    add_arguments,
    run,
)
