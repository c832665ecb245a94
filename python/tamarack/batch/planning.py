"""What a batch will do: one task per input, and the results known before any file is read."""

from __future__ import annotations

import os
import secrets
from collections.abc import Sequence
from dataclasses import dataclass

from .base import FORMATS, SDF_SUFFIX, SINGLE_FILE_SUFFIXES, BatchError, BatchFormat, StrPath, is_sdf_name
from .inputs import BatchInput, MissingInput, Passwords
from .one_file import FileResult, FileTask


def output_name(relative: Sequence[str], fmt: BatchFormat) -> tuple[str, ...]:
    """The output's path below the output directory for an input at ``relative``."""
    *head, name = relative
    stem = name[: -len(SDF_SUFFIX)] if is_sdf_name(name) else name
    stem = stem or "_"
    return (*head, stem + SINGLE_FILE_SUFFIXES.get(fmt, ""))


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
    salvage: bool = False,
    schema_from: str | None = None,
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
        tasks.append(
            FileTask(item.path, output, root, fmt, password, force and not skip_existing, token, salvage=salvage,
                     schema_from=schema_from)
        )
    return Plan(tasks, settled)
