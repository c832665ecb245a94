"""Exporting many .sdf files at once, each in a worker process of its own.

Inputs are files, directories (searched recursively for ``*.sdf``, in any letter case) or glob
patterns; each input gives one output below the output directory, at the input's path relative
to the directory or to the glob's fixed leading part (a file named directly: its name). The
output is ``NAME.sqlite`` for SQLite and a directory ``NAME/`` holding one file per table for
CSV, JSON Lines and Parquet (``NAME`` is the input's name without its ``.sdf`` suffix).

Each output is written under a temporary name beside its final place (``.NAME.sqlite.*.part``)
and renamed into place only when whole, so an output that exists is complete; that is what
``skip_existing`` relies on to resume an interrupted run.

Files are exported by worker processes (never threads of this process): a file that makes its
worker crash or hang fails alone. A worker that exceeds the per-file time limit is killed and
replaced, and its temporary output removed.

Passwords: one password for every encrypted file, or a password map, a JSON object from file
names or paths to passwords (see ``PasswordMap``); the map wins over the single password.
"""

from __future__ import annotations

import contextlib
import dataclasses
import glob
import json
import multiprocessing
import multiprocessing.connection
import os
import secrets
import shutil
import signal
import sqlite3
import stat
import sys
import threading
import time
from collections import deque
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal

from _tamarack import (
    EncryptionMode,
    InvalidPasswordError,
    InvalidSdfError,
    NotAnSdfError,
    PasswordRequiredError,
    PasswordTooLongError,
    SqlceDatabase,
    UnsupportedEncryptionModeError,
)

from .database import open as open_database

StrPath = str | os.PathLike[str]
"""Paths of inputs and outputs: text (names that are not UTF-8 come as Python's
``surrogateescape`` strings, as in ``sys.argv``)."""

BatchFormat = Literal["sqlite", "csv", "jsonl", "parquet"]
FORMATS: tuple[BatchFormat, ...] = ("sqlite", "csv", "jsonl", "parquet")

Status = Literal["exported", "skipped", "failed"]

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

_SDF_SUFFIX = ".sdf"
_FAULT_HOOK = "_TAMARACK_TEST_WORKER_FAULT"
"""Test-only: ``hang=NAME`` or ``crash=NAME`` (``;``-separated) makes a worker process hang or
die on the input file of that name, to test the pool's isolation. Read only inside worker
processes; nothing else looks at it."""


class BatchError(ValueError):
    """A batch that cannot start: a password map that cannot be used, an unusable output
    directory."""


# ------------------------------------------------------------------------------------- inputs


@dataclass(frozen=True)
class BatchInput:
    """One input file and the path its output mirrors."""

    path: str
    """The file, as found (relative paths stay relative to the current directory)."""
    relative: tuple[str, ...]
    """Its path below the directory or glob prefix it was found under, as path components."""


@dataclass(frozen=True)
class MissingInput:
    """An argument that named no file."""

    argument: str
    reason: str


def _is_sdf_name(name: str) -> bool:
    return name.lower().endswith(_SDF_SUFFIX)


def _walk(directory: str, skip: str | None) -> Iterable[str]:
    """The ``*.sdf`` files below ``directory`` in a stable order; symbolic links to directories
    are not followed, and the directory ``skip`` (the output directory) is not entered."""
    for root, dirs, files in os.walk(directory):
        dirs[:] = sorted(d for d in dirs if skip is None or os.path.realpath(os.path.join(root, d)) != skip)
        for name in sorted(files):
            path = os.path.join(root, name)
            if _is_sdf_name(name) and os.path.isfile(path):
                yield path


def _relative_parts(path: str, base: str) -> tuple[str, ...] | None:
    """``path`` below ``base`` as components, or None when it is not below it."""
    relative = os.path.relpath(path, base)
    parts = tuple(Path(relative).parts)
    if not parts or os.path.isabs(relative) or ".." in parts:
        return None
    return parts


def _glob_base(pattern: str) -> str:
    """The leading directories of a glob pattern that hold no wildcard."""
    head: list[str] = []
    for part in Path(pattern).parts[:-1]:
        if glob.has_magic(part):
            break
        head.append(part)
    return os.path.join(*head) if head else os.curdir


