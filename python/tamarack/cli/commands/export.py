"""``tamarack export FILE OUT.sqlite``: the whole database into a new SQLite file;
``tamarack export FILE OUT.xlsx``: an Excel workbook, a sheet per table;
``tamarack export FILE OUT_DIR --format parquet``: one Parquet file per table; and
``tamarack export PATH... --to OUT_DIR``: many files at once (``tamarack.cli.batch_export``)."""

from __future__ import annotations

import argparse
import os

from ..._optional import available, install_hint
from ...arrow import to_parquet
from ...database import adopt_schema
from ...excel import to_excel
from ...salvage import SALVAGE_REPORT_TABLE, SalvagedDatabase
from ...sqlite_export import ExportProgress, to_sqlite
from .. import batch_export, sql_export
from ..command import Command
from ..errors import EXIT_ERROR, EXIT_USAGE, CliError
from ..options import (
    Session,
    add_force_option,
    add_table_choice_options,
    add_trim_nchar_option,
    check_output,
    open_for_output,
    refuse_input_as_output,
    report_left_out_keys,
    table_choice,
)
from ..progress import TablesBar
from ..salvage_output import (
    REPORT_SUFFIX,
    listed_in,
    losses_of,
    salvage_status,
    warn_losses,
    write_beside_tables,
    write_report_file,
)
from ..text import count, report_renames, show, warn


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.usage = (
        "tamarack export FILE OUT.sqlite [--force] [--salvage [--schema-from OTHER.sdf]]\n"
        "       tamarack export FILE OUT.xlsx [--force] [--salvage [--schema-from OTHER.sdf]]\n"
        "       tamarack export FILE OUT_DIR --format parquet [--force] [--salvage [--schema-from OTHER.sdf]]\n"
        + sql_export.USAGE +
        "       tamarack export PATH... --to OUT_DIR [--format {sqlite,xlsx,csv,jsonl,parquet}] [--jobs N]\n"
        "                       [--timeout S] [--summary FILE] [--skip-existing] [--force]\n"
        "                       [--password-map FILE] [--salvage]"
    )
    parser.epilog = batch_export.BATCH_HELP + "\n" + (parser.epilog or "")
    parser.add_argument("paths", metavar="PATH", nargs="+", help="FILE OUT.sqlite, or the inputs of --to")
    add_force_option(parser, "the output")
    parser.add_argument(
        "--salvage",
        action="store_true",
        help="from a damaged file, export what can be read (any output); the losses are summed up "
        f"on stderr and listed beside the data: in the table {SALVAGE_REPORT_TABLE} (SQLite, PostgreSQL), "
        f"in {SALVAGE_REPORT_TABLE}.parquet/.csv/.jsonl among the files of a directory, in "
        f"OUT{REPORT_SUFFIX} beside a SQL script or workbook",
    )
    parser.add_argument(
        "--schema-from",
        metavar="OTHER.sdf",
        help="with --salvage: a healthy file of the same schema, whose column definitions serve the "
        "tables whose own were lost",
    )
    add_table_choice_options(parser)
    add_trim_nchar_option(parser)
    batch_export.add_arguments(parser)
    sql_export.add_arguments(parser)


def run(session: Session, args: argparse.Namespace) -> int:
    if args.schema_from is not None and not args.salvage:
        raise CliError("--schema-from goes with --salvage", EXIT_USAGE)
    if sql_export.handles(args):
        return sql_export.run(session, args)
    if args.to is not None:
        return batch_export.run(session, args)
    extra = batch_export.batch_options_given(args, allowed=("format",))
    if extra:
        raise CliError(f"{', '.join(extra)} need --to OUT_DIR", EXIT_USAGE)
    if len(args.paths) != 2:
        raise CliError(
            "give FILE OUT.sqlite, FILE OUT.xlsx, FILE OUT_DIR --format parquet, or PATH... --to OUT_DIR", EXIT_USAGE
        )
    file, output = args.paths
    refuse_input_as_output(output, file)
    fmt = output_kind(output, args.format)
    if fmt == "parquet":
        return export_parquet(session, file, output, args.force, args.salvage, args.schema_from)
    if fmt == "xlsx":
        return export_excel(session, file, output, args.force, args.salvage, args.schema_from)
    return export_sqlite(session, file, output, args.force, args.salvage, args.schema_from)


# What an output's name says it is, by its suffix (in any letter case). A name with none of
# these suffixes is written as SQLite, the default.
SQLITE_SUFFIXES = (".sqlite", ".sqlite3", ".db", ".db3")
EXCEL_SUFFIXES = (".xlsx",)


def output_kind(output: str, fmt: str | None) -> str:
    """The format of the one-file export to ``output``: ``--format`` when given, else what the
    name says; a usage error for a name that says another kind of file than would be written
    (an SQLite database under ``x.csv``), naming the command that writes that kind."""
    suffix = os.path.splitext(output.rstrip("/\\"))[1].lower()
    named = "xlsx" if suffix in EXCEL_SUFFIXES else "sqlite" if suffix in SQLITE_SUFFIXES else None
    if fmt is None:
        fmt = named or "sqlite"
    if fmt not in ("sqlite", "xlsx", "parquet"):
        raise CliError(f"--format {fmt} needs --to OUT_DIR", EXIT_USAGE)
    if named is not None and named != fmt:
        raise CliError(f"{show(output)} names {'an Excel workbook' if named == 'xlsx' else 'a SQLite database'}, "
                       f"not {fmt}: give the output a name that says what it is", EXIT_USAGE)
    if fmt == "parquet":
        return fmt  # a directory of one file per table: a name like x.parquet is usual for one
    other = _OTHER_KINDS.get(suffix)
    if other is not None:
        written = "an Excel workbook" if fmt == "xlsx" else "a SQLite database"
        raise CliError(f"{show(output)} would be {written} under the name of {other}", EXIT_USAGE)
    return fmt


