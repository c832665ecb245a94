"""How the command ends: exit statuses, and every failure turned into one line and a status."""

from __future__ import annotations

import errno
import os
import re
import sqlite3
import sys
import traceback

from _tamarack import (
    InvalidPasswordError,
    InvalidSdfError,
    NoSuchTableError,
    NotAnSdfError,
    PasswordRequiredError,
    PasswordTooLongError,
    SdfIOError,
    UnsupportedEncryptionModeError,
)

from ..files import OutputExistsError, is_write_failure
from ..postgresql_export import (
    AuthenticationError,
    ConnectionLostError,
    NoSuchDatabaseError,
    PostgresError,
    ServerUnreachableError,
    TableExistsError,
)
from .text import show

EXIT_OK = 0
EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_MISSING_FILE = 3
EXIT_DAMAGED = 4
EXIT_PASSWORD = 5
EXIT_NO_TABLE = 6
EXIT_LOSSES = 7
EXIT_IO = 8
# The PostgreSQL export's own failures (export FILE postgresql://...).
EXIT_PG_UNREACHABLE = 10
EXIT_PG_LOGIN = 11
EXIT_PG_NO_DATABASE = 12
EXIT_PG_TABLE_EXISTS = 13
EXIT_PG_CONNECTION_LOST = 14
EXIT_PG_ERROR = 15
EXIT_INTERRUPTED = 130

PASSWORD_ENV = "TAMARACK_PASSWORD"

EXIT_CODES_HELP = f"""\
exit status:
  {EXIT_OK}  success (check-password: the password opens the file)
  {EXIT_ERROR}  other errors: the output file exists, an output cannot be written, ...
  {EXIT_USAGE}  usage error
  {EXIT_MISSING_FILE}  the .sdf file (or the password file) does not exist or cannot be opened
  {EXIT_DAMAGED}  the file is damaged or is not a .sdf database
  {EXIT_PASSWORD}  the file is encrypted and the password is missing or wrong
  {EXIT_NO_TABLE}  no such table
  {EXIT_LOSSES}  export / dump / recover --salvage: written, with losses (listed in the
     _tamarack_salvage_report beside the data); {EXIT_DAMAGED} when nothing at all could be read
  {EXIT_IO}  a file could not be read or written at the system level (a full disk, the file
     size limit, a failing device): the message gives the system's reason; nothing is left
     of an output that was being written
  {EXIT_PG_UNREACHABLE}  export to PostgreSQL: the server cannot be reached
  {EXIT_PG_LOGIN}  export to PostgreSQL: the server refused the login (wrong password, ...)
  {EXIT_PG_NO_DATABASE}  export to PostgreSQL: the database does not exist
  {EXIT_PG_TABLE_EXISTS}  export to PostgreSQL: a table exists (without --if-exists replace)
  {EXIT_PG_CONNECTION_LOST}  export to PostgreSQL: the connection broke during the export
  {EXIT_PG_ERROR}  export to PostgreSQL: the server refused a statement
  (after any PostgreSQL failure nothing of the export is left in the database)
"""


class CliError(Exception):
    """An error already worded for the user, with its exit status."""

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.message = message
        self.code = code


def need_password_message(file: str) -> str:
    return (
        f"{show(file)} is encrypted and no password was given "
        f"(use --password-file PATH or {PASSWORD_ENV}, or run in a terminal to be asked)"
    )


