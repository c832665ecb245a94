"""The argument parser built from the command list, and the entry point."""

from __future__ import annotations

import argparse
from collections.abc import Sequence

from .._version import __version__
from .commands import COMMANDS
from .errors import PASSWORD_ENV, EXIT_CODES_HELP, exit_status
from .options import OPTIONS_HELP, Session, add_common_options
from .text import warn

EPILOG = OPTIONS_HELP + "\n" + EXIT_CODES_HELP


def build_parser() -> argparse.ArgumentParser:
    """The command's argument parser."""
    parser = argparse.ArgumentParser(
        prog="tamarack",
        description="Get data out of SQL Server Compact (.sdf) database files.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"tamarack {__version__}")
    add_common_options(parser, None)
    # The same options after the command name; set there, they win.
    common = argparse.ArgumentParser(add_help=False)
    add_common_options(common, argparse.SUPPRESS)

    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for command in COMMANDS:
        command.add_arguments(
            subparsers.add_parser(
                command.name,
                parents=[common],
                help=command.summary,
                description=command.summary,
                epilog=EPILOG,
                formatter_class=argparse.RawDescriptionHelpFormatter,
            )
        )
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with ``argv`` (default: the process's arguments); return the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.password is not None and args.password_file is not None:
        parser.error("give either --password-file or --password, not both")
    if args.password is not None:
        warn(
            "a password on the command line is visible to other users of this machine; "
            f"use --password-file or {PASSWORD_ENV} instead"
        )
    run = {command.name: command.run for command in COMMANDS}[args.command]
    try:
        return run(Session(args), args)
    except (Exception, KeyboardInterrupt) as error:  # every failure ends as one line and a status
        return exit_status(error, getattr(args, "file", None), args.debug)
