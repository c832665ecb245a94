"""The one way a batch runs, shared by ``export_many``, ``tamarack export --to`` and
``tamarack.dask.export``: ``prepare`` finds the inputs and plans the tasks, the caller runs the
tasks its own way (worker processes, or Dask tasks), and ``finish`` makes the summary."""

from __future__ import annotations

import dataclasses
import os
import time
from collections.abc import Callable, Mapping, Sequence

from ..selection import TableChoice
from .base import BatchFormat, StrPath
from .inputs import BatchInput, PasswordMap, Passwords, find_inputs
from .one_file import FileResult
from .planning import Plan, plan
from .pool import BatchProgress, BeforeFile, run
from .summary import Summary, order_results

Password = str | Mapping[str, str] | PasswordMap | Passwords | None


def prepare(
    paths: Sequence[StrPath],
    out_dir: StrPath,
    fmt: BatchFormat,
    passwords: Password | Callable[[list[BatchInput]], Passwords],
    *,
    skip_existing: bool = False,
    force: bool = False,
    salvage: bool = False,
    schema_from: str | None = None,
) -> Plan:
    """The plan for exporting every file that ``paths`` name into ``out_dir``. ``passwords`` is
    one password, a map, or a function that chooses them once the inputs are known (the command
    line asks for a password only when some input needs one)."""
    inputs, missing = find_inputs(paths, skip_dir=out_dir)
    chosen = passwords(inputs) if callable(passwords) else Passwords.of(passwords)
    return plan(inputs, out_dir, fmt, chosen, missing=missing, skip_existing=skip_existing, force=force,
                salvage=salvage, schema_from=schema_from)


def with_choice(the_plan: Plan, choice: TableChoice, *, trim_nchar: bool = False) -> Plan:
    """``the_plan`` with each task exporting the tables of ``choice`` (and nchar text without
    its padding, with ``trim_nchar``)."""
    if choice.everything and not trim_nchar:
        return the_plan
    tasks = [dataclasses.replace(task, choice=choice, trim_nchar=trim_nchar) for task in the_plan.tasks]
    return Plan(tasks, the_plan.settled)


def finish(
    fmt: BatchFormat,
    out_dir: StrPath,
    the_plan: Plan,
    finished: Sequence[FileResult],
    started: float,
    *,
    interrupted: bool = False,
    salvage: bool = False,
) -> Summary:
    """The summary of a run that began at ``started`` (``time.monotonic()``), every input in it."""
    results = order_results([*the_plan.settled, *finished])
    return Summary(fmt, os.fspath(out_dir), results, time.monotonic() - started, interrupted, salvage)


def export_many(
    paths: Sequence[StrPath],
    out_dir: StrPath,
    format: BatchFormat = "sqlite",  # noqa: A002 - the name the command line uses too
    *,
    password: Password = None,
    jobs: int | None = None,
    timeout: float | None = None,
    skip_existing: bool = False,
    force: bool = False,
    progress: Callable[[BatchProgress], None] | None = None,
    before_file: BeforeFile | None = None,
    tables: Sequence[str] | None = None,
    exclude: Sequence[str] | None = None,
    salvage: bool = False,
    trim_nchar: bool = False,
) -> Summary:
    """Export every .sdf file that ``paths`` name into ``out_dir`` (see ``tamarack.batch``);
    failures are in the summary, never raised. ``tables`` and ``exclude`` choose the tables
    of each file (``tamarack.open``); a file that lacks a table named fails with
    ``NoSuchTableError``. With ``salvage`` each file is read as ``tamarack.open(path,
    salvage=True)`` reads it, and its losses are in its output's report and in the summary.
    ``trim_nchar`` writes nchar text without the spaces that pad it. ``before_file`` is a test
    seam (see ``tamarack.batch.pool.BeforeFile``)."""
    started = time.monotonic()
    the_plan = with_choice(
        prepare(paths, out_dir, format, password, skip_existing=skip_existing, force=force, salvage=salvage),
        TableChoice.of(tables, exclude),
        trim_nchar=trim_nchar,
    )
    finished = run(the_plan.tasks, jobs=jobs, timeout=timeout, progress=progress, before_file=before_file)
    return finish(format, out_dir, the_plan, finished, started, salvage=salvage)
