"""The rows of a query's result as text: ``table``, ``csv``, ``json``, ``jsonl`` or ``markdown``.

Values arrive as DuckDB gives them to Python. Their text forms:

- CSV, JSON, JSON Lines: numbers as numbers (a decimal with its exact digits: ``523.06``, never a
  float's approximation), booleans ``true``/``false``, datetimes ISO 8601
  (``2009-01-01T00:00:00``), UUIDs canonical, bytes base64, lists and structs as JSON arrays and
  objects. NULL is an empty field in CSV and ``null`` in JSON; NaN and infinities are ``null``
  in JSON (which has no such numbers) and ``nan``/``inf`` in CSV.
- ``table`` and ``markdown`` (for people): the same text, NULL shown as ``NULL``, columns aligned
  (numbers to the right), unprintable characters escaped.

CSV, JSON Lines and JSON are written as the rows come, so a large result takes no more memory than
a batch of it; ``table`` and ``markdown`` hold the result to align its columns.
"""

from __future__ import annotations

import base64
import csv
import datetime
import decimal
import json
import math
import uuid
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, TextIO

from .text import show

FORMATS = ("table", "csv", "json", "jsonl", "markdown")

FETCH_ROWS = 10_000


def rows_of(result: Any) -> Iterator[tuple[Any, ...]]:
    """The rows of a DuckDB result, a batch at a time."""
    while True:
        batch = result.fetchmany(FETCH_ROWS)
        if not batch:
            return
        yield from batch


def value_text(value: Any) -> str:
    """The text of a non-NULL value in CSV and in the people's formats."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, decimal.Decimal):
        return format(value, "f")
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, (bytes, bytearray, memoryview)):
        return base64.b64encode(bytes(value)).decode("ascii")
    if isinstance(value, (list, tuple, dict)):
        return json_text(value)
    return str(value)


def json_text(value: Any) -> str:
    """One value as JSON text (decimals as exact JSON numbers)."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value) if math.isfinite(value) else "null"
    if isinstance(value, decimal.Decimal):
        return format(value, "f") if value.is_finite() else "null"
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, dict):
        return "{" + ", ".join(f"{json.dumps(str(k), ensure_ascii=False)}: {json_text(v)}" for k, v in value.items()) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(json_text(item) for item in value) + "]"
    if isinstance(value, uuid.UUID):
        return json.dumps(str(value))
    return json.dumps(value_text(value), ensure_ascii=False)


def _json_object(names: Sequence[str], row: Sequence[Any]) -> str:
    return "{" + ", ".join(f"{json.dumps(name, ensure_ascii=False)}: {json_text(value)}" for name, value in zip(names, row, strict=True)) + "}"


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float, decimal.Decimal)) and not isinstance(value, bool)


def write_result(out: TextIO, names: Sequence[str], rows: Iterable[Sequence[Any]], fmt: str) -> int:
    """Write the rows in ``fmt`` to ``out``; returns how many there were."""
    if fmt == "csv":
        writer = csv.writer(out, lineterminator="\r\n")
        writer.writerow(names)
        written = 0
        for row in rows:
            writer.writerow(["" if value is None else value_text(value) for value in row])
            written += 1
        return written
    if fmt == "jsonl":
        written = 0
        for row in rows:
            out.write(_json_object(names, row) + "\n")
            written += 1
        return written
    if fmt == "json":
        written = 0
        out.write("[")
        for row in rows:
            out.write(("\n  " if written == 0 else ",\n  ") + _json_object(names, row))
            written += 1
        out.write("\n]\n" if written else "]\n")
        return written
    if fmt in ("table", "markdown"):
        return _write_aligned(out, names, rows, markdown=fmt == "markdown")
    raise ValueError(f"unknown result format: {fmt}")


def _write_aligned(out: TextIO, names: Sequence[str], rows: Iterable[Sequence[Any]], *, markdown: bool) -> int:
    def cell(value: Any) -> str:
        text = "NULL" if value is None else show(value_text(value))
        return text.replace("|", "\\|") if markdown else text

    header = [show(name).replace("|", "\\|") if markdown else show(name) for name in names]
    body: list[list[str]] = []
    numeric = [True] * len(names)
    for row in rows:
        body.append([cell(value) for value in row])
        for i, value in enumerate(row):
            if value is not None and not _is_number(value):
                numeric[i] = False
    widths = [max([len(header[i]), *(len(line[i]) for line in body)], default=0) for i in range(len(names))]
    if markdown:
        widths = [max(width, 3) for width in widths]

    def line(cells: Sequence[str]) -> str:
        padded = [c.rjust(widths[i]) if numeric[i] and body else c.ljust(widths[i]) for i, c in enumerate(cells)]
        return ("| " + " | ".join(padded) + " |") if markdown else "  ".join(padded).rstrip()

    out.write(line(header) + "\n")
    if markdown:
        rules = [("-" * (w - 1) + ":") if numeric[i] and body else "-" * w for i, w in enumerate(widths)]
        out.write("| " + " | ".join(rules) + " |\n")
    else:
        out.write("  ".join("-" * w for w in widths) + "\n")
    for cells in body:
        out.write(line(cells) + "\n")
    if not markdown:
        out.write(f"({len(body)} row{'' if len(body) == 1 else 's'})\n")
    return len(body)
