"""``tamarack check-password FILE``: whether the password opens the file, as the exit status."""

from __future__ import annotations

import argparse

from _tamarack import SqlceDatabase

from ...database import is_encrypted
from ..command import Command
from ..errors import EXIT_OK, EXIT_PASSWORD, CliError, need_password_message
from ..options import Session
from ..text import show


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE")


def run(session: Session, args: argparse.Namespace) -> int:
    path = session.input_file(args.file)
    if not is_encrypted(path):
        SqlceDatabase(path)
        print(f"{show(args.file)} is not encrypted: it opens without a password")
        return EXIT_OK
    password = session.password(args.file)
    if password is None:
        raise CliError(need_password_message(args.file), EXIT_PASSWORD)
    db = SqlceDatabase(path, password)
    print(f"the password opens {show(args.file)} (mode {db.resolved_encryption_mode().name})")
    return EXIT_OK


COMMAND = Command(
    "check-password",
    f"exit status {EXIT_OK} when the password opens the file, {EXIT_PASSWORD} if not",
    add_arguments,
    run,
)
