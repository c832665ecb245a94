"""The ``tamarack`` command: get data out of .sdf files.

Run ``tamarack --help`` for the commands, ``tamarack COMMAND --help`` for one command. Errors are
one line on stderr (``tamarack: error: ...``) and an exit status that tells their kind (see
``EXIT_CODES_HELP``); ``--debug`` adds the traceback.
"""

from __future__ import annotations

import argparse
import getpass
import importlib.metadata
import io
import os
import sqlite3
import sys
import traceback
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import TextIO

from _tamarack import (
    EncryptionMode,
    FormatVersion,
    InvalidPasswordError,
    InvalidSdfError,
    SqlceDatabase,
    UnsupportedEncryptionModeError,
)

from .database import is_encrypted, page_count
from .dump import dump_table
from .files import OutputExistsError, atomic_output
from .sqlite_export import ExportedTable, ExportProgress, to_sqlite

EXIT_OK = 0
EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_MISSING_FILE = 3
EXIT_DAMAGED = 4
EXIT_PASSWORD = 5
EXIT_NO_TABLE = 6
EXIT_INTERRUPTED = 130

PASSWORD_ENV = "TAMARACK_PASSWORD"

EXIT_CODES_HELP = f"""\
password:
  For an encrypted file the password is taken from --password-file PATH (its first
  line; "-" reads it from standard input), else from the {PASSWORD_ENV} environment
  variable, else asked for without echo when standard input is a terminal. It is
  never printed. --password VALUE also works, with a warning: a command line is
  visible to the other users of the machine. A file without encryption ignores it.

output files:
  dump -o, export and decrypt write to a temporary file beside the destination and
  rename it into place only on success; they refuse to replace an existing file
  unless given --force. Output from an encrypted file is readable by its owner only.

exit status:
  {EXIT_OK}  success (check-password: the password opens the file)
  {EXIT_ERROR}  other errors: the output file exists, an output cannot be written, ...
  {EXIT_USAGE}  usage error
  {EXIT_MISSING_FILE}  the .sdf file (or the password file) does not exist or cannot be opened
  {EXIT_DAMAGED}  the file is damaged or is not a .sdf database
  {EXIT_PASSWORD}  the file is encrypted and the password is missing or wrong
  {EXIT_NO_TABLE}  no such table
"""

_VERSION_TEXT = {
    FormatVersion.SQLCE_30: "3.0",
    FormatVersion.SQLCE_35: "3.5",
    FormatVersion.SQLCE_35_SP2: "3.5 SP2",
    FormatVersion.SQLCE_40: "4.0",
}


class CliError(Exception):
    """An error already worded for the user, with its exit status."""

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.message = message
        self.code = code


def show(text: str) -> str:
    """Text from a file or the user made safe for a terminal: unprintable characters escaped."""
    return "".join(ch if ch.isprintable() else _escape(ch) for ch in text)


def _escape(ch: str) -> str:
    code = ord(ch)
    if code < 0x100:
        return f"\\x{code:02x}"
    if code < 0x10000:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


def _warn(message: str) -> None:
    print(f"tamarack: warning: {message}", file=sys.stderr)


def _need_password_message(file: str) -> str:
    return (
        f"{show(file)} is encrypted and no password was given "
        f"(use --password-file PATH or {PASSWORD_ENV}, or run in a terminal to be asked)"
    )