def find_inputs(
    arguments: Sequence[StrPath], *, skip_dir: StrPath | None = None
) -> tuple[list[BatchInput], list[MissingInput]]:
    """The input files that ``arguments`` name, each once, and the arguments that named none.

    A directory gives every ``*.sdf`` file below it (the name's case does not matter), found
    recursively; a glob pattern gives what it matches (``**`` crosses directories), a matched
    directory being searched as above; anything else must be a file. ``skip_dir`` (the output
    directory) is never searched. A file reached twice is kept once, at its first place.
    """
    skip = os.path.realpath(skip_dir) if skip_dir is not None else None
    found: list[BatchInput] = []
    missing: list[MissingInput] = []
    seen: set[str] = set()

    def add(path: str, base: str | None) -> None:
        real = os.path.realpath(path)
        if real in seen:
            return
        seen.add(real)
        parts = _relative_parts(path, base) if base is not None else (os.path.basename(path),)
        found.append(BatchInput(path, parts if parts else (os.path.basename(path),)))

    for argument in (os.fspath(a) for a in arguments):
        if os.path.isdir(argument):
            for path in _walk(argument, skip):
                add(path, argument)
        elif os.path.exists(argument):
            add(argument, None)
        elif glob.has_magic(argument):
            base = _glob_base(argument)
            matches = sorted(glob.glob(argument, recursive=True))
            for match in matches:
                if os.path.isdir(match):
                    for path in _walk(match, skip):
                        add(path, base)
                else:
                    add(match, base)
            if not matches:
                missing.append(MissingInput(argument, "no file matches this pattern"))
        else:
            missing.append(MissingInput(argument, "no such file or directory"))
    return found, missing


# ---------------------------------------------------------------------------------- passwords


class PasswordMap:
    """Passwords by file, read from a JSON object whose keys are file names or paths.

    ``{"a.sdf": "one password", "site-2/b.sdf": "another", "/data/c.sdf": "a third"}``: a key
    without a ``/`` is a file name and applies to every input of that name; a key with one is a
    path, relative to the directory of the map file unless absolute, and applies to that file
    (wherever the key and the input lead through symbolic links, the same file matches). A path
    key wins over a name key. Passwords are JSON strings, so any character can be written.
    """

    def __init__(self, entries: Mapping[str, str], base: StrPath = os.curdir) -> None:
        self._by_path: dict[str, str] = {}
        self._by_name: dict[str, str] = {}
        for key, password in entries.items():
            if not isinstance(key, str) or not isinstance(password, str):
                raise BatchError("a password map holds only strings: file name or path -> password")
            if "/" in key or (os.sep != "/" and os.sep in key):
                self._by_path[os.path.realpath(os.path.join(base, key))] = password
            else:
                self._by_name[key] = password

    @classmethod
    def load(cls, path: StrPath) -> tuple[PasswordMap, list[str]]:
        """Read a map file; returns it and the warnings to show (a map others can read)."""
        name = os.fspath(path)
        try:
            with open(name, encoding="utf-8-sig") as handle:
                entries = json.load(handle)
            mode = os.stat(name).st_mode
        except OSError as error:
            raise BatchError(f"cannot read password map {name}: {error.strerror}") from None
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            raise BatchError(f"password map {name} is not a JSON object of strings ({error})") from None
        if not isinstance(entries, dict):
            raise BatchError(f"password map {name} is not a JSON object of strings")
        warnings = []
        if mode & (stat.S_IROTH | stat.S_IWOTH):
            warnings.append(f"password map {name} can be read by other users (chmod 600 it)")
        return cls(entries, os.path.dirname(os.path.abspath(name))), warnings

    def get(self, path: StrPath) -> str | None:
        """The password for the input file at ``path``, or None when the map has none."""
        by_path = self._by_path.get(os.path.realpath(path))
        return by_path if by_path is not None else self._by_name.get(os.path.basename(path))


@dataclass(frozen=True)
class Passwords:
    """Where each file's password comes from: the map first, then the one for all."""

    default: str | None = None
    by_file: PasswordMap | None = None

    def for_file(self, path: StrPath) -> str | None:
        if self.by_file is not None:
            found = self.by_file.get(path)
            if found is not None:
                return found
        return self.default or None

    @staticmethod
    def of(password: str | Mapping[str, str] | PasswordMap | Passwords | None) -> Passwords:
        """One password, a mapping (keys as in ``PasswordMap``, relative to the current
        directory), a ``PasswordMap``, or None."""
        if isinstance(password, Passwords):
            return password
        if isinstance(password, PasswordMap):
            return Passwords(by_file=password)
        if isinstance(password, Mapping):
            return Passwords(by_file=PasswordMap(password))
        return Passwords(default=password)


