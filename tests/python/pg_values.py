"""What a PostgreSQL table holds after the export, and what it should hold by the documented
mapping, in one comparable form per value."""

from __future__ import annotations

import datetime
import decimal
import math
import uuid
from typing import Any

import _tamarack as tk
from tamarack.formats import decimal_text, float32_text
from tamarack.sql_quoting import quote_identifier


def pg_text(text: str) -> str:
    """Text as PostgreSQL keeps it: U+0000 and lone surrogates as U+FFFD."""
    return "".join("\ufffd" if ch == "\0" or "\ud800" <= ch <= "\udfff" else ch for ch in text)


def comparable(value: Any, type_name: str) -> Any:
    """A value from read_table(money_as_decimal=True) or from PostgreSQL in one form."""
    if isinstance(value, tk.LazyLob):
        value = value.read()
    if value is None:
        return None
    if type_name in ("money", "numeric"):
        # The driver returns numeric as its text; exact, with the scale.
        return value if isinstance(value, str) else decimal_text(value)
    if type_name == "real":
        return "nan" if math.isnan(value) else float32_text(value)
    if type_name == "float":
        return "nan" if math.isnan(value) else repr(float(value))
    if isinstance(value, str):
        return pg_text(value)
    if type_name == "uniqueidentifier" and isinstance(value, (bytes, bytearray)) and len(value) == 16:
        # pyarrow before 26 (the newest for Python 3.10) has no uuid extension type: the driver's
        # uuid arrives as its 16 bytes, in the standard (big-endian) order.
        return uuid.UUID(bytes=bytes(value))
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, (bool, int, datetime.datetime, uuid.UUID, decimal.Decimal)):
        return value
    raise TypeError(type(value))


def expected_rows(db: tk.SqlceDatabase, table: str) -> list[tuple[Any, ...]]:
    kinds = [c.type_name for c in db.table_schema(table)]
    return [
        tuple(comparable(v, k) for v, k in zip(row.values(), kinds, strict=True))
        for row in db.iterate_table(table, money_as_decimal=True)
    ]


def loaded_rows(cursor: Any, db: tk.SqlceDatabase, table: str, pg_table: str, pg_columns: list[str],
                schema: str = "public") -> list[tuple[Any, ...]]:
    kinds = [c.type_name for c in db.table_schema(table)]
    cursor.execute(f"SELECT {', '.join(quote_identifier(c) for c in pg_columns)} FROM {quote_identifier(schema)}.{quote_identifier(pg_table)}")
    return [tuple(comparable(v, k) for v, k in zip(row, kinds, strict=True)) for row in cursor.fetchall()]
