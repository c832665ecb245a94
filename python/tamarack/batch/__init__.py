"""Exporting many .sdf files at once, each in a worker process of its own.

Inputs are files, directories (searched recursively for ``*.sdf``, in any letter case) or glob
patterns; each input gives one output below the output directory, at the input's path relative
to the directory or to the glob's fixed leading part (a file named directly: its name). The
output is ``NAME.sqlite`` for SQLite, ``NAME.xlsx`` for Excel and a directory ``NAME/`` holding
one file per table for CSV, JSON Lines and Parquet (``NAME`` is the input's name without its
``.sdf`` suffix).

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

from .base import FORMATS, BatchError, BatchFormat, Status, StrPath
from .inputs import BatchInput, MissingInput, PasswordMap, Passwords, find_inputs
from .one_file import ERROR_KINDS, FileResult, FileTask, ProgressSink, export_file, remove_temporary
from .pipeline import Password, export_many, finish, prepare
from .planning import Plan, output_name, plan
from .pool import BatchProgress, BeforeFile, default_jobs, run
from .summary import Summary, order_results

__all__ = [
    "ERROR_KINDS",
    "FORMATS",
    "BatchError",
    "BatchFormat",
    "BatchInput",
    "BatchProgress",
    "BeforeFile",
    "FileResult",
    "FileTask",
    "MissingInput",
    "Password",
    "PasswordMap",
    "Passwords",
    "Plan",
    "ProgressSink",
    "Status",
    "StrPath",
    "Summary",
    "default_jobs",
    "export_file",
    "export_many",
    "find_inputs",
    "finish",
    "order_results",
    "output_name",
    "plan",
    "prepare",
    "remove_temporary",
    "run",
]
