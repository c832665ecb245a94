"""A whole database as one Excel workbook (``.xlsx``): one sheet per table, through XlsxWriter
(``pip install 'tamarack[excel]'``).

XlsxWriter runs in its constant-memory mode: each row goes to the sheet's temporary file as it is
written and the rows come from the table's Arrow stream a batch at a time, so memory stays flat
whatever the table's size.

What a sheet holds:

- Its name: the table's, cut to Excel's 31 characters, with ``[ ] : * ? / \\`` (which Excel refuses)
  as ``_``, and made unique without regard to letter case (as Excel compares them) with `` (2)``.
- A bold header row of the column names, frozen so that it stays in view.
- Typed cells: integers and floats as numbers; money and numeric as numbers shown with their
  scale's decimals (``#,##0.0000`` for money, ``0.00`` for numeric(p,2)); datetimes as Excel dates
  (``yyyy-mm-dd hh:mm:ss.000``); bits as booleans; text as text; GUIDs as their canonical text;
  binary as base64 text. NULL is an empty cell. A number Excel cannot hold exactly (a 64-bit float:
  bigints past 2^53, numerics of more than 15 digits; NaN and infinities) and a datetime before 1900 (where
  Excel's dates begin) are written as text, with a warning.
- Excel's limits: text longer than 32,767 characters is cut to that length, with a warning; a
  table of more than 1,048,575 rows (a sheet holds 1,048,576 rows, the header included) goes on
  in a sheet named ``Orders (2)``, with the header repeated, and a warning.

Text is written as text, never read as a formula: a value starting with ``=`` stays that text.
"""

from __future__ import annotations

import base64
import datetime
import decimal
import math
import os
import uuid
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from _tamarack import EncryptionMode, SqlceDatabase

from ._optional import require
from .database import StrPath
from .database import open as open_database
from .files import atomic_output

MAX_SHEET_ROWS = 1_048_576
"""Rows of an Excel sheet, the header row included."""
MAX_DATA_ROWS = MAX_SHEET_ROWS - 1
MAX_CELL_TEXT = 32_767
"""Characters an Excel cell holds."""
MAX_SHEET_NAME = 31
"""Characters of an Excel sheet name."""
MAX_EXACT_INTEGER = 2**53

_SHEET_NAME_FORBIDDEN = set("[]:*?/\\")
_FIRST_EXCEL_DATE = datetime.datetime(1900, 1, 1)
_DATETIME_FORMAT = "yyyy-mm-dd hh:mm:ss.000"

DEFAULT_BATCH_ROWS = 16384
"""Rows of a batch: the Python values of one batch are held while its rows are written."""


@dataclass
class ExcelTable:
    """One table written by ``to_excel``: the sheet or sheets it fills, its rows, its warnings."""

    name: str
    sheets: list[str]
    rows: int = 0
    warnings: list[str] = field(default_factory=list)


def sheet_name(name: str, taken: set[str], suffix: str = "") -> str:
    """A sheet name for ``name`` (+ ``suffix``) that Excel takes and no sheet in ``taken`` (case
    folded) has; added to ``taken``."""
    cleaned = "".join(
        "_" if ch in _SHEET_NAME_FORBIDDEN or not ch.isprintable() or "\ud800" <= ch <= "\udfff" else ch
        for ch in name
    )
    cleaned = cleaned.strip("'") or "Sheet"  # Excel refuses a name that starts or ends with '
    number = 1
    while True:
        tail = suffix if number == 1 else f"{suffix} ({number})"
        candidate = cleaned[: MAX_SHEET_NAME - len(tail)].rstrip("'") + tail
        if candidate.casefold() not in taken and candidate.casefold() != "history":
            taken.add(candidate.casefold())
            return candidate
        number += 1


class _Counts:
    """How often each column met a limit, for one warning per column and kind."""

    def __init__(self) -> None:
        self.cut: dict[str, int] = {}
        self.as_text: dict[str, int] = {}

    def warnings(self, table: str) -> list[str]:
        lines = [
            f"table {table}, column {column}: {n} value{'s' if n != 1 else ''} longer than Excel's "
            f"{MAX_CELL_TEXT:,} characters cut to that length"
            for column, n in self.cut.items()
        ]
        lines += [
            f"table {table}, column {column}: {n} value{'s' if n != 1 else ''} that Excel cannot hold "
            "exactly as a number or date written as text"
            for column, n in self.as_text.items()
        ]
        return lines


