"""What a command that writes a salvaged database says about its losses: one line per table and
kind on stderr (``tamarack.salvage_report``), where the report is, and the exit status."""

from __future__ import annotations

import os
from collections.abc import Sequence

from _tamarack import SqlceDatabase

from .. import salvage_report
from ..salvage import SalvagedDatabase, SalvageLoss
from ..salvage_report import ReportFormat, distinct, report_file_name, summarise_losses, write_report
from .errors import EXIT_DAMAGED, EXIT_ERROR, EXIT_LOSSES, EXIT_OK, CliError
from .options import is_private
from .text import show, warn

REPORT_SUFFIX = ".salvage_report.csv"
"""The salvage report of a one-file output that has no place of its own for it (a SQL script, an
Excel workbook) goes beside it: ``OUT.sql.salvage_report.csv``."""


def losses_of(db: SqlceDatabase) -> list[SalvageLoss]:
    """The losses of a salvaged database, each once; none for a database read strictly."""
    return distinct(db.losses) if isinstance(db, SalvagedDatabase) else []


def warn_losses(losses: Sequence[SalvageLoss]) -> None:
    for line in summarise_losses(losses):
        warn(show(line))


def listed_in(losses: Sequence[SalvageLoss], where: str) -> str:
    """``, 3 losses listed in WHERE``: the end of the line that tells what was exported."""
    noun = "loss" if len(losses) == 1 else "losses"
    return f", {len(losses)} {noun} listed in {show(where)}"


def salvage_status(losses: Sequence[SalvageLoss], tables: Sequence[object]) -> int:
    """0 for a whole export, EXIT_LOSSES when something was lost, EXIT_DAMAGED when nothing at
    all could be read."""
    if not losses:
        return EXIT_OK
    return EXIT_DAMAGED if not tables else EXIT_LOSSES


def write_report_file(db: SqlceDatabase, path: str, fmt: ReportFormat, losses: Sequence[SalvageLoss],
                      force: bool) -> None:
    """The report as a file at ``path``; a file there already is an error unless ``force``."""
    try:
        write_report(path, losses, fmt, private=is_private(db), overwrite=force)
    except FileExistsError:
        raise CliError(f"{show(path)} already exists (use --force to replace it)", EXIT_ERROR) from None


def report_in_directory(db: SqlceDatabase, directory: str, fmt: ReportFormat) -> str:
    """Where the report goes among the files of a directory output."""
    return os.path.join(directory, report_file_name(db.list_tables(), fmt))


def write_beside_tables(db: SalvagedDatabase, directory: str, fmt: ReportFormat, force: bool) -> str:
    """The report (and ``lost_and_found``, when rows are) among the files of a directory output;
    the report's path. A file there already is an error unless ``force``."""
    try:
        return salvage_report.write_beside_tables(db, directory, fmt, private=is_private(db), overwrite=force)[-1]
    except FileExistsError as error:
        raise CliError(f"{show(error.filename)} already exists (use --force to replace it)", EXIT_ERROR) from None