# ------------------------------------------------------------------------------- one file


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
    """The kind of a failure, from the type of the exception alone."""
    kinds: list[tuple[type[BaseException] | tuple[type[BaseException], ...], str]] = [
        (_InputMissing, "missing"),
        (PasswordRequiredError, "password-required"),
        ((InvalidPasswordError, PasswordTooLongError), "wrong-password"),
        (UnsupportedEncryptionModeError, "unsupported-encryption"),
        (NotAnSdfError, "not-a-database"),
        (InvalidSdfError, "damaged"),
        (_OutputExists, "output-exists"),
        ((_OutputOutside, OSError, sqlite3.Error), "output-error"),
        # What the reader raises on pages it cannot use (a page past the end, a failed read).
        ((ValueError, IndexError, RuntimeError), "damaged"),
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


def _remove_output(path: str) -> None:
    """Remove a file or a directory tree, whichever is there."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)


def remove_temporary(task: FileTask) -> None:
    """Remove what an unfinished export of ``task`` left: its temporary output, and the
    temporary file that the SQLite writer makes beside it."""
    temporary = task.temporary
    _remove_output(temporary)
    head, name = os.path.split(temporary)
    for leftover in glob.glob(os.path.join(glob.escape(head), f".{glob.escape(name)}.*.part")):
        _remove_output(leftover)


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
    """Move the whole temporary output to its final name."""
    temporary, final = task.temporary, task.output
    if os.path.isdir(temporary):
        if os.path.lexists(final):
            if not task.force:
                raise _OutputExists(f"{final} already exists")
            old = f"{temporary}.old"
            os.rename(final, old)
            os.rename(temporary, final)
            _remove_output(old)
        else:
            os.rename(temporary, final)
        return
    if task.force:
        os.replace(temporary, final)
        return
    try:
        os.link(temporary, final)  # fails if the final name appeared meanwhile
    except FileExistsError:
        raise _OutputExists(f"{final} already exists") from None
    os.unlink(temporary)


ProgressSink = Callable[[int], None]
"""Called with the rows exported so far by the current file."""


def export_file(task: FileTask, progress: ProgressSink | None = None) -> FileResult:
    """Export one file as ``task`` says and return how it went; never raises for a failure of
    the file (a damaged input, a missing password, an output that cannot be written): the
    failure is the result, and nothing is left at the output's place or its temporary name."""
    started = time.perf_counter()
    result = FileResult(task.source, task.output, "failed")
    try:
        tables, rows = _export(task, progress or (lambda _rows: None))
        _publish(task)
        result.status = "exported"
        result.tables, result.rows = tables, rows
        result.bytes = _output_size(task.output)
    except Exception as error:  # the file fails alone; the batch goes on
        remove_temporary(task)
        result.kind = _classify(error)
        result.error = _describe(error)
    result.seconds = time.perf_counter() - started
    return result


def _export(task: FileTask, progress: ProgressSink) -> tuple[int, int]:
    _prepare_output_dir(task)
    try:
        db = open_database(task.source, task.password)
    except OSError as error:
        raise _InputMissing(f"cannot read the file: {error.strerror}") from None
    private = db.get_encryption_mode() != EncryptionMode.NONE
    if task.format == "sqlite":
        return _export_sqlite(db, task.temporary, progress)
    if task.format in ("csv", "jsonl"):
        return _export_text(db, task.temporary, task.format, private, progress)
    if task.format == "parquet":
        return _export_parquet(db, task.temporary, private, progress)
    raise ValueError(f"unknown output format: {task.format}")


def _export_sqlite(db: SqlceDatabase, temporary: str, progress: ProgressSink) -> tuple[int, int]:
    from .sqlite_export import ExportProgress, to_sqlite

    finished = 0

    def on_progress(state: ExportProgress) -> None:
        nonlocal finished
        progress(finished + state.rows_done)
        if state.rows_done == state.rows_total:
            finished += state.rows_done

    tables = to_sqlite(db, temporary, progress=on_progress)
    return len(tables), sum(table.rows for table in tables)


def _make_output_dir(path: str, private: bool) -> None:
    os.mkdir(path, 0o700 if private else 0o777)


def table_file_names(tables: Sequence[str], suffix: str) -> dict[str, str]:
    """A file name for each table: the name itself where it is a safe, portable file name;
    otherwise with each unsafe character as ``%XX`` (its UTF-8 bytes), a leading dot escaped
    too; ``_2``, ``_3`` ... added where two names would differ only in letter case."""
    names: dict[str, str] = {}
    used: set[str] = set()
    for table in tables:
        base = "".join(
            ch
            if (ch.isalnum() or ch in " -_()[]{}+=,;@!#$&'~") and ch.isprintable()
            else "".join(f"%{b:02X}" for b in ch.encode("utf-8", "surrogatepass"))
            for ch in table
        )
        if base.startswith((".", " ")) or not base:
            base = f"%{ord(base[0]):02X}{base[1:]}" if base else "%00"
        candidate, number = base, 2
        while (candidate + suffix).casefold() in used:
            candidate, number = f"{base}_{number}", number + 1
        used.add((candidate + suffix).casefold())
        names[table] = candidate + suffix
    return names


def _export_text(
    db: SqlceDatabase, temporary: str, fmt: Literal["csv", "jsonl"], private: bool, progress: ProgressSink
) -> tuple[int, int]:
    from .dump import dump_table

    tables = db.list_tables()
    _make_output_dir(temporary, private)
    rows = 0
    for table, name in table_file_names(tables, f".{fmt}").items():
        path = os.path.join(temporary, name)
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600 if private else 0o666)
        with open(descriptor, "w", encoding="utf-8", errors="surrogatepass", newline="") as out:
            done = rows
            rows += dump_table(db, table, out, fmt, progress=lambda n: progress(done + n))
    return len(tables), rows


