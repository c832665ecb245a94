"""Exact text forms of row values: the one definition of the CSV, JSON Lines and SQLite outputs.

The dumps are formatted in C++ (``SqlceDatabase.text_row_chunks``), which writes exactly these
forms; the tests hold the two equal value for value.

``value_text`` gives the text of any value a row holds (other than NULL and a long value):

- ``bool`` → ``true`` or ``false``; ``int`` → decimal; ``float`` → ``repr()`` (the shortest text
  that reads back to the same float); ``str`` → itself.
- ``datetime.datetime`` → ISO 8601 in one fixed form with milliseconds, naive:
  ``1996-07-04T00:00:00.000``, ``2001-02-03T04:05:06.007``; ``datetime.fromisoformat`` reads
  it back. Stored datetimes are whole milliseconds, so nothing is lost.
- ``decimal.Decimal`` → plain decimal notation keeping the stored scale (``12.50``, ``0.000``,
  never an exponent); ``decimal.Decimal(text)`` reads it back with the same digits and exponent.
- ``uuid.UUID`` → the canonical lower-case form (``str(uuid)``).
- ``bytes`` → base64 (standard alphabet, with padding) or lower-case hex.
"""

from __future__ import annotations

import array
import base64
import datetime
import decimal
import math
import re
import uuid
from collections.abc import Iterable, Iterator
from typing import Literal

BytesFormat = Literal["base64", "hex"]

_SURROGATE = re.compile("[\ud800-\udfff]")


def datetime_text(value: datetime.datetime) -> str:
    """ISO 8601 text of a stored datetime, always with milliseconds."""
    return value.isoformat(timespec="milliseconds")


def float32_text(value: float) -> str:
    """The shortest text that reads back to the same 32-bit float (a ``real`` column's value).

    A stored ``real`` arrives as the float64 that holds it exactly; ``repr()`` of that prints
    digits the column never had (``0.15000000596046448`` for a stored 0.15). This is the text of
    the shortest decimal that rounds to the same float32, spelled as ``repr()`` spells floats
    (``0.15``, ``1e+20``, ``nan``, ``-inf``).
    """
    if not math.isfinite(value):
        return repr(value)
    single = _to_float32(value)
    for digits in range(1, 10):
        text = f"{single:.{digits}g}"
        if _to_float32(float(text)) == single:
            return repr(float(text))
    return repr(single)


def _to_float32(value: float) -> float:
    # array rounds to the nearest float32 as a C cast does; struct.pack refuses values that round
    # to FLT_MAX from above it, which the shortest text of FLT_MAX is.
    return array.array("f", (value,))[0]


def decimal_text(value: decimal.Decimal) -> str:
    """Plain decimal notation of a numeric value, with its stored scale."""
    return format(value, "f")


def has_lone_surrogate(text: str) -> bool:
    """Whether text holds a lone UTF-16 surrogate (stored text that is not valid UTF-16).

    Such text cannot be encoded as UTF-8; the outputs keep it exactly in the escape or byte form
    that each of them documents.
    """
    return _SURROGATE.search(text) is not None


FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
"""First characters that make a spreadsheet read a cell as a formula (the CSV's
``escape_formulas`` puts a ``'`` before a text or binary field that starts with one)."""


def replace_lone_surrogates(text: str) -> str:
    """Text with each lone surrogate replaced by U+FFFD, as Arrow strings (UTF-8) hold it."""
    return _SURROGATE.sub("\ufffd", text)


def encode_bytes(data: bytes, form: BytesFormat) -> str:
    """Bytes as base64 or hex text."""
    if form == "hex":
        return data.hex()
    return base64.b64encode(data).decode("ascii")


def encode_chunks(chunks: Iterable[bytes], form: BytesFormat) -> Iterator[str]:
    """The text of ``encode_bytes(b"".join(chunks), form)``, produced piece by piece.

    Holds at most one chunk (plus two bytes carried over between base64 groups) at a time.
    """
    if form == "hex":
        for chunk in chunks:
            yield chunk.hex()
        return
    carry = b""
    for chunk in chunks:
        data = carry + chunk
        cut = len(data) - len(data) % 3
        carry = data[cut:]
        if cut:
            yield base64.b64encode(data[:cut]).decode("ascii")
    if carry:
        yield base64.b64encode(carry).decode("ascii")


def value_text(value: object, bytes_format: BytesFormat) -> str:
    """The text form of a row value other than None and a long value (see the module's list)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, str):
        return value
    if isinstance(value, bytes):
        return encode_bytes(value, bytes_format)
    if isinstance(value, datetime.datetime):
        return datetime_text(value)
    if isinstance(value, decimal.Decimal):
        return decimal_text(value)
    if isinstance(value, uuid.UUID):
        return str(value)
    raise TypeError(f"cannot write a value of type {type(value).__name__}")
