"""Writing one table as CSV or JSON Lines, one row at a time.

Rows come from ``iterate_table``, so a table is never held in memory as a whole; image values are
written chunk by chunk, ntext values one value at a time.

CSV (RFC 4180 style, UTF-8, ``\\r\\n`` line ends): a header row of column names, then one line
per row. Every field that has a value is quoted; a NULL is an empty unquoted field, so it stays
distinct from an empty string. Python reads it back exactly with
``csv.reader(f, quoting=csv.QUOTE_NOTNULL)`` on a file opened with ``newline=""``, which gives
``None`` for NULL and ``str`` for every other field. Field text: the forms of ``tamarack.formats``.

JSON Lines (UTF-8, ``\\n`` line ends): one JSON object per row, keys in column order. NULL is
``null``, bits are ``true``/``false``, integers and floats are JSON numbers (a NaN or infinite
float is written as ``NaN``/``Infinity``, which Python's ``json`` module reads), everything else
is a JSON string in the forms of ``tamarack.formats``; decimals are strings so that no digit is
lost.

Text holding a lone UTF-16 surrogate is kept exactly: as a ``\\udXXX`` escape in JSON, and in its
WTF-8 byte form in CSV (read such a file with ``errors="surrogatepass"``).
"""

from __future__ import annotations

import json
from typing import Any, Literal, TextIO

from _tamarack import LazyLob, SqlceDatabase

from .formats import BytesFormat, encode_chunks, has_lone_surrogate, value_text

DumpFormat = Literal["csv", "jsonl"]


def dump_table(
    db: SqlceDatabase,
    table: str,
    out: TextIO,
    fmt: DumpFormat = "csv",
    bytes_format: BytesFormat = "base64",
) -> int:
    """Write every row of ``table`` to ``out`` as CSV or JSON Lines; return the number of rows.

    ``out`` should be a text stream opened with ``newline=""`` (and, for CSV text that may hold
    lone surrogates, ``errors="surrogatepass"``). An unknown table raises ``IndexError`` before
    anything is written.
    """
    columns = [column.name for column in db.table_schema(table)]
    rows = db.iterate_table(table)
    if fmt == "csv":
        out.write(",".join(_csv_quote(name) for name in columns) + "\r\n")
    count = 0
    for row in rows:
        if fmt == "csv":
            _write_csv_row(out, columns, row, bytes_format)
        else:
            _write_json_row(out, columns, row, bytes_format)
        count += 1
    return count


def _csv_quote(text: str) -> str:
    return '"' + text.replace('"', '""') + '"'


def _write_csv_row(out: TextIO, columns: list[str], row: dict[str, Any], bytes_format: BytesFormat) -> None:
    for index, name in enumerate(columns):
        if index:
            out.write(",")
        value = row[name]
        if value is None:
            continue
        if isinstance(value, LazyLob):
            if value.is_text:
                out.write(_csv_quote(_lob_text(value)))
            else:
                # base64 and hex hold no quote, comma or line end: the pieces need no escaping.
                out.write('"')
                for piece in encode_chunks(value.read_chunks(), bytes_format):
                    out.write(piece)
                out.write('"')
            continue
        out.write(_csv_quote(value_text(value, bytes_format)))
    out.write("\r\n")


def _json_string(text: str) -> str:
    # Without lone surrogates the text is written as it is (valid UTF-8); with them, escaped.
    return json.dumps(text, ensure_ascii=has_lone_surrogate(text))


def _json_text(value: Any, bytes_format: BytesFormat) -> str:
    """The JSON text of a value other than LazyLob."""
    if value is None:
        return "null"
    if isinstance(value, (bool, int)):
        return value_text(value, bytes_format)
    if isinstance(value, float):
        return json.dumps(value)
    return _json_string(value_text(value, bytes_format))


def _write_json_row(out: TextIO, columns: list[str], row: dict[str, Any], bytes_format: BytesFormat) -> None:
    out.write("{")
    for index, name in enumerate(columns):
        out.write((", " if index else "") + _json_string(name) + ": ")
        value = row[name]
        if isinstance(value, LazyLob):
            if value.is_text:
                out.write(_json_string(_lob_text(value)))
            else:
                out.write('"')
                for piece in encode_chunks(value.read_chunks(), bytes_format):
                    out.write(piece)
                out.write('"')
        else:
            out.write(_json_text(value, bytes_format))
    out.write("}\n")


def _lob_text(lob: LazyLob) -> str:
    """The whole text of an ntext value.

    Stored text is UTF-16LE or one byte per character, which only ``read()`` knows, so text is
    read whole, one value at a time; image values are the ones streamed in chunks.
    """
    text = lob.read()
    if not isinstance(text, str):
        raise TypeError("expected an ntext value")
    return text