Writer = Callable[[Any, int, int, Any], None]
"""Writes one non-NULL value: (worksheet, row, column, value)."""


def _text(worksheet: Any, row: int, col: int, text: str, counts: _Counts, column: str) -> None:
    if len(text) > MAX_CELL_TEXT:
        counts.cut[column] = counts.cut.get(column, 0) + 1
        text = text[:MAX_CELL_TEXT]
    worksheet.write_string(row, col, text)


def _column_writer(pyarrow: Any, arrow_field: Any, workbook: Any, counts: _Counts) -> Writer:
    """How the values of one column are written, from its Arrow type (the declared type)."""
    types = pyarrow.types
    kind = arrow_field.type
    name = arrow_field.name
    metadata = arrow_field.metadata or {}

    def as_text(worksheet: Any, row: int, col: int, text: str) -> None:
        counts.as_text[name] = counts.as_text.get(name, 0) + 1
        _text(worksheet, row, col, text, counts, name)

    if types.is_boolean(kind):
        return lambda ws, r, c, v: ws.write_boolean(r, c, v)
    if types.is_integer(kind):
        if kind.bit_width < 64:
            return lambda ws, r, c, v: ws.write_number(r, c, v)

        def big_integer(ws: Any, r: int, c: int, v: int) -> None:
            if -MAX_EXACT_INTEGER <= v <= MAX_EXACT_INTEGER:
                ws.write_number(r, c, v)
            else:
                as_text(ws, r, c, str(v))

        return big_integer
    if types.is_floating(kind):

        def floating(ws: Any, r: int, c: int, v: float) -> None:
            if math.isfinite(v):
                ws.write_number(r, c, v)
            else:
                as_text(ws, r, c, repr(v))  # Excel has no NaN or infinity: "nan", "inf", "-inf"

        return floating
    if types.is_decimal(kind):
        zeros = "." + "0" * kind.scale if kind.scale > 0 else ""
        money = metadata.get(b"tamarack.sql_type") == b"money"
        number_format = workbook.add_format({"num_format": ("#,##0" if money else "0") + zeros})

        def exact_number(ws: Any, r: int, c: int, v: decimal.Decimal) -> None:
            number = float(v)
            if decimal.Decimal(repr(number)) == v:  # the float shows the value's digits exactly
                ws.write_number(r, c, number, number_format)
            else:
                as_text(ws, r, c, format(v, "f"))

        return exact_number
    if types.is_timestamp(kind) or types.is_date(kind):
        date_format = workbook.add_format({"num_format": _DATETIME_FORMAT})

        def date(ws: Any, r: int, c: int, v: datetime.datetime) -> None:
            if v >= _FIRST_EXCEL_DATE:
                ws.write_datetime(r, c, v, date_format)
            else:
                as_text(ws, r, c, v.isoformat(timespec="milliseconds"))

        return date
    if types.is_string(kind) or types.is_large_string(kind):
        return lambda ws, r, c, v: _text(ws, r, c, v, counts, name)

    def other(ws: Any, r: int, c: int, v: Any) -> None:
        if isinstance(v, uuid.UUID):
            ws.write_string(r, c, str(v))
        elif isinstance(v, (bytes, bytearray)):
            _text(ws, r, c, base64.b64encode(v).decode("ascii"), counts, name)
        else:
            _text(ws, r, c, str(v), counts, name)

    return other


def write_workbook(
    db: SqlceDatabase,
    path: StrPath,
    *,
    on_rows: Callable[[str, int], None] | None = None,
    threads: int | None = 1,
    batch_rows: int = DEFAULT_BATCH_ROWS,
    max_rows: int = MAX_DATA_ROWS,
) -> list[ExcelTable]:
    """Write every table of ``db`` into a new workbook at ``path`` (replaced if it exists; see
    ``to_excel`` for the safe way to make a file). ``on_rows(table, rows_written)`` after each
    batch. ``max_rows`` is the data rows a sheet takes (Excel's limit; smaller only in tests).
    ``threads`` decode the rows (as for ``read_arrow``); by default one, on the calling thread:
    writing the cells takes far longer than decoding them, so batches decoded ahead would only
    wait in memory."""
    pyarrow = require("pyarrow", "the Excel export", extra="excel")
    xlsxwriter = require("xlsxwriter", "the Excel export", extra="excel")
    options = {
        "constant_memory": True,
        "strings_to_numbers": False,
        "strings_to_formulas": False,
        "strings_to_urls": False,
        "use_zip64": True,  # only used where the file needs it (past 4 GB)
    }
    workbook = xlsxwriter.Workbook(os.fsdecode(path), options)
    taken: set[str] = set()
    written: list[ExcelTable] = []
    try:
        header_format = workbook.add_format({"bold": True})
        for table in db.list_tables():
            written.append(
                _write_table(pyarrow, workbook, db, table, taken, header_format, on_rows, threads, batch_rows, max_rows)
            )
        if not written:
            workbook.add_worksheet("Sheet1")  # a workbook has at least one sheet
    finally:
        workbook.close()
    return written


