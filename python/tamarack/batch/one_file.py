"""One file of a batch: exported under a temporary name beside its output, and moved into place
only when whole; every failure of the file becomes its result."""

from __future__ import annotations

import contextlib
import dataclasses
import glob
import os
import sqlite3
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, BinaryIO, Literal

from _tamarack import (
    EncryptionMode,
    InvalidPasswordError,
    InvalidSdfError,
    NotAnSdfError,
    PasswordRequiredError,
    PasswordTooLongError,
    SdfIOError,
    SqlceDatabase,
    UnsupportedEncryptionModeError,
)

from ..database import open as open_database
from ..files import OutputExistsError, is_write_failure, open_new_file, publish, publish_directory, remove_tree_or_file
from ..parquet import write_table
from ..salvage import SalvagedDatabase, SalvageLoss
from ..salvage_report import distinct, summarise_losses, write_beside_tables
from ..selection import TableChoice
from ..table_files import tables_into_folder, text_file
from .base import BatchFormat, Status

# Why a file failed, one word each (the ``kind`` of a failed ``FileResult``).
ERROR_KINDS = (
    "missing",  # the input does not exist or cannot be read
    "password-required",  # encrypted, and no password was given for it
    "wrong-password",
    "unsupported-encryption",
    "not-a-database",  # no .sdf file at all
    "damaged",
    "output-exists",  # without skip_existing or force
    "output-error",  # the output could not be written
    "timeout",
    "crashed",  # the worker process ended while exporting the file
    "error",  # anything else
)


@dataclass(frozen=True)
class FileTask:
    """Everything a worker needs to export one file."""

    source: str
    output: str
    out_root: str
    format: BatchFormat
    password: str | None = field(default=None, repr=False)
    force: bool = False
    token: str = ""
    """Makes the temporary name unique to the run: ``.NAME.TOKEN.part``."""
    threads: int | None = None
    """Threads that decode each table of the file (``None``: the usable cores). A batch gives
    each of its workers a share of the cores, so that the workers together use each core once."""
    choice: TableChoice | None = None
    """The tables to export (``tamarack.selection``; None: every table)."""
    salvage: bool = False
    """Read what a damaged file still holds (``tamarack.open(path, salvage=True)``); the losses
    go into the output's report and the result."""
    schema_from: str | None = None
    """With ``salvage``: a healthy file of the same schema (``tamarack.open``'s ``schema_from``)."""
    trim_nchar: bool = False
    """nchar text without the spaces that pad it (``tamarack.open``)."""

    @property
    def temporary(self) -> str:
        head, name = os.path.split(self.output)
        return os.path.join(head, f".{name}.{self.token}.part")


@dataclass
class FileResult:
    """How one input went: the per-file record of the summary."""

    input: str
    output: str | None
    status: Status
    kind: str | None = None
    """For a failure, one of ``ERROR_KINDS``."""
    error: str | None = None
    tables: int = 0
    rows: int = 0
    bytes: int = 0
    """Size of the output written (all its files)."""
    seconds: float = 0.0
    losses: int = 0
    """In salvage, the losses listed in the output's report."""
    loss_summary: list[str] = field(default_factory=list)
    """In salvage, one line per table and kind of loss (``tamarack.salvage_report``)."""

    @property
    def ok(self) -> bool:
        return self.status != "failed"

    def as_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)


class _BatchFailure(Exception):
    """A failure found by the batch itself, worded for the summary."""


class _InputMissing(_BatchFailure):
    pass


class _OutputExists(_BatchFailure):
    pass


class _OutputOutside(_BatchFailure):
    pass


