"""The types of row values, as ``read_table`` and ``iterate_table`` give them."""

from __future__ import annotations

import datetime
import decimal
import uuid
from typing import TypeAlias

from _tamarack import LazyLob

RowValue: TypeAlias = (
    bool | int | float | str | bytes | datetime.datetime | decimal.Decimal | uuid.UUID | LazyLob | None
)
"""One column value of a row, as ``read_table`` and ``iterate_table`` give it."""

Row: TypeAlias = dict[str, RowValue]
"""One row: column name to value, in column order."""