def _write_table(
    pyarrow: Any,
    workbook: Any,
    db: SqlceDatabase,
    table: str,
    taken: set[str],
    header_format: Any,
    on_rows: Callable[[str, int], None] | None,
    threads: int | None,
    batch_rows: int,
    max_rows: int,
) -> ExcelTable:
    stream = db.read_arrow(table, None, batch_rows, threads=threads)
    schema = pyarrow.schema(stream)
    counts = _Counts()
    writers = [_column_writer(pyarrow, schema.field(i), workbook, counts) for i in range(len(schema))]
    names = [sheet_name(table, taken)]
    result = ExcelTable(table, names)

    def new_sheet(sheet: str) -> Any:
        worksheet = workbook.add_worksheet(sheet)
        for col, column_name in enumerate(schema.names):
            worksheet.set_column(col, col, min(max(len(column_name) + 2, 10), 50))
            worksheet.write_string(0, col, column_name, header_format)
        worksheet.freeze_panes(1, 0)
        return worksheet

    worksheet = new_sheet(names[0])
    row = 0  # data rows on the current sheet
    for batch in stream:
        record_batch = pyarrow.record_batch(batch)
        columns = [column.to_pylist() for column in record_batch.columns]
        for index in range(record_batch.num_rows):
            if row == max_rows:
                names.append(sheet_name(table, taken, f" ({len(names) + 1})"))
                worksheet, row = new_sheet(names[-1]), 0
            row += 1
            for col, values in enumerate(columns):
                value = values[index]
                if value is not None:
                    writers[col](worksheet, row, col, value)
        result.rows += record_batch.num_rows
        if on_rows is not None:
            on_rows(table, result.rows)
    shown = table if table.isprintable() else repr(table)
    if names[0] != table:
        result.warnings.append(f"table {shown} is on the sheet {names[0]!r} (Excel's rules for sheet names)")
    if len(names) > 1:
        result.warnings.append(
            f"table {shown} has {result.rows:,} rows, more than a sheet holds ({max_rows:,}): "
            f"continued on {', '.join(repr(n) for n in names[1:])}"
        )
    result.warnings += counts.warnings(shown)
    return result


def to_excel(
    path_or_db: StrPath | SqlceDatabase,
    out_path: StrPath,
    *,
    password: str | None = None,
    overwrite: bool = False,
    progress: Callable[[str, int], None] | None = None,
    threads: int | None = 1,
) -> list[ExcelTable]:
    """Write every table of a database into a new Excel workbook ``out_path``, one sheet per
    table (see the module's text for the sheets, cells and limits). The workbook is written
    under a temporary name and renamed when whole; an existing file is replaced only with
    ``overwrite``; from an encrypted file it is readable by its owner only. ``progress(table,
    rows)`` after each batch; ``threads`` as for ``write_workbook``.

    Returns an ``ExcelTable`` per table (its sheets, rows and warnings). Raises ``ImportError``
    when XlsxWriter or pyarrow is missing (``pip install 'tamarack[excel]'``),
    ``OutputExistsError`` (a ``FileExistsError``) for an existing output without
    ``overwrite``, and what reading the database raises.
    """
    db = path_or_db if isinstance(path_or_db, SqlceDatabase) else open_database(path_or_db, password)
    require("xlsxwriter", "the Excel export", extra="excel")
    private = db.get_encryption_mode() != EncryptionMode.NONE
    with atomic_output(out_path, overwrite=overwrite, private=private) as temporary:
        return write_workbook(db, temporary, on_rows=progress, threads=threads)


__all__: Sequence[str] = ("ExcelTable", "to_excel", "write_workbook", "sheet_name")
