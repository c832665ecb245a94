"""Every table of a database into a folder, one file each: the one loop that the Parquet export
(``to_parquet``), the batch's Parquet, CSV and JSON Lines outputs and ``dump --all`` share.

Each table's file is named by ``tamarack.names.table_file_names`` (the name itself where it is a
safe file name), so a folder written by any of them has the same names.
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import BinaryIO, TextIO

from _tamarack import SqlceDatabase

from .database import StrPath
from .files import OutputExistsError, atomic_output, open_new_file, remove_tree_or_file
from .names import table_file_names


@dataclass(frozen=True)
class TableFile:
    """One table's file, as ``tables_into_folder`` wrote it."""

    table: str
    path: str
    rows: int


WriteTable = Callable[[str, BinaryIO], int]
"""Writes one table's rows into an open binary file; returns the number of rows written."""


def tables_into_folder(
    db: SqlceDatabase,
    folder: StrPath,
    suffix: str,
    write: WriteTable,
    *,
    private: bool,
    overwrite: bool = False,
    each_published: bool = False,
) -> list[TableFile]:
    """Write every table of ``db`` (``list_tables``, in its order) into the existing ``folder``:
    ``write(table, out)`` writes one table into its file ``TABLE`` + ``suffix``.

    Without ``overwrite`` a file that is there already is refused (``OutputExistsError``) before
    anything is written. The files are readable by their owner only when ``private`` (data out
    of an encrypted file), from the moment they exist. With ``each_published`` a file is written
    under a temporary name beside it and renamed when whole (what a user's folder gets, so that
    no half-written file is ever seen there); else in place (a folder that is itself published
    whole, or new). A write that fails removes the files this call wrote, and raises."""
    folder = os.fsdecode(folder)
    targets = {table: os.path.join(folder, name) for table, name in table_file_names(db.list_tables(), suffix).items()}
    if not overwrite:
        for target in targets.values():
            if os.path.lexists(target):
                raise OutputExistsError(errno.EEXIST, "output file already exists", target)
    written: list[TableFile] = []
    try:
        for table, target in targets.items():
            with _opened(target, private=private, overwrite=overwrite, published=each_published) as out:
                rows = write(table, out)
            written.append(TableFile(table, target, rows))
    except OSError:
        for done in [*(file.path for file in written), *([] if each_published else [targets[table]])]:
            remove_tree_or_file(done)
        raise
    return written


@contextlib.contextmanager
def _opened(target: str, *, private: bool, overwrite: bool, published: bool) -> Iterator[BinaryIO]:
    if not published:
        with open_new_file(target, private=private, overwrite=overwrite) as out:
            yield out
        return
    with atomic_output(target, overwrite=overwrite, private=private) as temporary, temporary.open("wb") as out:
        yield out


def text_file(out: BinaryIO) -> TextIO:
    """A text stream over one table's binary file, as the text outputs write them: UTF-8, lone
    surrogates kept as they are (``surrogatepass``), line ends as written."""
    return io.TextIOWrapper(out, encoding="utf-8", errors="surrogatepass", newline="", write_through=False)