class _Session:
    """What one run of the command needs across steps: its arguments and the password."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self._password: str | None = None
        self._password_found = False

    @staticmethod
    def input_file(file: str) -> str:
        path = Path(file)
        if not path.exists():
            raise CliError(f"cannot open {show(file)}: no such file", EXIT_MISSING_FILE)
        if path.is_dir():
            raise CliError(f"cannot open {show(file)}: it is a directory", EXIT_MISSING_FILE)
        return file

    def password(self, file: str) -> str | None:
        """The password for an encrypted file, or None when none can be had."""
        if not self._password_found:
            self._password = self._find_password(file) or None
            self._password_found = True
        return self._password

    def _find_password(self, file: str) -> str | None:
        if self.args.password_file is not None:
            return _read_password_file(self.args.password_file)
        if self.args.password is not None:
            return str(self.args.password)
        from_environment = os.environ.get(PASSWORD_ENV)
        if from_environment:
            return from_environment
        if sys.stdin is not None and sys.stdin.isatty():
            try:
                return getpass.getpass(f"Password for {show(file)}: ")
            except EOFError:
                return None
        return None

    def open(self, file: str) -> SqlceDatabase:
        """Open a .sdf file, finding its password when it is encrypted."""
        path = self.input_file(file)
        if not is_encrypted(path):
            return SqlceDatabase(path)
        password = self.password(file)
        if password is None:
            raise CliError(_need_password_message(file), EXIT_PASSWORD)
        return SqlceDatabase(path, password)


def _read_password_file(name: str) -> str:
    """The first line of a password file ("-": standard input), without its line end."""
    try:
        if name == "-":
            line = sys.stdin.readline()
        else:
            with open(name, encoding="utf-8-sig") as handle:
                line = handle.readline()
    except OSError as error:
        raise CliError(
            f"cannot read password file {show(name)}: {error.strerror}", EXIT_MISSING_FILE
        ) from None
    except UnicodeDecodeError:
        raise CliError(f"password file {show(name)} is not UTF-8 text", EXIT_PASSWORD) from None
    return line.removesuffix("\n").removesuffix("\r")


def _require_table(db: SqlceDatabase, table: str, file: str) -> None:
    tables = db.list_tables()
    if table in tables:
        return
    message = f"no such table: {show(table)} in {show(file)}"
    close = [name for name in tables if name.casefold() == table.casefold()]
    if close:
        message += f" (did you mean {show(close[0])}?)"
    raise CliError(message, EXIT_NO_TABLE)


def _check_output(output: str, file: str, force: bool) -> None:
    """Refuse early an output that exists (without --force) or that is the input itself."""
    target = Path(output)
    if not target.exists():
        return
    if target.is_dir():
        raise CliError(f"cannot write {show(output)}: it is a directory", EXIT_ERROR)
    if os.path.samefile(target, file):
        raise CliError(f"{show(output)} is the input file; choose another output", EXIT_ERROR)
    if not force:
        raise CliError(f"{show(output)} already exists (use --force to replace it)", EXIT_ERROR)


def _print_table(rows: list[tuple[str, ...]], right: set[int], indent: str = "  ") -> None:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        cells = [cell.rjust(widths[i]) if i in right else cell.ljust(widths[i]) for i, cell in enumerate(row)]
        print((indent + "  ".join(cells)).rstrip())


# ---------------------------------------------------------------------------------------- commands


def cmd_info(session: _Session, args: argparse.Namespace) -> int:
    """Format version, encryption, page count and tables with their row counts."""
    path = session.input_file(args.file)
    version = SqlceDatabase.get_format_version_from_file(path)
    field = SqlceDatabase.get_encryption_mode_from_file(path)
    encrypted = field != EncryptionMode.NONE
    version_text = _VERSION_TEXT.get(version)
    facts = [
        ("file", show(args.file)),
        ("format version", f"{version_text} ({version.name})" if version_text else "unknown"),
        ("encryption field", f"{field.value} ({'encrypted' if encrypted else 'not encrypted'})"),
        ("password needed", "yes" if encrypted else "no"),
        ("page count", str(page_count(path))),
    ]
    for label, value in facts:
        print(f"{label + ':':<18}{value}")
    sys.stdout.flush()
    db = session.open(args.file)
    if encrypted:
        print(f"{'encryption mode:':<18}{db.resolved_encryption_mode().name} (matched by the password)")
    tables = db.list_tables()
    print(f"{'tables:':<18}{len(tables)}")
    if tables:
        _print_table([(show(name), _count(db.row_count(name), "row")) for name in tables], right={1})
    return EXIT_OK


def cmd_tables(session: _Session, args: argparse.Namespace) -> int:
    """The table names, one a line."""
    db = session.open(args.file)
    for name in db.list_tables():
        print(show(name))
    return EXIT_OK


def _count(number: int, noun: str) -> str:
    return f"{number} {noun}" + ("" if number == 1 else "s")


def _optional(value: int | None) -> str:
    return "" if value is None else str(value)


def cmd_schema(session: _Session, args: argparse.Namespace) -> int:
    """The columns of one table, or of every table."""
    db = session.open(args.file)
    if args.table is not None:
        _require_table(db, args.table, args.file)
        tables = [args.table]
    else:
        tables = db.list_tables()
    for index, table in enumerate(tables):
        if index:
            print()
        print(show(table))
        rows: list[tuple[str, ...]] = [("#", "column", "type", "size", "precision", "scale")]
        rows += [
            (
                str(column.ordinal),
                show(column.name),
                column.type_name,
                _optional(column.declared_size),
                _optional(column.precision),
                _optional(column.scale),
            )
            for column in db.table_schema(table)
        ]
        _print_table(rows, right={0, 3, 4, 5})
    return EXIT_OK


def cmd_dump(session: _Session, args: argparse.Namespace) -> int:
    """One table as CSV or JSON Lines, to a file or standard output."""
    if args.output is not None:
        _check_output(args.output, args.file, args.force)
    db = session.open(args.file)
    _require_table(db, args.table, args.file)
    if args.output is not None:
        private = db.get_encryption_mode() != EncryptionMode.NONE
        with (
            atomic_output(args.output, overwrite=args.force, private=private) as temporary,
            temporary.open("w", encoding="utf-8", errors="surrogatepass", newline="") as out,
        ):
            dump_table(db, args.table, out, args.format, args.bytes)
        return EXIT_OK
    sys.stdout.flush()
    stream = io.TextIOWrapper(sys.stdout.buffer, encoding="utf-8", errors="surrogatepass", newline="")
    try:
        dump_table(db, args.table, stream, args.format, args.bytes)
        stream.flush()
    finally:
        stream.detach()
    return EXIT_OK


class _ProgressBar:
    """A one-line progress bar on a terminal, redrawn in place."""

    WIDTH = 24
    NAME_WIDTH = 28

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self._shown = 0

    def __call__(self, progress: ExportProgress) -> None:
        fraction = min(1.0, progress.rows_done / progress.rows_total) if progress.rows_total else 1.0
        filled = int(fraction * self.WIDTH)
        name = show(progress.table)
        if len(name) > self.NAME_WIDTH:
            name = name[: self.NAME_WIDTH - 3] + "..."
        line = (
            f"[{progress.table_index}/{progress.table_count}] {name:<{self.NAME_WIDTH}} "
            f"[{'#' * filled}{'-' * (self.WIDTH - filled)}] {progress.rows_done}/{progress.rows_total}"
        )
        self._stream.write("\r" + line.ljust(self._shown))
        self._stream.flush()
        self._shown = len(line)

    def clear(self) -> None:
        if self._shown:
            self._stream.write("\r" + " " * self._shown + "\r")
            self._stream.flush()
            self._shown = 0


def _report_renames(tables: list[ExportedTable]) -> None:
    for table in tables:
        if table.sqlite_name != table.name:
            _warn(f"table {show(table.name)} is named {show(table.sqlite_name)} in SQLite")
        for name, sqlite_name in table.columns:
            if sqlite_name != name:
                _warn(f"column {show(table.name)}.{show(name)} is named {show(sqlite_name)} in SQLite")


def cmd_export(session: _Session, args: argparse.Namespace) -> int:
    """The whole database into a new SQLite file."""
    _check_output(args.output, args.file, args.force)
    db = session.open(args.file)
    bar = _ProgressBar(sys.stderr) if sys.stderr.isatty() else None
    try:
        tables = to_sqlite(db, args.output, progress=bar, overwrite=args.force)
    finally:
        if bar is not None:
            bar.clear()
    _report_renames(tables)
    rows = sum(table.rows for table in tables)
    print(f"exported {_count(len(tables), 'table')} ({_count(rows, 'row')}) to {show(args.output)}")
    return EXIT_OK


def cmd_decrypt(session: _Session, args: argparse.Namespace) -> int:
    """A copy of the file without encryption."""
    _check_output(args.output, args.file, args.force)
    db = session.open(args.file)
    encrypted = db.get_encryption_mode() != EncryptionMode.NONE
    data = db.export_decrypted()
    with atomic_output(args.output, overwrite=args.force, private=encrypted) as temporary:
        temporary.write_bytes(data)
    note = "" if encrypted else " (the file was not encrypted: a plain copy)"
    print(f"wrote {show(args.output)}, {len(data)} bytes{note}")
    return EXIT_OK


def cmd_check_password(session: _Session, args: argparse.Namespace) -> int:
    """Exit status 0 when the password opens the file, 5 when it does not or is missing."""
    path = session.input_file(args.file)
    if not is_encrypted(path):
        SqlceDatabase(path)
        print(f"{show(args.file)} is not encrypted: it opens without a password")
        return EXIT_OK
    password = session.password(args.file)
    if password is None:
        raise CliError(_need_password_message(args.file), EXIT_PASSWORD)
    db = SqlceDatabase(path, password)
    print(f"the password opens {show(args.file)} (mode {db.resolved_encryption_mode().name})")
    return EXIT_OK


Command = Callable[[_Session, argparse.Namespace], int]

COMMANDS: dict[str, Command] = {
    "info": cmd_info,
    "tables": cmd_tables,
    "schema": cmd_schema,
    "dump": cmd_dump,
    "export": cmd_export,
    "decrypt": cmd_decrypt,
    "check-password": cmd_check_password,
}


# ------------------------------------------------------------------------------------ arguments


def _add_common_options(parser: argparse.ArgumentParser, default: object) -> None:
    parser.add_argument(
        "--password-file",
        metavar="PATH",
        default=default,
        help='read the password from the first line of PATH ("-": standard input)',
    )
    parser.add_argument(
        "--password",
        metavar="VALUE",
        default=default,
        help="the password itself (visible to other users of the machine: prefer --password-file)",
    )
    parser.add_argument(
        "--debug",
        action="store_true",
        default=False if default is None else default,
        help="show the traceback of an error",
    )


def _version() -> str:
    try:
        return importlib.metadata.version("tamarack")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def build_parser() -> argparse.ArgumentParser:
    """The command's argument parser."""
    parser = argparse.ArgumentParser(
        prog="tamarack",
        description="Get data out of SQL Server Compact (.sdf) database files.",
        epilog=EXIT_CODES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"tamarack {_version()}")
    _add_common_options(parser, None)
    # The same options after the command name; set there, they win.
    common = argparse.ArgumentParser(add_help=False)
    _add_common_options(common, argparse.SUPPRESS)

    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name: str, summary: str) -> argparse.ArgumentParser:
        return commands.add_parser(
            name,
            parents=[common],
            help=summary,
            description=summary,
            epilog=EXIT_CODES_HELP,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )

    info = command("info", "format version, encryption, page count, tables and row counts")
    info.add_argument("file", metavar="FILE")

    tables = command("tables", "table names, one a line")
    tables.add_argument("file", metavar="FILE")

    schema = command("schema", "columns with types, sizes, precision and scale")
    schema.add_argument("file", metavar="FILE")
    schema.add_argument("table", metavar="TABLE", nargs="?", help="one table (default: every table)")

    dump = command("dump", "one table as CSV or JSON Lines")
    dump.add_argument("file", metavar="FILE")
    dump.add_argument("table", metavar="TABLE")
    dump.add_argument(
        "--format", choices=("csv", "jsonl"), default="csv", help="output format (default: csv)"
    )
    dump.add_argument(
        "--bytes",
        choices=("base64", "hex"),
        default="base64",
        help="how binary values are written (default: base64)",
    )
    dump.add_argument("-o", "--output", metavar="OUT", help="write to OUT instead of standard output")
    dump.add_argument("--force", action="store_true", help="replace OUT if it exists")

    export = command("export", "the whole database into a new SQLite file")
    export.add_argument("file", metavar="FILE")
    export.add_argument("output", metavar="OUT.sqlite")
    export.add_argument("--force", action="store_true", help="replace OUT.sqlite if it exists")

    decrypt = command("decrypt", "write a copy of the file without encryption")
    decrypt.add_argument("file", metavar="FILE")
    decrypt.add_argument("output", metavar="OUT.sdf")
    decrypt.add_argument("--force", action="store_true", help="replace OUT.sdf if it exists")

    check = command(
        "check-password", f"exit status {EXIT_OK} when the password opens the file, {EXIT_PASSWORD} if not"
    )
    check.add_argument("file", metavar="FILE")
    return parser


