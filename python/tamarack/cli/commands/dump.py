"""``tamarack dump FILE TABLE``: one table as CSV or JSON Lines, to a file or standard output;
``tamarack dump FILE --all --to DIR``: every table, one file each."""

from __future__ import annotations

import argparse
import os
from typing import BinaryIO

from _tamarack import SqlceDatabase

from ...dump import CsvOptions, dump_table
from ...salvage import SALVAGE_REPORT_TABLE, SalvagedDatabase
from ...table_files import tables_into_folder, text_file
from ..command import Command
from ..errors import EXIT_ERROR, EXIT_NO_TABLE, EXIT_USAGE, CliError
from ..options import (
    Session,
    add_force_option,
    add_table_choice_options,
    add_trim_nchar_option,
    check_output,
    is_private,
    positive_int,
    require_table,
    table_choice,
    text_output,
)
from ..progress import CountBar
from ..salvage_output import listed_in, losses_of, report_in_directory, salvage_status, warn_losses, write_beside_tables
from ..text import count, show

DUMP_HELP = """\
csv:
  Fields with a value are quoted; NULL is an unquoted field holding the --null text (default:
  empty). --escape-formulas puts a ' before text and binary fields that start with = + - @,
  a tab or a carriage return, so that a spreadsheet does not run them as formulas.
jsonl:
  Strict JSON, one object a line: NaN and infinities are null; numeric and money values are
  exact decimal text; datetimes are "YYYY-MM-DDTHH:MM:SS.mmm"; bytes are base64 (or --bytes hex).
"""


def _delimiter(text: str) -> str:
    named = {"tab": "\t", "\\t": "\t"}
    return named.get(text, text)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.usage = (
        "tamarack dump FILE TABLE [-o OUT] [--columns A,B] [--salvage] [options]\n"
        "       tamarack dump FILE --all --to DIR [--tables A,B] [--exclude C] [--salvage] [options]"
    )
    parser.epilog = DUMP_HELP + "\n" + (parser.epilog or "")
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("table", metavar="TABLE", nargs="?")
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
    parser.add_argument("--all", action="store_true", help="every table, one file each in --to DIR")
    parser.add_argument(
        "--to", metavar="DIR", help="with --all: the directory of the files (TABLE.csv or TABLE.jsonl)"
    )
    add_force_option(parser, "an output file")
    add_table_choice_options(parser)
    add_trim_nchar_option(parser)
    parser.add_argument(
        "--columns", metavar="A,B", action="append",
        help="with TABLE: only these columns, in this order (comma-separated; may be repeated)",
    )  # fmt: skip
    parser.add_argument(
        "--salvage",
        action="store_true",
        help="from a damaged file, write what can be read; the losses are summed up on stderr "
        f"(with --all also listed in DIR/{SALVAGE_REPORT_TABLE}.csv or .jsonl); exit status 7 when "
        "anything was lost",
    )
    parser.add_argument(
        "--threads",
        type=positive_int,
        metavar="N",
        help="threads that format the rows (default: the usable cores); the text is the same",
    )
    csv = parser.add_argument_group("csv options")
    csv.add_argument(
        "--delimiter", metavar="CHAR", type=_delimiter, default=",", help='field separator (default ","; "tab" for a tab)'
    )
    csv.add_argument("--no-header", action="store_true", help="leave out the row of column names")
    csv.add_argument("--null", metavar="TEXT", default="", help="the text of a NULL (default: empty)")
    csv.add_argument(
        "--escape-formulas", action="store_true", help="a ' before text that a spreadsheet would run as a formula"
    )


def _usage_errors(args: argparse.Namespace) -> str | None:
    if args.all:
        if args.table is not None:
            return "give TABLE or --all, not both"
        if args.to is None:
            return "--all needs --to DIR"
        if args.output is not None:
            return "--all writes into --to DIR, not -o"
        if args.columns is not None:
            return "--columns chooses the columns of one TABLE, not of --all"
        return None
    if args.table is None:
        return "the following arguments are required: TABLE"
    if args.tables is not None or args.exclude is not None:
        return "--tables and --exclude choose the tables of --all"
    if args.to is not None:
        return "--to DIR goes with --all"
    return None


