"""``tamarack dump FILE TABLE``: one table as CSV or JSON Lines, to a file or standard output."""

from __future__ import annotations

import argparse

from ...dump import dump_table
from ..command import Command
from ..errors import EXIT_OK
from ..options import Session, add_force_option, check_output, is_private, require_table, text_output


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("table", metavar="TABLE")
    parser.add_argument(
        "--format", choices=("csv", "jsonl"), default="csv", help="output format (default: csv)"
    )
    parser.add_argument(
        "--bytes",
        choices=("base64", "hex"),
        default="base64",
        help="how binary values are written (default: base64)",
    )
    parser.add_argument("-o", "--output", metavar="OUT", help="write to OUT instead of standard output")
    add_force_option(parser, "OUT")


def run(session: Session, args: argparse.Namespace) -> int:
    if args.output is not None:
        check_output(args.output, args.file, args.force)
    db = session.open(args.file)
    require_table(db, args.table, args.file)
    with text_output(args.output, force=args.force, private=is_private(db)) as out:
        dump_table(db, args.table, out, args.format, args.bytes)
    return EXIT_OK


COMMAND = Command("dump", "one table as CSV or JSON Lines", add_arguments, run)
