"""``tamarack export FILE postgresql://USER@HOST:PORT/DB``: the whole database into PostgreSQL;
``tamarack export FILE OUT.sql --dialect tsql|postgresql|sqlite``: a SQL script that rebuilds it.
Dispatched from the ``export`` command when its output is a PostgreSQL URI or ``--dialect`` is
given."""

from __future__ import annotations

import argparse

from ..database import adopt_schema
from ..postgresql_export import redact_uri, to_postgresql
from ..salvage import SALVAGE_REPORT_TABLE
from ..sql_script import DIALECTS, write_sql_script
from .errors import EXIT_ERROR, EXIT_USAGE, CliError
from .options import Session, check_output, is_private, report_left_out_keys, table_choice, text_output
from .salvage_output import REPORT_SUFFIX, listed_in, losses_of, salvage_status, warn_losses, write_report_file
from .text import count, report_renames, show, warn

URI_SCHEMES = ("postgresql://", "postgres://")

USAGE = (
    "       tamarack export FILE postgresql://USER@HOST:PORT/DB [--schema NAME] [--if-exists {fail,replace}]\n"
    "                       [--salvage]\n"
    "       tamarack export FILE OUT.sql --dialect {tsql,postgresql,sqlite} [--force] [--salvage]\n"
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--schema", metavar="NAME", help="PostgreSQL: the schema to create the tables in (default public)")
    parser.add_argument(
        "--if-exists",
        choices=("fail", "replace"),
        help="PostgreSQL: what to do when a table exists already (default fail)",
    )
    parser.add_argument("--dialect", choices=DIALECTS, help="write a SQL script in this dialect to OUT.sql")


def handles(args: argparse.Namespace) -> bool:
    """Whether this export is to PostgreSQL or a SQL script; usage errors for options out of place."""
    to_server = len(args.paths) == 2 and args.paths[1].startswith(URI_SCHEMES)
    if not to_server and (args.schema is not None or args.if_exists is not None):
        raise CliError("--schema and --if-exists need a postgresql:// output", EXIT_USAGE)
    if to_server and args.dialect is not None:
        raise CliError("--dialect writes a script file: give FILE OUT.sql", EXIT_USAGE)
    if (to_server or args.dialect is not None) and (args.to is not None or args.format):
        raise CliError("--to and --format do not go with a PostgreSQL or SQL script export", EXIT_USAGE)
    if args.dialect is not None and len(args.paths) != 2:
        raise CliError("give FILE OUT.sql --dialect DIALECT", EXIT_USAGE)
    return to_server or args.dialect is not None


def run(session: Session, args: argparse.Namespace) -> int:
    args.file, args.output = args.paths
    if args.dialect is None:
        return _run_postgresql(session, args)
    check_output(args.output, args.file, args.force)
    report = args.output + REPORT_SUFFIX
    if args.salvage:
        check_output(report, args.file, args.force)
    db = session.open(args.file, salvage=args.salvage, choice=table_choice(args))
    if args.schema_from is not None:
        adopt_schema(db, args.schema_from)
    with text_output(args.output, force=args.force, private=is_private(db)) as out:
        rows, warnings = write_sql_script(db, out, args.dialect)
    for warning in warnings:
        warn(warning)
    report_left_out_keys(db)
    tables = db.list_tables()
    losses = losses_of(db)
    lost = ""
    if args.salvage:
        write_report_file(db, report, "csv", losses, args.force)
        warn_losses(losses)
        lost = listed_in(losses, report)
    print(f"wrote {count(len(tables), 'table')} ({count(rows, 'row')}) as {args.dialect} to {show(args.output)}{lost}")
    return salvage_status(losses, tables)


def _run_postgresql(session: Session, args: argparse.Namespace) -> int:
    uri = args.output
    args.output = redact_uri(uri)  # nothing shown from here on holds the password
    if args.output != uri:
        warn("a password in the URI is visible to other users of this machine; use PGPASSWORD or ~/.pgpass instead")
    db = session.open(args.file, salvage=args.salvage, choice=table_choice(args))
    if args.schema_from is not None:
        adopt_schema(db, args.schema_from)
    try:
        tables = to_postgresql(db, uri, schema=args.schema or "public", if_exists=args.if_exists or "fail")
    except ImportError as error:
        raise CliError(str(error), EXIT_ERROR) from None
    report_left_out_keys(db)
    report_renames(((t.name, t.postgresql_name, t.columns) for t in tables), "PostgreSQL")
    for table in tables:
        for warning in table.warnings:
            warn(show(warning))
    rows = sum(table.rows for table in tables)
    losses = losses_of(db)
    warn_losses(losses)
    lost = listed_in(losses, SALVAGE_REPORT_TABLE) if args.salvage else ""
    print(f"exported {count(len(tables), 'table')} ({count(rows, 'row')}) to {show(redact_uri(uri))}{lost}")
    return salvage_status(losses, tables)