def _csv_options(args: argparse.Namespace) -> CsvOptions:
    try:
        return CsvOptions(args.delimiter, not args.no_header, args.null, args.escape_formulas)
    except ValueError as error:
        raise CliError(str(error), EXIT_USAGE) from None


def run(session: Session, args: argparse.Namespace) -> int:
    problem = _usage_errors(args)
    if problem is not None:
        raise CliError(problem, EXIT_USAGE)
    options = _csv_options(args)
    if args.all:
        return _dump_all(session, args, options)
    if args.output is not None:
        check_output(args.output, args.file, args.force)
    db = session.open(args.file, salvage=args.salvage)
    require_table(db, args.table, args.file)
    columns = _columns(db, args)
    with (
        CountBar(args.table, lambda: db.row_count(args.table), "row") as bar,
        text_output(args.output, force=args.force, private=is_private(db)) as out,
    ):
        dump_table(
            db, args.table, out, args.format, args.bytes, csv_options=options, progress=bar, threads=args.threads,
            columns=columns,
        )  # fmt: skip
    losses = losses_of(db)
    warn_losses(losses)
    return salvage_status(losses, [args.table])


def _columns(db: SqlceDatabase, args: argparse.Namespace) -> list[str] | None:
    """The columns of --columns, each a column of the table and named once; else a CliError
    (before any output is made)."""
    if args.columns is None:
        return None
    names = [name for value in args.columns for name in value.split(",") if name]
    if not names:
        raise CliError("--columns names no column", EXIT_USAGE)
    known = [column.name for column in db.table_schema(args.table)]
    for index, name in enumerate(names):
        if name not in known:
            close = [other for other in known if other.casefold() == name.casefold()]
            hint = f" (did you mean {show(close[0])}?)" if close else ""
            raise CliError(f"table {show(args.table)} has no column {show(name)}{hint}", EXIT_NO_TABLE)
        if name in names[:index]:
            raise CliError(f"--columns names {show(name)} twice", EXIT_USAGE)
    return names


def _dump_all(session: Session, args: argparse.Namespace, options: CsvOptions) -> int:
    directory = args.to
    if os.path.exists(directory) and not os.path.isdir(directory):
        raise CliError(f"cannot write into {show(directory)}: it is not a directory", EXIT_ERROR)
    db = session.open(args.file, salvage=args.salvage, choice=table_choice(args))
    report = report_in_directory(db, directory, args.format) if args.salvage else None
    if not args.force and report and os.path.lexists(report):
        raise CliError(f"{show(report)} already exists (use --force to replace it)", EXIT_ERROR)
    os.makedirs(directory, exist_ok=True)
    tables = db.list_tables()

    def write(table: str, out: BinaryIO) -> int:
        label = f"[{tables.index(table) + 1}/{len(tables)}] {table}"
        with CountBar(label, lambda: db.row_count(table), "row") as bar, text_file(out) as text:
            return dump_table(
                db, table, text, args.format, args.bytes, csv_options=options, progress=bar, threads=args.threads
            )

    # A file that is there already (without --force) is refused before anything is written.
    written = tables_into_folder(db, directory, f".{args.format}", write, private=is_private(db),
                                 overwrite=args.force, each_published=True)
    rows = sum(file.rows for file in written)
    losses = losses_of(db)
    lost = ""
    if isinstance(db, SalvagedDatabase):
        report = write_beside_tables(db, directory, args.format, args.force)
        losses = losses_of(db)
        warn_losses(losses)
        lost = listed_in(losses, report)
    print(f"wrote {count(len(written), 'table')} ({count(rows, 'row')}) to {show(directory)}{lost}")
    return salvage_status(losses, [file.table for file in written])


COMMAND = Command("dump", "one table, or every table, as CSV or JSON Lines", add_arguments, run)
