"""``tamarack decrypt FILE OUT.sdf``: a copy of the file without encryption."""

from __future__ import annotations

import argparse
import os

from ...files import atomic_output
from ..command import Command
from ..errors import EXIT_OK
from ..options import Session, add_output_arguments, is_private, open_for_output
from ..progress import CountBar
from ..text import show


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_output_arguments(parser, "OUT.sdf")


def run(session: Session, args: argparse.Namespace) -> int:
    db = open_for_output(session, args.file, args.output, args.force)
    encrypted = is_private(db)
    total = os.path.getsize(args.file)  # the copy is exactly as long as the file
    with (
        atomic_output(args.output, overwrite=args.force, private=encrypted) as temporary,
        CountBar(os.path.basename(args.output), lambda: total, "B") as bar,
    ):
        # Written page by page by the module: memory stays flat whatever the size of the file.
        db.export_decrypted_to(temporary)
        size = temporary.stat().st_size
        bar(size)
    db.close()
    note = "" if encrypted else " (the file was not encrypted: a plain copy)"
    print(f"wrote {show(args.output)}, {size} bytes{note}")
    return EXIT_OK


COMMAND = Command("decrypt", "write a copy of the file without encryption", add_arguments, run)
