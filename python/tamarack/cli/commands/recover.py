"""``tamarack recover FILE OUT.sqlite``: rows the database no longer shows, with where they were."""

from __future__ import annotations

import argparse

from ...recover import recover_to_sqlite
from ...salvage import SalvagedDatabase, SalvageLoss
from ..command import Command
from ..errors import EXIT_LOSSES, EXIT_OK
from ..options import Session, add_output_arguments, open_for_output
from ..salvage_output import losses_of, warn_losses
from ..text import count, show


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_output_arguments(parser, "OUT.sqlite")
    parser.add_argument("--changed-only", action="store_true",
                        help="keep only rows with no identical live row (deleted rows and older versions)")
    parser.add_argument("--salvage", action="store_true",
                        help="read a damaged file as far as it goes (live rows that cannot be read are skipped)")


def run(session: Session, args: argparse.Namespace) -> int:
    db = open_for_output(session, args.file, args.output, args.force, salvage=args.salvage)
    tables = recover_to_sqlite(db, args.output, overwrite=args.force, changed_only=args.changed_only)
    for table in tables:
        print(f"{show(table.sqlite_name)}: {count(table.rows, 'row')}")
    rows = sum(table.rows for table in tables)
    # the tables that rows came from (with --changed-only a table may keep none of its rows)
    sources = sum(1 for table in tables if table.rows)
    print(f"recovered {count(rows, 'row')} from {count(sources, 'table')} into {show(args.output)}")
    losses: list[SalvageLoss] = []
    if isinstance(db, SalvagedDatabase):
        # what the live rows lost, and the pages the search for older rows stepped past
        losses = [*losses_of(db), *(SalvageLoss("", None, None, note) for note in db.take_damage_notes())]
    warn_losses(losses)
    return EXIT_LOSSES if losses else EXIT_OK


COMMAND = Command(
    "recover",
    "rows found in older page copies and freed slots, into recovered_<table> tables of a new SQLite file",
    add_arguments,
    run,
)
