"""``tamarack tables FILE``: the table names, one a line."""

from __future__ import annotations

import argparse

from ..command import Command
from ..errors import EXIT_OK
from ..options import Session
from ..text import print_json, show


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.epilog = '--json prints {"file": str, "tables": [str, ...]}\n\n' + (parser.epilog or "")
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("--json", action="store_true", help="print the names as a JSON object")


def run(session: Session, args: argparse.Namespace) -> int:
    db = session.open(args.file)
    if args.json:
        print_json({"file": args.file, "tables": db.list_tables()})
        return EXIT_OK
    for name in db.list_tables():
        print(show(name))
    return EXIT_OK


COMMAND = Command("tables", "table names, one a line", add_arguments, run)