def _export_parquet(
    db: SqlceDatabase, temporary: str, private: bool, progress: ProgressSink
) -> tuple[int, int]:
    from .columnar import write_parquet_tables

    tables = db.list_tables()
    _make_output_dir(temporary, private)
    return len(tables), write_parquet_tables(db, temporary, table_file_names(tables, ".parquet"), private, progress)


# ---------------------------------------------------------------------------------- the plan


def output_name(relative: Sequence[str], fmt: BatchFormat) -> tuple[str, ...]:
    """The output's path below the output directory for an input at ``relative``."""
    *head, name = relative
    stem = name[: -len(_SDF_SUFFIX)] if _is_sdf_name(name) else name
    stem = stem or "_"
    return (*head, stem + ".sqlite" if fmt == "sqlite" else stem)


@dataclass
class Plan:
    """What a batch will do: the tasks to run, and the results known before running any."""

    tasks: list[FileTask]
    settled: list[FileResult]


def plan(
    inputs: Sequence[BatchInput],
    out_dir: StrPath,
    fmt: BatchFormat,
    passwords: Passwords,
    *,
    missing: Sequence[MissingInput] = (),
    skip_existing: bool = False,
    force: bool = False,
) -> Plan:
    """Tasks for ``inputs``; inputs whose output exists are settled as skipped (with
    ``skip_existing``); two inputs that would write the same output: the second fails."""
    if fmt not in FORMATS:
        raise BatchError(f"unknown output format: {fmt}")
    root = os.fspath(out_dir)
    token = f"{os.getpid()}-{secrets.token_hex(4)}"
    tasks: list[FileTask] = []
    settled = [
        FileResult(item.argument, None, "failed", "missing", item.reason) for item in missing
    ]
    owners: dict[str, str] = {}
    for item in inputs:
        output = os.path.join(root, *output_name(item.relative, fmt))
        key = os.path.normcase(os.path.normpath(output)).casefold()
        if key in owners:
            settled.append(
                FileResult(item.path, output, "failed", "output-exists", f"{owners[key]} has the same output")
            )
            continue
        owners[key] = item.path
        if skip_existing and os.path.lexists(output):
            settled.append(FileResult(item.path, output, "skipped"))
            continue
        password = passwords.for_file(item.path)
        tasks.append(FileTask(item.path, output, root, fmt, password, force and not skip_existing, token))
    return Plan(tasks, settled)


# ------------------------------------------------------------------------------- the workers


def _die_with_parent() -> None:
    """Let the kernel end this worker when the batch process ends, even mid-file."""
    if sys.platform.startswith("linux"):
        with contextlib.suppress(Exception):
            import ctypes

            pr_set_pdeathsig = 1
            ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)
    parent = os.getppid()

    def watch() -> None:
        while os.getppid() == parent:
            time.sleep(1.0)
        os._exit(1)

    threading.Thread(target=watch, daemon=True).start()