def _classify(error: BaseException) -> str:
    """The kind of a failure, from the type of the exception alone (and, for an I/O error,
    whether it was the output's)."""
    if is_write_failure(error):
        return "output-error"
    kinds: list[tuple[type[BaseException] | tuple[type[BaseException], ...], str]] = [
        (_InputMissing, "missing"),
        (PasswordRequiredError, "password-required"),
        ((InvalidPasswordError, PasswordTooLongError), "wrong-password"),
        (UnsupportedEncryptionModeError, "unsupported-encryption"),
        (NotAnSdfError, "not-a-database"),
        (InvalidSdfError, "damaged"),
        (_OutputExists, "output-exists"),
        # A failed read of the input (a page past the end, a file that shrank): an OSError, but
        # the input's, not the output's.
        (SdfIOError, "damaged"),
        ((_OutputOutside, OSError, sqlite3.Error), "output-error"),
    ]
    for types, kind in kinds:
        if isinstance(error, types):
            return kind
    return "error"


def _describe(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        subject = f"{error.filename}: " if error.filename is not None else ""
        return f"{subject}{error.strerror}"
    text = str(error)
    if isinstance(error, _BatchFailure):
        return text
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def remove_temporary(task: FileTask) -> None:
    """Remove what an unfinished export of ``task`` left: its temporary output, and the
    temporary file that the SQLite writer makes beside it."""
    temporary = task.temporary
    remove_tree_or_file(temporary)
    head, name = os.path.split(temporary)
    for leftover in glob.glob(os.path.join(glob.escape(head), f".{glob.escape(name)}.*.part")):
        remove_tree_or_file(leftover)


def _output_size(path: str) -> int:
    if not os.path.isdir(path):
        return os.stat(path).st_size
    return sum(os.stat(os.path.join(root, name)).st_size for root, _, files in os.walk(path) for name in files)


def _prepare_output_dir(task: FileTask) -> None:
    """Make the output's directory; refuse one that leads outside the output root."""
    os.makedirs(task.out_root, exist_ok=True)
    root = os.path.realpath(task.out_root)
    current = task.out_root
    for part in Path(os.path.relpath(os.path.dirname(task.output), task.out_root)).parts:
        current = os.path.join(current, part)
        # Checked before anything is made inside: a link to elsewhere is never written through.
        if os.path.commonpath([root, os.path.realpath(current)]) != root:
            raise _OutputOutside(f"the output directory {current} leads outside {task.out_root}")
        with contextlib.suppress(FileExistsError):
            os.mkdir(current)
    if os.path.lexists(task.output):
        if not task.force:
            raise _OutputExists(f"{task.output} already exists")
        if os.path.exists(task.output) and os.path.samefile(task.output, task.source):
            raise _OutputExists(f"{task.output} is the input file itself")


def _publish(task: FileTask) -> None:
    """Move the whole temporary output to its final name, flushed to disk first."""
    temporary, final = task.temporary, task.output
    try:
        if os.path.isdir(temporary):
            publish_directory(temporary, final, overwrite=task.force)
        else:
            # A SQLite output was flushed when to_sqlite put it in place; a workbook is not yet.
            publish(temporary, final, overwrite=task.force, flushed=task.format == "sqlite")
    except OutputExistsError:
        raise _OutputExists(f"{final} already exists") from None


ProgressSink = Callable[[int], None]
"""Called with the rows exported so far by the current file."""


def export_file(task: FileTask, progress: ProgressSink | None = None) -> FileResult:
    """Export one file as ``task`` says and return how it went; never raises for a failure of
    the file (a damaged input, a missing password, an output that cannot be written): the
    failure is the result, and nothing is left at the output's place or its temporary name."""
    started = time.perf_counter()
    result = FileResult(task.source, task.output, "failed")
    try:
        tables, rows, losses = _export(task, progress or (lambda _rows: None))
        _publish(task)
        result.status = "exported"
        result.tables, result.rows = tables, rows
        result.losses, result.loss_summary = len(losses), summarise_losses(losses)
        result.bytes = _output_size(task.output)
    except Exception as error:  # the file fails alone; the batch goes on
        remove_temporary(task)
        result.kind = _classify(error)
        result.error = _describe(error)
    result.seconds = time.perf_counter() - started
    return result


def _export(task: FileTask, progress: ProgressSink) -> tuple[int, int, list[SalvageLoss]]:
    """Tables and rows written, and the losses of a salvaged file (its report written)."""
    _prepare_output_dir(task)
    try:
        choice = task.choice or TableChoice()
        db = open_database(task.source, task.password, tables=choice.tables, exclude=choice.exclude,
                           salvage=task.salvage, schema_from=task.schema_from, trim_nchar=task.trim_nchar)
    except OSError as error:
        raise _InputMissing(f"cannot read the file: {error.strerror}") from None
    private = db.get_encryption_mode() != EncryptionMode.NONE
    if task.format == "sqlite":
        tables, rows = _export_sqlite(db, task.temporary, progress)  # the report is a table in it
    elif task.format == "xlsx":
        tables, rows = _export_excel(db, task.temporary, private, progress)  # losses in the summary
    elif task.format in ("csv", "jsonl", "parquet"):
        if task.format == "parquet":
            tables, rows = _export_parquet(db, task.temporary, private, progress, task.threads)
        else:
            tables, rows = _export_text(db, task.temporary, task.format, private, progress, task.threads)
        if isinstance(db, SalvagedDatabase):
            write_beside_tables(db, task.temporary, task.format, private=private)
    else:
        raise ValueError(f"unknown output format: {task.format}")
    return tables, rows, distinct(db.losses) if isinstance(db, SalvagedDatabase) else []


def _export_sqlite(db: SqlceDatabase, temporary: str, progress: ProgressSink) -> tuple[int, int]:
    from ..sqlite_export import ExportProgress, to_sqlite

    finished = 0

    def on_progress(state: ExportProgress) -> None:
        nonlocal finished
        progress(finished + state.rows_done)
        if state.rows_done == state.rows_total:
            finished += state.rows_done

    tables = to_sqlite(db, temporary, progress=on_progress)
    return len(tables), sum(table.rows for table in tables)


def _export_excel(db: SqlceDatabase, temporary: str, private: bool, progress: ProgressSink) -> tuple[int, int]:
    from ..excel import write_workbook

    done: dict[str, int] = {}

    def on_rows(table: str, rows: int) -> None:
        done[table] = rows
        progress(sum(done.values()))

    # The workbook is written in place of the temporary name (which no one else holds).
    open_new_file(temporary, private=private).close()
    tables = write_workbook(db, temporary, on_rows=on_rows)  # one decoding thread: see there
    return len(tables), sum(table.rows for table in tables)


def _make_output_dir(path: str, private: bool) -> None:
    os.mkdir(path, 0o700 if private else 0o777)


def _export_text(
    db: SqlceDatabase,
    temporary: str,
    fmt: Literal["csv", "jsonl"],
    private: bool,
    progress: ProgressSink,
    threads: int | None,
) -> tuple[int, int]:
    from ..dump import dump_table

    def write(table: str, out: BinaryIO, before: int) -> int:
        with text_file(out) as text:
            return dump_table(db, table, text, fmt, progress=lambda n: progress(before + n), threads=threads)

    return _into_folder(db, temporary, f".{fmt}", private, write)


def _export_parquet(
    db: SqlceDatabase, temporary: str, private: bool, progress: ProgressSink, threads: int | None
) -> tuple[int, int]:
    def write(table: str, out: BinaryIO, before: int) -> int:
        return write_table(db, table, out, lambda n: progress(before + n), feature="--format parquet", threads=threads)

    return _into_folder(db, temporary, ".parquet", private, write)


def _into_folder(
    db: SqlceDatabase, temporary: str, suffix: str, private: bool, write: Callable[[str, BinaryIO, int], int]
) -> tuple[int, int]:
    """Every table into the new temporary folder of a directory output (published whole when
    done): ``write(table, out, rows_before)``; the number of tables and of rows written."""
    _make_output_dir(temporary, private)
    done = 0

    def write_one(table: str, out: BinaryIO) -> int:
        nonlocal done
        rows = write(table, out, done)
        done += rows
        return rows

    files = tables_into_folder(db, temporary, suffix, write_one, private=private)
    return len(files), done