_OTHER_KINDS = {
    ".sql": "a SQL script: add --dialect sqlite, tsql or postgresql to write one",
    ".csv": "a CSV file; CSV is one file per table: tamarack dump FILE TABLE -o OUT.csv, "
    "tamarack dump FILE --all --to DIR, or tamarack export FILE --to DIR --format csv",
    ".tsv": "a text file; tab-separated text is one file per table: tamarack dump FILE TABLE --delimiter tab -o OUT.tsv",
    ".jsonl": "a JSON Lines file; JSON Lines is one file per table: tamarack dump FILE TABLE --format jsonl "
    "-o OUT.jsonl, tamarack dump FILE --all --to DIR --format jsonl, or tamarack export FILE --to DIR --format jsonl",
    ".ndjson": "a JSON Lines file; JSON Lines is one file per table: tamarack dump FILE TABLE --format jsonl -o OUT.ndjson",
    ".json": "a JSON file; JSON Lines is one file per table: tamarack dump FILE TABLE --format jsonl -o OUT.jsonl",
    ".parquet": "Parquet files; Parquet is one file per table: tamarack export FILE OUT_DIR --format parquet",
    ".xls": "an old Excel workbook: give OUT.xlsx",
    ".sdf": "a .sdf database: give OUT.sqlite (tamarack decrypt FILE OUT.sdf makes a copy without encryption)",
}


def export_sqlite(session: Session, file: str, output: str, force: bool, salvage: bool,
                  schema_from: str | None = None) -> int:
    """The whole database into the new SQLite file ``output``."""
    db = open_for_output(session, file, output, force, salvage=salvage, choice=table_choice(session.args))
    if schema_from is not None:
        adopt_schema(db, schema_from)
    with TablesBar() as bar:
        tables = to_sqlite(db, output, progress=bar, overwrite=force)
    report_left_out_keys(db)
    report_renames(((t.name, t.sqlite_name, t.columns) for t in tables), "SQLite")
    for table in tables:
        for warning in table.warnings:
            warn(warning)
    rows = sum(table.rows for table in tables)
    losses = losses_of(db)
    warn_losses(losses)
    lost = listed_in(losses, SALVAGE_REPORT_TABLE) if salvage else ""
    print(f"exported {count(len(tables), 'table')} ({count(rows, 'row')}) to {show(output)}{lost}")
    return salvage_status(losses, tables)


def export_parquet(session: Session, file: str, output: str, force: bool, salvage: bool = False,
                   schema_from: str | None = None) -> int:
    """One Parquet file per table into the directory ``output`` (and, in salvage, the report)."""
    batch_export.require_parquet()
    if os.path.exists(output) and not os.path.isdir(output):
        raise CliError(f"{show(output)} exists and is not a directory", EXIT_ERROR)
    db = session.open(file, salvage=salvage, choice=table_choice(session.args))
    if schema_from is not None:
        adopt_schema(db, schema_from)
    try:
        tables = to_parquet(db, output, overwrite=force)
    except FileExistsError as error:
        raise CliError(f"{show(error.filename)} already exists (use --force to replace it)", EXIT_ERROR) from None
    rows = sum(table.rows for table in tables)
    losses = losses_of(db)
    lost = ""
    if isinstance(db, SalvagedDatabase):
        report = write_beside_tables(db, output, "parquet", force)
        losses = losses_of(db)
        warn_losses(losses)
        lost = listed_in(losses, report)
    print(f"exported {count(len(tables), 'table')} ({count(rows, 'row')}) to {show(output)}{lost}")
    return salvage_status(losses, tables)


def export_excel(session: Session, file: str, output: str, force: bool, salvage: bool = False,
                 schema_from: str | None = None) -> int:
    """Every table into the new Excel workbook ``output``, a sheet each (and, in salvage, the
    report beside it)."""
    if available("xlsxwriter") is None or available("pyarrow") is None:
        raise CliError(install_hint("xlsxwriter", "the Excel export", "excel"), EXIT_ERROR)
    report = output + REPORT_SUFFIX
    if salvage:
        check_output(report, file, force)
    db = open_for_output(session, file, output, force, salvage=salvage, choice=table_choice(session.args))
    if schema_from is not None:
        adopt_schema(db, schema_from)
    names = db.list_tables()
    totals: dict[str, int] = {}
    with TablesBar() as bar:

        def progress(table: str, rows: int) -> None:
            if not bar.shown:
                return
            if table not in totals:
                totals[table] = db.row_count(table)
            bar(ExportProgress(table, names.index(table) + 1, len(names), rows, max(rows, totals[table])))

        tables = to_excel(db, output, overwrite=force, progress=progress)
    for table in tables:
        for warning in table.warnings:
            warn(show(warning))
    rows = sum(table.rows for table in tables)
    losses = losses_of(db)
    lost = ""
    if salvage:
        write_report_file(db, report, "csv", losses, force)
        warn_losses(losses)
        lost = listed_in(losses, report)
    print(f"exported {count(len(tables), 'table')} ({count(rows, 'row')}) to {show(output)}{lost}")
    return salvage_status(losses, tables)


def input_file(args: argparse.Namespace) -> str | None:
    """FILE of the one-file forms (``FILE OUT``); the many-files form has no one input."""
    return str(args.paths[0]) if args.to is None and len(args.paths) == 2 else None


COMMAND = Command(
    "export",
    "the whole database into a new SQLite file, an Excel workbook, Parquet files, PostgreSQL or a "
    "SQL script, or many files into a directory (--to)",
    add_arguments,
    run,
    input_file,
)