def classify(error: Exception, file: str | None) -> tuple[int, str]:
    """Exit status and one-line message for an error, chosen by the error's type alone."""
    where = show(file) if file is not None else "the file"
    text = show(str(error))
    if isinstance(error, CliError):
        return error.code, error.message
    if isinstance(error, PostgresError):
        return _POSTGRES_STATUS.get(type(error), EXIT_PG_ERROR), str(error)
    if isinstance(error, PasswordRequiredError):
        return EXIT_PASSWORD, need_password_message(file or "the file")
    if isinstance(error, InvalidPasswordError):
        return EXIT_PASSWORD, f"wrong password for {where}"
    if isinstance(error, PasswordTooLongError):
        return EXIT_PASSWORD, f"wrong password for {where}: longer than a .sdf password can be (40 bytes)"
    if isinstance(error, UnsupportedEncryptionModeError):
        return EXIT_PASSWORD, f"{where}: {text}"
    if isinstance(error, NotAnSdfError):
        # The error's own text says "not a SQL Server Compact database (why): path"; only the
        # why is added, so that the message says it once.
        why = re.search(r"\(([^()]*)\)", text)
        return EXIT_DAMAGED, f"{where} is not a SQL Server Compact database ({why.group(1) if why else text})"
    if isinstance(error, InvalidSdfError):
        return EXIT_DAMAGED, f"{where} is damaged ({text})"
    if isinstance(error, NoSuchTableError):
        return EXIT_NO_TABLE, f"{text} in {where}"
    if isinstance(error, OutputExistsError):
        return EXIT_ERROR, f"{show(str(error.filename))} already exists (use --force to replace it)"
    if isinstance(error, SdfIOError):
        if error.filename is not None and is_write_failure(error):
            # A write that failed: the output's path and the system's reason.
            reason = os.strerror(error.errno) if error.errno else (error.strerror or text)
            return EXIT_IO, f"cannot write {show(os.fsdecode(error.filename))}: {show(reason)}"
        # The reader's own file errors: a page it cannot read, a file that shrank under it.
        return EXIT_IO, f"{where} could not be read: {show(error.strerror or str(error))}"
    if isinstance(error, (FileNotFoundError, IsADirectoryError, PermissionError)) and _names(error, file):
        return EXIT_MISSING_FILE, f"cannot open {where}: {error.strerror or text}"
    if isinstance(error, OSError):
        subject = show(os.fsdecode(error.filename)) if error.filename is not None else where
        code = EXIT_IO if error.errno in _IO_ERRNOS else EXIT_ERROR
        return code, f"{subject}: {error.strerror or text}"
    if isinstance(error, sqlite3.Error):
        return EXIT_ERROR, f"SQLite: {text}"
    return EXIT_ERROR, f"unexpected error: {type(error).__name__}: {text} (run with --debug for details)"


# What the system says when it cannot read or write a file's bytes (as opposed to a name that
# does not exist or may not be used).
_IO_ERRNOS = frozenset(
    number for number in (errno.EIO, errno.ENOSPC, errno.EFBIG, getattr(errno, "EDQUOT", None)) if number is not None
)

_POSTGRES_STATUS = {
    ServerUnreachableError: EXIT_PG_UNREACHABLE,
    AuthenticationError: EXIT_PG_LOGIN,
    NoSuchDatabaseError: EXIT_PG_NO_DATABASE,
    TableExistsError: EXIT_PG_TABLE_EXISTS,
    ConnectionLostError: EXIT_PG_CONNECTION_LOST,
}


def _names(error: OSError, file: str | None) -> bool:
    """Whether an operating-system error is about the input file."""
    return file is not None and error.filename is not None and os.fsdecode(error.filename) == file


def exit_status(error: BaseException, file: str | None, debug: bool) -> int:
    """Report an error that ended a command (one line on stderr); return the exit status."""
    if isinstance(error, KeyboardInterrupt):
        print("\ntamarack: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    if isinstance(error, BrokenPipeError) and _is_stdout(error):
        # The reader of the output stopped reading (`tamarack dump ... | head`): the output ends
        # there, quietly and successfully, so that pipelines under `set -o pipefail` go on.
        _silence_stdout()
        return EXIT_OK
    if not isinstance(error, Exception):
        raise error
    if debug:
        traceback.print_exception(error)
    code, message = classify(error, file)
    print(f"tamarack: error: {message}", file=sys.stderr)
    return code


def _is_stdout(error: BrokenPipeError) -> bool:
    """Whether a broken pipe is the standard output's (not a pipe the command opened itself)."""
    return error.filename is None

def _silence_stdout() -> None:
    """After a broken pipe: send what is still buffered to nowhere instead of failing at exit."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