def _test_fault(source: str) -> None:
    """Test-only: see ``_FAULT_HOOK``."""
    setting = os.environ.get(_FAULT_HOOK)
    if not setting:
        return
    for entry in setting.split(";"):
        action, _, name = entry.partition("=")
        if name == os.path.basename(source):
            if action == "hang":
                while True:
                    time.sleep(3600)
            if action == "crash":
                os._exit(70)


def _worker_main(connection: multiprocessing.connection.Connection) -> None:
    _die_with_parent()
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the batch process handles an interrupt
    while True:
        try:
            message = connection.recv()
        except EOFError:
            return
        if message is None:
            return
        number, task = message
        last = 0.0

        def report(rows: int, number: int = number) -> None:
            nonlocal last
            now = time.monotonic()
            if now - last >= 0.2:
                last = now
                connection.send(("rows", number, rows))

        _test_fault(task.source)
        connection.send(("done", number, export_file(task, report)))


class _Worker:
    def __init__(self, context: multiprocessing.context.BaseContext) -> None:
        ours, theirs = context.Pipe()
        self.process = context.Process(target=_worker_main, args=(theirs,), daemon=True)  # type: ignore[attr-defined]
        self.process.start()
        theirs.close()
        self.connection = ours
        self.number = -1
        self.task: FileTask | None = None
        self.started = 0.0

    def give(self, number: int, task: FileTask) -> None:
        self.number, self.task, self.started = number, task, time.monotonic()
        self.connection.send((number, task))

    def kill(self) -> None:
        self.process.kill()
        self.process.join()
        self.connection.close()

    def stop(self) -> None:
        with contextlib.suppress(OSError):
            self.connection.send(None)
        self.process.join(5)
        if self.process.is_alive():
            self.kill()
        else:
            self.connection.close()


@dataclass
class BatchProgress:
    """Where a batch stands; handed to the ``progress`` callback of ``run``."""

    files_done: int
    files_total: int
    rows_done: int
    """Rows exported so far, the files still running included."""
    elapsed: float


def default_jobs() -> int:
    return os.process_cpu_count() or 1


def run(
    tasks: Sequence[FileTask],
    *,
    jobs: int | None = None,
    timeout: float | None = None,
    progress: Callable[[BatchProgress], None] | None = None,
    on_result: Callable[[FileResult], None] | None = None,
) -> list[FileResult]:
    """Export ``tasks`` in ``jobs`` worker processes (default: one per core); return one result
    per task, in the order of ``tasks``.

    A file that takes longer than ``timeout`` seconds has its worker killed (and replaced) and
    fails with kind ``"timeout"``; a worker that dies fails its file with kind ``"crashed"``. On
    an interrupt (``KeyboardInterrupt``) every worker is killed, the unfinished temporary
    outputs removed, and the interrupt raised again; ``on_result`` has seen every file that
    finished by then.
    """
    jobs = max(1, jobs or default_jobs())
    results: list[FileResult | None] = [None] * len(tasks)
    if not tasks:
        return []
    context = multiprocessing.get_context("spawn")
    pending = deque(enumerate(tasks))
    workers: list[_Worker] = []
    rows_done = [0] * len(tasks)
    done = 0
    started = time.monotonic()

    def show() -> None:
        if progress is not None:
            progress(BatchProgress(done, len(tasks), sum(rows_done), time.monotonic() - started))

    def settle(worker: _Worker, result: FileResult) -> None:
        nonlocal done
        results[worker.number] = result
        rows_done[worker.number] = result.rows
        worker.task = None
        done += 1
        if on_result is not None:
            on_result(result)
        show()

    def fail(worker: _Worker, kind: str, error: str) -> None:
        task = worker.task
        assert task is not None
        worker.kill()
        remove_temporary(task)
        seconds = time.monotonic() - worker.started
        settle(worker, FileResult(task.source, task.output, "failed", kind, error, seconds=seconds))
        workers.remove(worker)

    try:
        show()
        while pending or any(w.task is not None for w in workers):
            while pending and len(workers) < jobs:
                workers.append(_Worker(context))
            for worker in workers:
                if worker.task is None and pending:
                    worker.give(*pending.popleft())
            busy = [w for w in workers if w.task is not None]
            wait: float | None = 1.0 if progress is not None else None
            if timeout is not None:
                now = time.monotonic()
                left = min(w.started + timeout - now for w in busy)
                wait = max(0.0, left if wait is None else min(wait, left))
            ready = multiprocessing.connection.wait(
                [w.connection for w in busy] + [w.process.sentinel for w in busy], wait
            )
            for worker in busy:
                if worker.connection in ready:
                    try:
                        kind, number, payload = worker.connection.recv()
                    except (EOFError, OSError):
                        fail(worker, "crashed", _ended(worker))
                        continue
                    if kind == "rows":
                        rows_done[number] = payload
                    else:
                        settle(worker, payload)
                elif worker.process.sentinel in ready:
                    fail(worker, "crashed", _ended(worker))
                elif timeout is not None and time.monotonic() - worker.started >= timeout:
                    fail(worker, "timeout", f"took longer than {timeout:g} s; its worker was stopped")
            show()
    except BaseException:
        for worker in workers:
            task = worker.task
            worker.kill()
            if task is not None:
                remove_temporary(task)
        raise
    for worker in workers:
        worker.stop()
    return [result for result in results if result is not None]


