"""One value as a literal of a SQL script's dialect, in Python: what a script written from a
salvaged database's walk puts in its INSERT statements (the native module writes the same text
for every other table, in C++, and the tests hold the two equal).

The forms, by dialect, are those of ``tamarack.sql_script``.
"""

from __future__ import annotations

import datetime
import decimal
import math
import uuid
from typing import Any

from .formats import datetime_text, decimal_text, float32_text, has_lone_surrogate
from .postgresql_ddl import pg_text
from .sql_quoting import string_literal

_BINARY = {"tsql": ("0x", ""), "postgresql": ("'\\x", "'"), "sqlite": ("X'", "'")}


def sql_literal(value: Any, type_name: str, dialect: str) -> tuple[str, bool]:
    """``value`` (as the dict rows give it, a long value read whole) of a column of ``type_name``
    as a literal of ``dialect``, and whether it was changed to fit the target: a NaN or an
    infinity for SQL Server (written as NULL), U+0000 or a lone surrogate for PostgreSQL
    (written with U+FFFD in its place). The caller notes the changed ones."""
    if value is None:
        return "NULL", False
    if isinstance(value, bool):
        return (("true" if value else "false") if dialect == "postgresql" else ("1" if value else "0")), False
    if isinstance(value, int):
        return str(value), False
    if isinstance(value, float):
        return _float(value, type_name == "real", dialect)
    if isinstance(value, decimal.Decimal):
        return decimal_text(value), False
    if isinstance(value, bytes):
        if not value and dialect == "tsql":
            return "CAST('' AS varbinary(1))", False  # the empty binary; a bare 0x is hard on some parsers
        opening, closing = _BINARY[dialect]
        return opening + value.hex() + closing, False
    if isinstance(value, datetime.datetime):
        text = datetime_text(value) if dialect != "postgresql" else value.isoformat(sep=" ", timespec="milliseconds")
        return f"'{text}'", False
    if isinstance(value, uuid.UUID):
        return f"'{value}'", False
    if isinstance(value, str):
        return _text(value, dialect)
    raise TypeError(f"cannot write a value of type {type(value).__name__}")


def _float(value: float, real: bool, dialect: str) -> tuple[str, bool]:
    finite = math.isfinite(value)
    if dialect == "tsql":
        if not finite:
            return "NULL", True  # SQL Server cannot store it
        return (float32_text(value) if real else repr(value)), False
    if dialect == "sqlite":
        if math.isnan(value):
            return "NULL", False
        return (repr(value) if finite else ("1e999" if value > 0 else "-1e999")), False
    # PostgreSQL: a quoted literal, read by the column's own type (float4in, float8in): no detour
    # through numeric, which would lose -0 and round twice.
    if not finite:
        return {"nan": "'NaN'", "inf": "'Infinity'", "-inf": "'-Infinity'"}[repr(value)], False
    return "'" + (float32_text(value) if real else repr(value)) + "'", False


def _text(value: str, dialect: str) -> tuple[str, bool]:
    if "\0" not in value and not has_lone_surrogate(value):
        return ("N" if dialect == "tsql" else "") + string_literal(value), False
    if dialect == "sqlite":
        return f"CAST(X'{value.encode('utf-8', 'surrogatepass').hex()}' AS TEXT)", False
    if dialect == "postgresql":
        return string_literal(pg_text(value)), True
    # SQL Server: the code units that N'...' cannot carry as NCHAR(n) pieces, so they are exact.
    pieces: list[str] = []
    plain = ""
    for ch in value:
        if ch == "\0" or "\ud800" <= ch <= "\udfff":
            if plain:
                pieces.append("N" + string_literal(plain))
                plain = ""
            pieces.append(f"NCHAR({ord(ch)})")
        else:
            plain += ch
    if plain:
        pieces.append("N" + string_literal(plain))
    return "(" + " + ".join(pieces) + ")", False
