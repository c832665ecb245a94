"""The loss report of a salvaged database: a few lines for people, one record per loss for tools.

``summarise_losses`` gives one line per table and kind of loss, with a count and the first
reason, so that thousands of lost rows make a few lines. ``report_rows`` gives the records of the
report that goes beside the data: the table ``_tamarack_salvage_report`` in SQLite and
PostgreSQL, the file ``_tamarack_salvage_report.csv`` (``.jsonl``, ``.parquet``) beside the
tables of a directory output, ``OUT.sql.salvage_report.csv`` beside a SQL script. Its columns are
``REPORT_COLUMNS``: the table (empty for the catalog, which is no table's), the physical page and
slot (``None`` where the loss is not one row: a slot of ``None`` with a page is the whole page),
the reason, the column of a long value given as None, and the kind (``tamarack.salvage.LOSS_KINDS``).

The rows no table could take (``SalvagedDatabase.lost_and_found()``) go beside the data too:
the table ``lost_and_found`` in SQLite and PostgreSQL, the file ``lost_and_found.csv``
(``.jsonl``, ``.parquet``) among a directory's files (``LOST_AND_FOUND_COLUMNS``; the record's
bytes as base64 in the text forms), each made only when there are such rows.

A loss met again (a table read twice, as an export does that writes a table anew without the
keys its rows break; a page lost on the way to a table, met again by its walk) is reported once.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Sequence
from dataclasses import replace
from typing import Any, Literal

from ._optional import require
from .files import open_new_file
from .names import table_file_names
from .salvage import LOST_AND_FOUND_TABLE, SALVAGE_REPORT_TABLE, LostRow, SalvagedDatabase, SalvageLoss
from .salvage_streams import csv_line, jsonl_line

REPORT_COLUMNS = ("table_name", "page", "slot", "reason", "column_name", "kind")
"""The columns of the report, in order (integers: page and slot; text: the others)."""

LOST_AND_FOUND_COLUMNS = ("table_name", "owner_page_id", "page", "slot", "record")
"""The columns of ``lost_and_found`` (``tamarack.salvage.LostRow``): the table's name where a
record still names it, the owner's root page id, the physical page and slot, the record's bytes."""

_INTEGERS = frozenset({"page", "slot", "owner_page_id"})

ReportFormat = Literal["csv", "jsonl", "parquet"]

_NOUNS = {"row": "row", "page": "page", "long value": "long value"}


def distinct(losses: Iterable[SalvageLoss]) -> list[SalvageLoss]:
    """The losses in the order they were met, each once. A page lost before any table was read
    (noted as no table's) and met again by a table's walk is that table's."""
    kept: dict[tuple[object, ...], SalvageLoss] = {}
    for loss in losses:
        key = (loss.page, loss.slot, loss.reason, loss.column, loss.kind)
        if key not in kept or not kept[key].table:
            kept[key] = loss if key not in kept else replace(kept[key], table=loss.table)
    return list(kept.values())


def report_rows(losses: Iterable[SalvageLoss]) -> list[tuple[str, int | None, int | None, str, str | None, str]]:
    """One record per loss, in the order of ``REPORT_COLUMNS``."""
    return [(loss.table, loss.page, loss.slot, loss.reason, loss.column, loss.kind) for loss in distinct(losses)]


def summarise_losses(losses: Iterable[SalvageLoss]) -> list[str]:
    """One line per table and kind of loss, with a count and the first reason; the details are
    in the report. The rows a table's root page counts and no readable page held are the rows
    of the pages it lost, and a page list rebuilt is what was made of the loss of its root: both
    are told on the line of the table's lost pages, not counted as more pages."""
    groups: dict[tuple[str, str], list[SalvageLoss]] = {}
    for loss in distinct(losses):
        groups.setdefault((loss.table, loss.kind), []).append(loss)
    lines = []
    for (table, kind), members in groups.items():
        whose = f"table {table}" if table else "the catalog"
        first = members[0]
        if kind in ("missing rows", "rebuilt"):
            if (table, "page") not in groups:
                told = "rows that no readable page holds" if kind == "missing rows" else "its structure"
                lines.append(f"lost from {whose}: {told}: {first.reason}")
            continue
        if kind in ("keys", "table"):
            more = f" ({len(members)} losses of this kind)" if len(members) > 1 else ""
            lines.append(f"lost from {whose}: {first.reason}{more}")
            continue
        where = ""
        if first.page is not None:
            where = f" (page {first.page}" + ("" if first.slot is None else f", slot {first.slot}") + ")"
        line = f"lost from {whose}: {_count(len(members), _NOUNS.get(kind, kind))}; first{where}: {first.reason}"
        for beside in ("rebuilt", "missing rows"):
            if kind == "page" and (table, beside) in groups:
                line += f"; {groups[(table, beside)][0].reason}"
        lines.append(line)
    return lines


def _count(number: int, noun: str) -> str:
    return f"{number} {noun}" + ("" if number == 1 else "s")


def report_file_name(tables: Sequence[str], fmt: ReportFormat, base: str = SALVAGE_REPORT_TABLE) -> str:
    """The file name of the report (or of ``base``) beside the files of ``tables``
    (``_tamarack_salvage_report.csv``; ``_2``, ``_3`` ... added while a table's file has that name)."""
    taken = {name.casefold() for name in table_file_names(tables, f".{fmt}").values()}
    name, number = base, 2
    while f"{name}.{fmt}".casefold() in taken:
        name, number = f"{base}_{number}", number + 1
    return f"{name}.{fmt}"


def lost_and_found_rows(rows: Iterable[LostRow]) -> list[tuple[str | None, int, int, int, bytes]]:
    """One record per row no table could take, in the order of ``LOST_AND_FOUND_COLUMNS``."""
    return [(row.table, row.owner_page_id, row.page, row.slot, row.record) for row in rows]


def write_beside_tables(db: SalvagedDatabase, directory: str | os.PathLike[str], fmt: ReportFormat, *,
                        private: bool = False, overwrite: bool = False) -> list[str]:
    """Into a directory that holds one file per table: ``lost_and_found.FMT`` (when there are
    rows no table could take) and the report (always; empty when nothing was lost). Returns the
    paths written, the report last."""
    tables = db.list_tables()
    written = []
    lost = lost_and_found_rows(db.lost_and_found())
    if lost:
        path = os.path.join(directory, report_file_name(tables, fmt, LOST_AND_FOUND_TABLE))
        _write_records(path, LOST_AND_FOUND_COLUMNS, lost, fmt, private=private, overwrite=overwrite)
        written.append(path)
    path = os.path.join(directory, report_file_name(tables, fmt))
    write_report(path, db.losses, fmt, private=private, overwrite=overwrite)
    return [*written, path]


def write_report(path: str | os.PathLike[str], losses: Iterable[SalvageLoss], fmt: ReportFormat, *,
                 private: bool = False, overwrite: bool = False) -> int:
    """Write the report to a new file at ``path`` as CSV (with a header row), JSON Lines or
    Parquet, in the forms of the text dumps and of ``to_parquet``; returns the losses written."""
    rows = report_rows(losses)
    _write_records(path, REPORT_COLUMNS, rows, fmt, private=private, overwrite=overwrite)
    return len(rows)


def _write_records(path: str | os.PathLike[str], columns: Sequence[str], rows: Sequence[Sequence[Any]],
                   fmt: ReportFormat, *, private: bool, overwrite: bool) -> None:
    """Records of integers, text and bytes (``record``) as one file of the format."""
    if fmt == "parquet":
        pa = require("pyarrow", "the salvage report as Parquet")
        parquet = require("pyarrow.parquet", "the salvage report as Parquet")
        kinds = {name: pa.int64() if name in _INTEGERS else pa.binary() if name == "record" else pa.string()
                 for name in columns}  # fmt: skip
        schema = pa.schema([(name, kinds[name]) for name in columns])
        table = pa.Table.from_pylist([dict(zip(columns, row, strict=True)) for row in rows], schema=schema)
        with open_new_file(path, private=private, overwrite=overwrite) as out:
            parquet.write_table(table, out)
        return
    reals = [False] * len(columns)
    if fmt == "csv":
        text = ",".join(f'"{name}"' for name in columns) + "\r\n"
        text += "".join(csv_line(row, reals, "base64") for row in rows)
    else:
        keys = [f'"{name}": ' for name in columns]
        text = "".join(jsonl_line(row, reals, "base64", keys) for row in rows)
    with open_new_file(path, private=private, overwrite=overwrite) as out:
        out.write(text.encode("utf-8", "surrogatepass"))