def _ended(worker: _Worker) -> str:
    worker.process.join(1)
    code = worker.process.exitcode
    if code is not None and code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = f"signal {-code}"
        return f"the worker process was killed by {name} while exporting this file"
    return f"the worker process ended (exit status {code}) while exporting this file"


# ----------------------------------------------------------------------------------- summary


@dataclass
class Summary:
    """The outcome of a batch, file by file."""

    format: BatchFormat
    out_dir: str
    files: list[FileResult]
    seconds: float
    interrupted: bool = False

    @property
    def failed(self) -> list[FileResult]:
        return [f for f in self.files if f.status == "failed"]

    def count(self, status: Status) -> int:
        return sum(1 for f in self.files if f.status == status)

    def as_dict(self) -> dict[str, Any]:
        exported = [f for f in self.files if f.status == "exported"]
        return {
            "format": self.format,
            "out_dir": self.out_dir,
            "interrupted": self.interrupted,
            "seconds": round(self.seconds, 3),
            "totals": {
                "files": len(self.files),
                "exported": len(exported),
                "skipped": self.count("skipped"),
                "failed": self.count("failed"),
                "tables": sum(f.tables for f in exported),
                "rows": sum(f.rows for f in exported),
                "bytes": sum(f.bytes for f in exported),
            },
            "files": [f.as_dict() for f in self.files],
        }

    def write_json(self, path: StrPath) -> None:
        from .files import atomic_output

        with atomic_output(path, overwrite=True) as temporary:
            # A name that is not UTF-8 (a lone surrogate in the str) makes the document ASCII,
            # with \udXXX escapes, as --json does.
            try:
                text = json.dumps(self.as_dict(), indent=1, ensure_ascii=False).encode("utf-8")
            except UnicodeEncodeError:
                text = json.dumps(self.as_dict(), indent=1, ensure_ascii=True).encode("utf-8")
            temporary.write_bytes(text + b"\n")


def export_many(
    paths: Sequence[StrPath],
    out_dir: StrPath,
    format: BatchFormat = "sqlite",  # noqa: A002 - the name the command line uses too
    *,
    password: str | Mapping[str, str] | PasswordMap | Passwords | None = None,
    jobs: int | None = None,
    timeout: float | None = None,
    skip_existing: bool = False,
    force: bool = False,
    progress: Callable[[BatchProgress], None] | None = None,
) -> Summary:
    """Export every .sdf file that ``paths`` name into ``out_dir`` (see the module's
    documentation); failures are in the summary, never raised."""
    started = time.monotonic()
    inputs, missing = find_inputs(paths, skip_dir=out_dir)
    the_plan = plan(
        inputs, out_dir, format, Passwords.of(password), missing=missing, skip_existing=skip_existing, force=force
    )
    finished = run(the_plan.tasks, jobs=jobs, timeout=timeout, progress=progress)
    return Summary(format, os.fspath(out_dir), order_results(the_plan.settled + finished), time.monotonic() - started)


def order_results(results: Iterable[FileResult]) -> list[FileResult]:
    """Results in the order of their inputs' names."""
    return sorted(results, key=lambda r: r.input)
