"""The argument parser built from the command list, and the entry point."""

from __future__ import annotations

import argparse
from collections.abc import Sequence

from .._version import __version__
from ..batch import BeforeFile
from .commands import COMMANDS
from .errors import EXIT_CODES_HELP, EXIT_USAGE, PASSWORD_ENV, CliError, exit_status
from .interrupts import terminate_as_interrupt
from .options import OPTIONS_HELP, Session, add_common_options
from .text import warn

EPILOG = OPTIONS_HELP + "\n" + EXIT_CODES_HELP


def build_parser() -> argparse.ArgumentParser:
    """The command's argument parser."""
    return _build()[0]


def _build() -> tuple[argparse.ArgumentParser, dict[str, argparse.ArgumentParser]]:
    """The argument parser, and the parser of each command by name."""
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
    command_parsers: dict[str, argparse.ArgumentParser] = {}
    for command in COMMANDS:
        command_parser = subparsers.add_parser(
            command.name,
            parents=[common],
            help=command.summary,
            description=command.summary,
            epilog=EPILOG,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        command.add_arguments(command_parser)
        command_parsers[command.name] = command_parser
    return parser, command_parsers


def main(argv: Sequence[str] | None = None, *, batch_before_file: BeforeFile | None = None) -> int:
    """Run the command with ``argv`` (default: the process's arguments); return the exit status.

    ``batch_before_file`` is a test seam: the worker processes of ``export --to`` call it with
    each input before exporting it (see ``tamarack.batch.BeforeFile``)."""
    parser, command_parsers = _build()
    args = parser.parse_args(argv)
    if args.password is not None and args.password_file is not None:
        parser.error("give either --password-file or --password, not both")
    if args.password is not None:
        warn(
            "a password on the command line is visible to other users of this machine; "
            f"use --password-file or {PASSWORD_ENV} instead"
        )
    command = {c.name: c for c in COMMANDS}[args.command]
    file = command.input_file(args)
    try:
        with terminate_as_interrupt():
            return command.run(Session(args, batch_before_file=batch_before_file), args)
    except CliError as error:
        if error.code == EXIT_USAGE:
            # A combination of arguments that the command refuses: reported as argparse reports
            # its own usage errors, under the command's usage (and with the same exit status).
            command_parsers[args.command].error(error.message)
        return exit_status(error, file, args.debug)
    except (Exception, KeyboardInterrupt) as error:  # every failure ends as one line and a status
        return exit_status(error, file, args.debug)
