"""``tamarack decrypt FILE OUT.sdf``: a copy of the file without encryption."""

from __future__ import annotations

import argparse
import os

from ...files import atomic_output
from ..command import Command
from ..errors import EXIT_OK
from ..options import Session, add_force_option, check_output, is_private
from ..progress import CountBar
from ..text import show

WRITE_SIZE = 1 << 20
"""Bytes written between two progress updates."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("output", metavar="OUT.sdf")
    add_force_option(parser, "OUT.sdf")


def run(session: Session, args: argparse.Namespace) -> int:
    check_output(args.output, args.file, args.force)
    db = session.open(args.file)
    encrypted = is_private(db)
    data = db.export_decrypted()
    with (
        atomic_output(args.output, overwrite=args.force, private=encrypted) as temporary,
        temporary.open("wb") as out,
        CountBar(os.path.basename(args.output), lambda: len(data), "B") as bar,
    ):
        view = memoryview(data)
        for start in range(0, len(data), WRITE_SIZE):
            out.write(view[start : start + WRITE_SIZE])
            bar(min(start + WRITE_SIZE, len(data)))
    note = "" if encrypted else " (the file was not encrypted: a plain copy)"
    print(f"wrote {show(args.output)}, {len(data)} bytes{note}")
    return EXIT_OK


COMMAND = Command("decrypt", "write a copy of the file without encryption", add_arguments, run)