# ----------------------------------------------------------------------------------------- errors


def _classify(error: Exception, file: str | None) -> tuple[int, str]:
    """Exit status and one-line message for an error."""
    where = show(file) if file is not None else "the file"
    text = show(str(error))
    if isinstance(error, CliError):
        return error.code, error.message
    if isinstance(error, InvalidPasswordError):
        if "required" in str(error):
            return EXIT_PASSWORD, _need_password_message(file or "the file")
        return EXIT_PASSWORD, f"wrong password for {where}"
    if isinstance(error, UnsupportedEncryptionModeError):
        return EXIT_PASSWORD, f"{where}: {text}"
    if isinstance(error, InvalidSdfError):
        return EXIT_DAMAGED, f"{where} is damaged or is not a .sdf database ({text})"
    if isinstance(error, OutputExistsError):
        return EXIT_ERROR, f"{show(str(error.filename))} already exists (use --force to replace it)"
    if isinstance(error, OSError):
        subject = show(str(error.filename)) if error.filename is not None else where
        return EXIT_ERROR, f"{subject}: {error.strerror or text}"
    if isinstance(error, RuntimeError) and str(error).startswith("cannot open file: "):
        return EXIT_MISSING_FILE, f"cannot open {where}"
    if isinstance(error, IndexError) and str(error).startswith("no such table: "):
        return EXIT_NO_TABLE, f"{text} in {where}"
    if isinstance(error, ValueError) and "password exceeds" in str(error):
        return EXIT_PASSWORD, f"wrong password for {where}: longer than a .sdf password can be (40 bytes)"
    if isinstance(error, (IndexError, RuntimeError, UnicodeDecodeError)):
        # The reader's page errors ("page number out of range", "failed to read page ...").
        return EXIT_DAMAGED, f"{where} could not be read: {text}"
    if isinstance(error, sqlite3.Error):
        return EXIT_ERROR, f"SQLite: {text}"
    return EXIT_ERROR, f"unexpected error: {type(error).__name__}: {text} (run with --debug for details)"


def _silence_stdout() -> None:
    """After a broken pipe: send what is still buffered to nowhere instead of failing at exit."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with ``argv`` (default: the process's arguments); return the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.password is not None and args.password_file is not None:
        parser.error("give either --password-file or --password, not both")
    if args.password is not None:
        _warn(
            "a password on the command line is visible to other users of this machine; "
            f"use --password-file or {PASSWORD_ENV} instead"
        )
    session = _Session(args)
    try:
        return COMMANDS[args.command](session, args)
    except KeyboardInterrupt:
        print("\ntamarack: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        _silence_stdout()
        return EXIT_ERROR
    except Exception as error:  # every failure ends as one line and an exit status
        if args.debug:
            traceback.print_exc()
        code, message = _classify(error, getattr(args, "file", None))
        print(f"tamarack: error: {message}", file=sys.stderr)
        return code
