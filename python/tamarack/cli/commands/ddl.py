"""``tamarack ddl FILE [--dialect sqlite|tsql|postgresql]``: CREATE TABLE and CREATE INDEX statements that
rebuild the database's schema."""

from __future__ import annotations

import argparse

from ...ddl import sqlite_script, tsql_script
from ...postgresql_ddl import postgresql_script
from ..command import Command
from ..errors import EXIT_OK
from ..options import Session
from ..text import warn

SCRIPTS = {"sqlite": sqlite_script, "tsql": tsql_script, "postgresql": postgresql_script}


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE")
    parser.add_argument(
        "--dialect",
        choices=tuple(SCRIPTS),
        default="sqlite",
        help="sqlite: the tables as 'tamarack export' makes them (default); tsql: the engine's own "
        "dialect; postgresql: the tables as the export into PostgreSQL makes them",
    )


def run(session: Session, args: argparse.Namespace) -> int:
    db = session.open(args.file)
    statements, warnings = SCRIPTS[args.dialect](db)
    for statement in statements:
        print(statement)
    for warning in warnings:
        warn(warning)
    return EXIT_OK


COMMAND = Command("ddl", "CREATE TABLE and CREATE INDEX statements that rebuild the schema", add_arguments, run)
