"""Writing one table as CSV or JSON Lines.

The rows are formatted by the native module (``SqlceDatabase.text_row_chunks``), at most a
thousand rows a chunk, without the interpreter's lock, so a table is never held in memory as a
whole; long values are read one value at a time. By default the chunks are written by as many
threads as there are usable cores, each formatting its own part of the table's pages, and still
come out in storage order (``threads=1`` formats each chunk on the calling thread as it is
needed). Values are written in the text forms of
``tamarack.formats``, the same byte for byte.

CSV (RFC 4180 style, UTF-8, ``\\r\\n`` line ends): a header row of column names (unless
``header=False``), then one line per row, fields separated by ``delimiter`` (default ``,``).
Every field that has a value is quoted; a NULL is an unquoted field holding the ``null`` text
(default: empty), so it stays distinct from an empty string. Python 3.13 reads the default form
back exactly with ``csv.reader(f, quoting=csv.QUOTE_NOTNULL)`` on a file opened with
``newline=""``, which gives ``None`` for NULL and ``str`` for every other field (the reader of
earlier versions gives ``""`` for both). With ``escape_formulas`` a text
or binary field that starts with ``=``, ``+``, ``-``, ``@``, a tab or a carriage return gets a
``'`` in front, so that a spreadsheet shows it instead of running it as a formula (numbers,
dates and the other typed values are left as they are).

JSON Lines (UTF-8, ``\\n`` line ends): one JSON object per row, keys in column order, strict
JSON: NULL is ``null``, bits are ``true``/``false``, integers and floats are JSON numbers (a NaN
or infinite float, which JSON cannot hold, is ``null``); numeric and money values are strings
of exact decimal text; datetimes, GUIDs and bytes (base64 by default, or hex) are strings.

In both, a ``float`` value is the shortest text that reads back to the same 64-bit float and a
``real`` value the shortest that reads back to the same 32-bit float (``0.15``, not the
``0.15000000596046448`` of the float64 that holds it).

Text holding a lone UTF-16 surrogate is kept exactly: as a ``\\udXXX`` escape in JSON, and in its
WTF-8 byte form in CSV (read such a file with ``errors="surrogatepass"``).
"""

from __future__ import annotations

import json
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Literal, TextIO

from _tamarack import SqlceDatabase

from .formats import BytesFormat, has_lone_surrogate

DumpFormat = Literal["csv", "jsonl"]

PROGRESS_EVERY = 1000
"""Rows between two calls of the ``progress`` callback of ``dump_table`` (about: a call comes with
the first chunk that passes each multiple)."""

@dataclass(frozen=True)
class CsvOptions:
    """How CSV is written; the defaults give the form described in this module."""

    delimiter: str = ","
    header: bool = True
    null: str = ""
    escape_formulas: bool = False

    def __post_init__(self) -> None:
        if len(self.delimiter) != 1 or self.delimiter in '"\r\n':
            raise ValueError(f"the CSV delimiter must be one character other than a quote or line end, not {self.delimiter!r}")
        if any(ch in self.null for ch in (self.delimiter, '"', "\r", "\n")):
            raise ValueError("the NULL text must not hold the delimiter, a quote or a line end")


def dump_table(
    db: SqlceDatabase,
    table: str,
    out: TextIO,
    fmt: DumpFormat = "csv",
    bytes_format: BytesFormat = "base64",
    *,
    csv_options: CsvOptions | None = None,
    progress: Callable[[int], None] | None = None,
    threads: int | None = None,
    columns: Sequence[str] | None = None,
) -> int:
    """Write every row of ``table`` to ``out`` as CSV or JSON Lines; return the number of rows.
    ``columns``, when given, are the columns written, in their order (each a column of the
    table, named once: ``KeyError`` and ``ValueError`` otherwise, before anything is written).

    ``out`` should be a text stream opened with ``newline=""`` (and, for CSV text that may hold
    lone surrogates, ``errors="surrogatepass"``). ``csv_options`` change the CSV form (see
    ``CsvOptions``). ``progress``, when given, is called with the number of rows written about
    every ``PROGRESS_EVERY`` rows and at the end. ``threads`` format the rows (default: the
    usable cores; 1 formats them on the calling thread); the text is the same whatever the
    number.

    Raises ``IndexError`` for an unknown table (before anything is written), ``InvalidSdfError``
    for a damaged row (the rows before it are written), and what ``out.write`` raises.
    """
    schema = db.table_schema(table)
    if columns is not None:
        by_name = {column.name: column for column in schema}
        schema = [by_name[name] for name in columns if name in by_name]  # the rest: text_row_chunks says
    reals = [column.type_name == "real" for column in schema]
    wanted = None if columns is None else list(columns)
    if fmt == "csv":
        options = csv_options or CsvOptions()
        chunks = db.text_row_chunks(
            table, "csv", bytes_format=bytes_format, delimiter=options.delimiter, null=options.null,
            escape_formulas=options.escape_formulas, real_columns=reals, columns=wanted,
            chunk_rows=PROGRESS_EVERY, threads=threads,
        )
        if options.header:
            out.write(options.delimiter.join(_csv_quote(column.name) for column in schema) + "\r\n")
    else:
        keys = [_json_string(column.name) + ": " for column in schema]
        chunks = db.text_row_chunks(
            table, "jsonl", bytes_format=bytes_format, keys=keys, real_columns=reals, columns=wanted,
            chunk_rows=PROGRESS_EVERY, threads=threads,
        )
    count = 0
    for text, rows in chunks:
        out.write(text)
        before = count
        count += rows
        # A chunk holds at most PROGRESS_EVERY rows, fewer where a thread's share of the pages
        # ends: a call comes with the chunk that passes each multiple.
        if progress is not None and count // PROGRESS_EVERY != before // PROGRESS_EVERY:
            progress(count)
    if progress is not None:
        progress(count)
    return count


def _csv_quote(text: str) -> str:
    return '"' + text.replace('"', '""') + '"'


def _json_string(text: str) -> str:
    # Without lone surrogates the text is written as it is (valid UTF-8); with them, escaped.
    return json.dumps(text, ensure_ascii=has_lone_surrogate(text))
