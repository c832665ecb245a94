"""``tamarack check-password FILE``: whether the password opens the file, as the exit status."""

from __future__ import annotations

import argparse

from _tamarack import EncryptionMode

from ..command import Command
from ..errors import EXIT_OK, EXIT_PASSWORD
from ..options import Session
from ..text import show


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE")


def run(session: Session, args: argparse.Namespace) -> int:
    db = session.open(args.file)
    if db.resolved_encryption_mode() == EncryptionMode.NONE:
        print(f"{show(args.file)} is not encrypted: it opens without a password")
        return EXIT_OK
    print(f"the password opens {show(args.file)} (mode {db.resolved_encryption_mode().name})")
    return EXIT_OK


COMMAND = Command(
    "check-password",
    f"exit status {EXIT_OK} when the password opens the file, {EXIT_PASSWORD} if not",
    add_arguments,
    run,
)
