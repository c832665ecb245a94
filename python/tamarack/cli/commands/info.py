"""``tamarack info FILE``: format version, encryption, page count, tables and row counts."""

from __future__ import annotations

import argparse
import sys

from _tamarack import (
    EncryptionMode,
    FormatVersion,
    InvalidPasswordError,
    PasswordRequiredError,
    PasswordTooLongError,
    SqlceDatabase,
)

from ...database import native_path, page_count
from ..command import Command
from ..errors import EXIT_OK, EXIT_PASSWORD, CliError, classify
from ..options import Session
from ..text import count, print_json, print_table, show

VERSION_TEXT = {
    FormatVersion.SQLCE_30: "3.0",
    FormatVersion.SQLCE_35: "3.5",
    FormatVersion.SQLCE_35_SP2: "3.5 SP2",
    FormatVersion.SQLCE_40: "4.0",
}


JSON_HELP = """\
--json prints one object:
  {"file": str, "format_version": "4.0" | ... | null, "format_version_name": "SQLCE_40" | ...,
   "encryption_field": int, "encrypted": bool, "encryption_mode": "NONE" | "AES128_SHA256" | ...,
   "page_count": int, "tables": [{"name": str, "rows": int}, ...]}
  When the password is missing or wrong, the header's facts are printed all the same, with
  "encryption_mode": null, no "tables", and "error": the message (the exit status is the error's).
"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.epilog = JSON_HELP + "\n" + (parser.epilog or "")
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("--json", action="store_true", help="print the facts as one JSON object")


def run(session: Session, args: argparse.Namespace) -> int:
    if args.json:
        return _run_json(session, args)
    path = native_path(session.input_file(args.file))
    # Opened before anything is shown, so that a file that is no database is refused as such
    # instead of being described by the numbers its header happens to hold.
    db: SqlceDatabase | None
    try:
        db = SqlceDatabase(path)
    except PasswordRequiredError:
        db = None
    version = SqlceDatabase.get_format_version_from_file(path)
    field = SqlceDatabase.get_encryption_mode_from_file(path)
    encrypted = field != EncryptionMode.NONE
    version_text = VERSION_TEXT.get(version)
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
    if db is None:
        db = session.open(args.file)
    if encrypted:
        print(f"{'encryption mode:':<18}{db.resolved_encryption_mode().name} (matched by the password)")
    tables = db.list_tables()
    print(f"{'tables:':<18}{len(tables)}")
    if tables:
        print_table([(show(name), count(db.row_count(name), "row")) for name in tables], right={1})
    return EXIT_OK


def _run_json(session: Session, args: argparse.Namespace) -> int:
    path = native_path(session.input_file(args.file))
    version = SqlceDatabase.get_format_version_from_file(path)
    field = SqlceDatabase.get_encryption_mode_from_file(path)
    facts: dict[str, object] = {
        "file": args.file,
        "format_version": VERSION_TEXT.get(version),
        "format_version_name": version.name,
        "encryption_field": field.value,
        "encrypted": field != EncryptionMode.NONE,
    }
    try:
        db = session.open(args.file)
    except (CliError, InvalidPasswordError, PasswordTooLongError) as error:
        # The header's facts need no password: an encrypted file without its password (or with
        # a wrong one) is still described, and the error named, as the text form does.
        code, message = classify(error, args.file)
        if field == EncryptionMode.NONE or code != EXIT_PASSWORD:
            raise
        print_json({**facts, "encryption_mode": None, "page_count": page_count(path), "error": message})
        raise
    print_json(
        {
            **facts,
            "encryption_mode": db.resolved_encryption_mode().name,
            "page_count": page_count(path),
            "tables": [{"name": name, "rows": db.row_count(name)} for name in db.list_tables()],
        }
    )
    return EXIT_OK


COMMAND = Command("info", "format version, encryption, page count, tables and row counts", add_arguments, run)
