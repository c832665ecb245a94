"""``tamarack tables FILE``: the table names, one a line."""

from __future__ import annotations

import argparse

from ..command import Command
from ..errors import EXIT_OK
from ..options import Session
from ..text import show


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE")


def run(session: Session, args: argparse.Namespace) -> int:
    db = session.open(args.file)
    for name in db.list_tables():
        print(show(name))
    return EXIT_OK


COMMAND = Command("tables", "table names, one a line", add_arguments, run)
