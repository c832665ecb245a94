"""What several commands share: the input file and its password, output files, table names."""

from __future__ import annotations

import argparse
import contextlib
import getpass
import io
import os
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import TextIO

from _tamarack import EncryptionMode, SqlceDatabase

from ..batch import BeforeFile
from ..database import native_path, open_database, require_readable_file
from ..files import atomic_output
from ..selection import ChosenTables, TableChoice
from .errors import (
    EXIT_ERROR,
    EXIT_MISSING_FILE,
    EXIT_NO_TABLE,
    EXIT_PASSWORD,
    PASSWORD_ENV,
    CliError,
    need_password_message,
)
from .text import show, warn

OPTIONS_HELP = f"""\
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
"""


def add_common_options(parser: argparse.ArgumentParser, default: object) -> None:
    """The options every command takes: the password sources and --debug."""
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


def positive_int(text: str) -> int:
    """An argument that is a whole number of at least 1."""
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def add_force_option(parser: argparse.ArgumentParser, output: str) -> None:
    parser.add_argument("--force", action="store_true", help=f"replace {output} if it exists")


class Session:
    """What one run of the command needs across steps: its arguments and the password."""

    def __init__(self, args: argparse.Namespace, *, batch_before_file: BeforeFile | None = None) -> None:
        self.args = args
        self.batch_before_file = batch_before_file
        """The test seam of ``tamarack.cli.program.main``, for ``export --to``."""
        self._password: str | None = None
        self._password_found = False

    @staticmethod
    def input_file(file: str) -> str:
        """``file`` when it exists, is not a directory and can be read; else a CliError."""
        path = Path(file)
        if not path.exists():
            raise CliError(f"cannot open {show(file)}: no such file", EXIT_MISSING_FILE)
        if path.is_dir():
            raise CliError(f"cannot open {show(file)}: it is a directory", EXIT_MISSING_FILE)
        require_readable_file(file)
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

    def open(self, file: str, *, salvage: bool = False, choice: TableChoice | None = None) -> SqlceDatabase:
        """Open a .sdf file, finding its password when it is encrypted.

        The file is first opened without a password: that refuses a file that is no database
        before any password is asked for, and opens a file without encryption at once. With
        ``salvage`` the database reads what it can and notes its losses (``tamarack.salvage``);
        ``choice`` chooses the tables it lists (``tamarack.selection``).
        """
        def password_for() -> str:
            password = self.password(file)
            if password is None:
                raise CliError(need_password_message(file), EXIT_PASSWORD) from None
            return password

        db = open_database(native_path(self.input_file(file)), password_for, salvage=salvage, choice=choice)
        # The commands that write rows take --trim-nchar (add_trim_nchar_option).
        db.trim_nchar = bool(getattr(self.args, "trim_nchar", False))
        return db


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


def require_table(db: SqlceDatabase, table: str, file: str) -> None:
    """A CliError unless ``table`` is a table of ``db`` (naming a table that differs in case)."""
    tables = db.list_tables()
    if table in tables:
        return
    message = f"no such table: {show(table)} in {show(file)}"
    close = [name for name in tables if name.casefold() == table.casefold()]
    if close:
        message += f" (did you mean {show(close[0])}?)"
    raise CliError(message, EXIT_NO_TABLE)


def add_table_choice_options(parser: argparse.ArgumentParser) -> None:
    """``--tables A,B`` and ``--exclude C``: the tables that an export or dump writes."""
    parser.add_argument(
        "--tables", metavar="A,B", action="append", help="only these tables (comma-separated; may be repeated)"
    )
    parser.add_argument(
        "--exclude", metavar="C", action="append", help="all tables but these (comma-separated; may be repeated)"
    )


def add_trim_nchar_option(parser: argparse.ArgumentParser) -> None:
    """``--trim-nchar``: nchar text without the spaces that pad it (off: kept as stored)."""
    parser.add_argument(
        "--trim-nchar",
        action="store_true",
        help="write nchar (fixed-width) text without the spaces that pad it to its width "
        "(default: as stored)",
    )


def table_choice(args: argparse.Namespace) -> TableChoice:
    """The choice of ``--tables`` and ``--exclude``: each a list of names split at commas."""

    def names(values: list[str] | None) -> list[str] | None:
        return None if values is None else [name for value in values for name in value.split(",") if name]

    return TableChoice.of(names(args.tables), names(args.exclude))


def report_left_out_keys(db: SqlceDatabase) -> None:
    """A warning for each foreign key left out because it refers to a table not chosen."""
    if isinstance(db, ChosenTables):
        for note in db.left_out_keys:
            warn(show(note))


def check_output(output: str, file: str, force: bool) -> None:
    """Refuse early an output that exists (without --force) or that is the input itself."""
    target = Path(output)
    if not target.parent.is_dir():
        raise CliError(
            f"cannot write {show(output)}: the directory {show(str(target.parent))} does not exist", EXIT_ERROR
        )
    if not target.exists():
        return
    if target.is_dir():
        raise CliError(f"cannot write {show(output)}: it is a directory", EXIT_ERROR)
    refuse_input_as_output(output, file)
    if not force:
        raise CliError(f"{show(output)} already exists (use --force to replace it)", EXIT_ERROR)


def refuse_input_as_output(output: str, file: str) -> None:
    """A CliError when ``output`` is the input file itself."""
    if os.path.exists(output) and os.path.exists(file) and os.path.samefile(output, file):
        raise CliError(f"{show(output)} is the input file; choose another output", EXIT_ERROR)


def add_output_arguments(parser: argparse.ArgumentParser, metavar: str) -> None:
    """``FILE OUTPUT [--force]``: the arguments of a command that writes one new file."""
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("output", metavar=metavar)
    add_force_option(parser, metavar)


def open_for_output(
    session: Session, file: str, output: str, force: bool, *, salvage: bool = False, choice: TableChoice | None = None
) -> SqlceDatabase:
    """Refuse an output that cannot be written (``check_output``), then open the input: no
    password is asked for when the output is refused anyway."""
    check_output(output, file, force)
    return session.open(file, salvage=salvage, choice=choice)


def is_private(db: SqlceDatabase) -> bool:
    """Whether output made from ``db`` should be readable by its owner only."""
    return db.get_encryption_mode() != EncryptionMode.NONE


@contextlib.contextmanager
def text_output(output: str | None, *, force: bool, private: bool) -> Iterator[TextIO]:
    """A UTF-8 text stream (lone surrogates kept, line ends as written) to ``output``, or to
    standard output when it is None. A file is written under a temporary name and renamed into
    place only when the block succeeds."""
    if output is not None:
        with (
            atomic_output(output, overwrite=force, private=private) as temporary,
            temporary.open("w", encoding="utf-8", errors="surrogatepass", newline="") as out,
        ):
            yield out
        return
    sys.stdout.flush()
    stream = io.TextIOWrapper(sys.stdout.buffer, encoding="utf-8", errors="surrogatepass", newline="")
    try:
        yield stream
        stream.flush()
    finally:
        stream.detach()
