"""Writing one table as CSV or JSON Lines, one row at a time.

Rows come from ``iterate_table``, so a table is never held in memory as a whole; image values are
written chunk by chunk, ntext values one value at a time. Values are written in the text forms
of ``tamarack.formats``.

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

Text holding a lone UTF-16 surrogate is kept exactly: as a ``\\udXXX`` escape in JSON, and in its
WTF-8 byte form in CSV (read such a file with ``errors="surrogatepass"``).
"""

from __future__ import annotations

import json
import math
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any, Literal, TextIO

from _tamarack import LazyLob, SqlceDatabase

from .formats import BytesFormat, encode_chunks, has_lone_surrogate, value_text

DumpFormat = Literal["csv", "jsonl"]

PROGRESS_EVERY = 1000
"""Rows between two calls of the ``progress`` callback of ``dump_table``."""

FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
"""First characters that make a spreadsheet read a cell as a formula."""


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
) -> int:
    """Write every row of ``table`` to ``out`` as CSV or JSON Lines; return the number of rows.

    ``out`` should be a text stream opened with ``newline=""`` (and, for CSV text that may hold
    lone surrogates, ``errors="surrogatepass"``). ``csv_options`` change the CSV form (see
    ``CsvOptions``). ``progress``, when given, is called with the number of rows written every
    ``PROGRESS_EVERY`` rows and at the end.

    Raises ``IndexError`` for an unknown table (before anything is written), ``InvalidSdfError``
    for a damaged row (the rows before it are written), and what ``out.write`` raises.
    """
    columns = [column.name for column in db.table_schema(table)]
    rows = db.iterate_table(table, money_as_decimal=True)
    if fmt == "csv":
        writer: _RowWriter = _CsvWriter(out, columns, bytes_format, csv_options or CsvOptions())
    else:
        writer = _JsonWriter(out, columns, bytes_format)
    count = 0
    for row in rows:
        writer.write(row)
        count += 1
        if progress is not None and count % PROGRESS_EVERY == 0:
            progress(count)
    if progress is not None:
        progress(count)
    return count


class _RowWriter:
    def write(self, row: dict[str, Any]) -> None:
        raise NotImplementedError


class _CsvWriter(_RowWriter):
    def __init__(self, out: TextIO, columns: list[str], bytes_format: BytesFormat, options: CsvOptions) -> None:
        self._out = out
        self._columns = columns
        self._bytes_format = bytes_format
        self._options = options
        if options.header:
            out.write(options.delimiter.join(_csv_quote(name) for name in columns) + "\r\n")

    def write(self, row: dict[str, Any]) -> None:
        out, options = self._out, self._options
        for index, name in enumerate(self._columns):
            if index:
                out.write(options.delimiter)
            value = row[name]
            if value is None:
                out.write(options.null)
            elif isinstance(value, LazyLob):
                if value.is_text:
                    out.write(_csv_quote(self._guard(_lob_text(value))))
                else:
                    # base64 and hex hold no quote, delimiter or line end: the pieces need no
                    # escaping.
                    out.write('"')
                    pieces = encode_chunks(value.read_chunks(), self._bytes_format)
                    for piece in self._guard_pieces(pieces):
                        out.write(piece)
                    out.write('"')
            else:
                text = value_text(value, self._bytes_format)
                if isinstance(value, (str, bytes)):
                    text = self._guard(text)
                out.write(_csv_quote(text))
        out.write("\r\n")

    def _guard(self, text: str) -> str:
        if self._options.escape_formulas and text.startswith(FORMULA_STARTS):
            return "'" + text
        return text

    def _guard_pieces(self, pieces: Iterable[str]) -> Iterator[str]:
        first = True
        for piece in pieces:
            if first and piece:
                piece = self._guard(piece)
                first = False
            yield piece


def _csv_quote(text: str) -> str:
    return '"' + text.replace('"', '""') + '"'


def _json_string(text: str) -> str:
    # Without lone surrogates the text is written as it is (valid UTF-8); with them, escaped.
    return json.dumps(text, ensure_ascii=has_lone_surrogate(text))


class _JsonWriter(_RowWriter):
    def __init__(self, out: TextIO, columns: list[str], bytes_format: BytesFormat) -> None:
        self._out = out
        self._keys = [_json_string(name) + ": " for name in columns]
        self._columns = columns
        self._bytes_format = bytes_format

    def write(self, row: dict[str, Any]) -> None:
        out = self._out
        out.write("{")
        for index, (name, key) in enumerate(zip(self._columns, self._keys, strict=True)):
            out.write((", " if index else "") + key)
            value = row[name]
            if isinstance(value, LazyLob):
                if value.is_text:
                    out.write(_json_string(_lob_text(value)))
                else:
                    out.write('"')
                    for piece in encode_chunks(value.read_chunks(), self._bytes_format):
                        out.write(piece)
                    out.write('"')
            else:
                out.write(self._json_text(value))
        out.write("}\n")

    def _json_text(self, value: Any) -> str:
        """The JSON text of a value other than LazyLob."""
        if value is None:
            return "null"
        if isinstance(value, (bool, int)):
            return value_text(value, self._bytes_format)
        if isinstance(value, float):
            return repr(value) if math.isfinite(value) else "null"
        return _json_string(value_text(value, self._bytes_format))


def _lob_text(lob: LazyLob) -> str:
    """The whole text of an ntext value.

    Stored text is UTF-16LE or one byte per character, which only ``read()`` knows, so text is
    read whole, one value at a time; image values are the ones streamed in chunks.
    """
    text = lob.read()
    if not isinstance(text, str):
        raise TypeError("expected an ntext value")
    return text
