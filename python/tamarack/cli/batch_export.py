"""``tamarack export PATH... --to OUT_DIR``: many files at once, in worker processes.

Every input is exported or fails alone; at the end a summary (stdout), one line per failed file
(stderr) and, with ``--summary FILE``, the same as JSON. Exit status 0 when every file was
exported or skipped, 1 when any failed.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

from _tamarack import FormatVersion, SqlceDatabase

from .. import batch
from .._optional import available, install_hint
from ..batch.pipeline import with_choice
from ..database import is_encrypted, native_path
from .errors import EXIT_ERROR, EXIT_INTERRUPTED, EXIT_LOSSES, EXIT_OK, EXIT_USAGE, CliError
from .interrupts import terminate_as_interrupt
from .options import Session, positive_int, table_choice
from .progress import FilesBar
from .text import count, show, warn

BATCH_HELP = """\
many files (--to OUT_DIR):
  Each PATH is a file, a directory (searched recursively for *.sdf, in any letter
  case) or a glob pattern; each input gives one output below OUT_DIR at the input's
  path relative to its directory or pattern: NAME.sqlite (NAME.xlsx for xlsx), or a
  directory NAME/ with one file per table for csv, jsonl and parquet. Files are exported in --jobs worker
  processes; a file that fails (damaged, not a database, password missing or wrong,
  over --timeout, or one that makes its worker crash) is reported and skipped.
  Outputs are written under a temporary name and renamed when whole, so after an
  interrupted run --skip-existing exports only what is missing.
  --password-map FILE: a JSON object from file names (no "/") or paths (relative to
  the map's directory) to passwords, e.g. {"a.sdf": "pw1", "site/b.sdf": "pw2"};
  files not in it use the one password (--password-file, TAMARACK_PASSWORD, prompt).
  Exit status: 0 when every file was exported (or skipped), 1 when any failed; the
  failed files are listed on stderr and in the --summary JSON.
  --salvage: read what each damaged file still holds; each output carries its loss
  report (the table _tamarack_salvage_report in NAME.sqlite, the file
  _tamarack_salvage_report.csv/.jsonl/.parquet in NAME/), each file with losses gets
  one line on stderr, and the --summary JSON has its count and one line per table and
  kind. Exit status 7 when files lost something and none failed.
"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of the many-files form (the two-argument form has only --force)."""
    group = parser.add_argument_group("many files (with --to)")
    group.add_argument("--to", metavar="OUT_DIR", help="export every PATH into OUT_DIR")
    group.add_argument(
        "--format",
        choices=batch.FORMATS,
        default=None,
        help="output format (default: sqlite)",
    )
    group.add_argument(
        "--jobs", type=positive_int, metavar="N", help="worker processes (default: one per core)"
    )
    group.add_argument(
        "--timeout", type=_positive_float, metavar="S", help="give up on a file after S seconds"
    )
    group.add_argument("--summary", metavar="FILE", help="write the per-file summary as JSON to FILE")
    group.add_argument(
        "--skip-existing", action="store_true", help="skip inputs whose output exists (resume a run)"
    )
    group.add_argument(
        "--password-map", metavar="FILE", help="JSON object: file name or path -> password"
    )


BATCH_OPTIONS = ("format", "jobs", "timeout", "summary", "skip_existing", "password_map")


def _positive_float(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be more than 0")
    return value


def batch_options_given(args: argparse.Namespace, *, allowed: tuple[str, ...] = ()) -> list[str]:
    """The many-files options given on a command line without --to, but those ``allowed``
    (options of the one-file form that share the dest, such as ``format``)."""
    return [
        "--" + name.replace("_", "-")
        for name in BATCH_OPTIONS
        if name not in allowed and getattr(args, name) not in (None, False)
    ]


def _passwords(session: Session, args: argparse.Namespace, inputs: list[batch.BatchInput]) -> batch.Passwords:
    """The password map, and the one password when some encrypted input is not in the map
    (found the usual way, so asked for at most once)."""
    mapping = None
    if args.password_map is not None:
        try:
            mapping, warnings = batch.PasswordMap.load(args.password_map)
        except batch.BatchError as error:
            raise CliError(show(str(error)), EXIT_USAGE) from None
        for warning in warnings:
            warn(show(warning))
    default = None
    for item in inputs:
        if mapping is not None and mapping.get(item.path) is not None:
            continue
        if _asks_for_password(item.path):
            default = session.password(item.path)
            break
    return batch.Passwords(default, mapping)


def _asks_for_password(path: str) -> bool:
    """Whether the header says the file is an encrypted .sdf database; a file that is no
    database, or cannot be read, fails later in its worker without a password being asked for."""
    try:
        version = SqlceDatabase.get_format_version_from_file(native_path(path))
        return version != FormatVersion.UNKNOWN and is_encrypted(path)
    except Exception:
        return False


def run(session: Session, args: argparse.Namespace) -> int:
    """Export every PATH into ``args.to``."""
    started = time.monotonic()
    out_dir = args.to
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise CliError(f"{show(out_dir)} exists and is not a directory", EXIT_ERROR)
    fmt: batch.BatchFormat = args.format or "sqlite"
    if fmt == "parquet":
        require_parquet()
    if fmt == "xlsx":
        require_excel()
    plan = with_choice(batch.prepare(
        args.paths, out_dir, fmt, lambda inputs: _passwords(session, args, inputs),
        skip_existing=args.skip_existing, force=args.force, salvage=args.salvage,
        schema_from=None if args.schema_from is None else os.path.abspath(args.schema_from),
    ), table_choice(args), trim_nchar=args.trim_nchar)  # fmt: skip
    os.makedirs(out_dir, exist_ok=True)
    finished: list[batch.FileResult] = []
    interrupted = False
    try:
        with terminate_as_interrupt(), FilesBar(len(plan.tasks)) as bar:
            batch.run(
                plan.tasks, jobs=args.jobs, timeout=args.timeout, progress=bar, on_result=finished.append,
                before_file=session.batch_before_file,
            )  # fmt: skip
    except KeyboardInterrupt:
        interrupted = True
    summary = batch.finish(fmt, out_dir, plan, finished, started, interrupted=interrupted, salvage=args.salvage)
    _report(summary, len(plan.settled) + len(plan.tasks))
    if args.summary is not None:
        summary.write_json(args.summary)
    if interrupted:
        print("tamarack: interrupted; run again with --skip-existing to finish", file=sys.stderr)
        return EXIT_INTERRUPTED
    if summary.failed:
        return EXIT_ERROR
    return EXIT_LOSSES if any(f.losses for f in summary.files) else EXIT_OK


def require_parquet() -> None:
    if available("pyarrow") is None:
        raise CliError(install_hint("pyarrow", "--format parquet"), EXIT_USAGE)


def require_excel() -> None:
    if available("xlsxwriter") is None or available("pyarrow") is None:
        raise CliError(install_hint("xlsxwriter", "--format xlsx", "excel"), EXIT_USAGE)


def _report(summary: batch.Summary, inputs: int) -> None:
    """The failures, then one line of totals; `inputs` counts every input, also those an
    interruption left unexported."""
    for failure in summary.failed:
        print(f"tamarack: error: {show(failure.input)}: {failure.kind}: {show(failure.error or '')}", file=sys.stderr)
    for result in summary.files:
        if result.losses:
            noun = "loss" if result.losses == 1 else "losses"
            # a workbook has no place for the report: its losses are in the --summary JSON
            where = "the --summary JSON" if summary.format == "xlsx" else f"the report of {result.output}"
            warn(show(f"{result.input}: {result.losses} {noun}, listed in {where}"))
    totals = summary.as_dict()["totals"]
    line = (
        f"exported {totals['exported']} of {count(max(inputs, totals['files']), 'file')} "
        f"({count(totals['tables'], 'table')}, {count(totals['rows'], 'row')}, {_size(totals['bytes'])}) "
        f"to {show(summary.out_dir)} in {summary.seconds:.1f} s"
    )
    if totals["skipped"]:
        line += f"; {totals['skipped']} skipped (output exists)"
    if totals["failed"]:
        line += f"; {totals['failed']} failed"
    if totals.get("losses"):
        line += f"; {totals['files_with_losses']} with losses ({totals['losses']})"
    print(line)


def _size(number: int) -> str:
    if number < 1024:
        return f"{number} bytes"
    value = float(number)
    for unit in ("KB", "MB", "GB"):  # noqa: B007 (the unit the loop stops at is the one shown)
        value /= 1024
        if value < 1024:
            break
    return f"{value:.1f} {unit}"
