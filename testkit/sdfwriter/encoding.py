"""Stored encodings of column values, and the row encoder.

A row (user row or catalog record, they share one layout) is:

    u32 column count | null bitmap | bit values | fixed part |
    u16 offset array | variable data

The encoder is compiled once per table (`RowEncoder`) so that writing a
million rows costs one pass of small struct packs per row.
"""

from __future__ import annotations

import datetime
import decimal
import struct
import uuid
from typing import Any, Callable, Mapping, Sequence

from . import layout as L
from .schema import (
    BIGINT,
    BINARY,
    BIT,
    DATETIME,
    FLOAT,
    IMAGE,
    INT,
    MONEY,
    NCHAR,
    NTEXT,
    NUMERIC,
    NVARCHAR,
    REAL,
    ROWVERSION,
    SMALLINT,
    TINYINT,
    UNIQUEIDENTIFIER,
    VARBINARY,
    VARIABLE_TYPES,
    Column,
    Raw,
    SingleByteText,
    Utf16Text,
    fixed_width,
)

_U8 = struct.Struct("<B")
_I16 = struct.Struct("<h")
_I32 = struct.Struct("<i")
_I64 = struct.Struct("<q")
_U32 = struct.Struct("<I")
_U64 = struct.Struct("<Q")
_F32 = struct.Struct("<f")
_F64 = struct.Struct("<d")
_LONG_VALUE_HEADER = struct.Struct("<II")

EPOCH_1900 = datetime.date(1900, 1, 1).toordinal()
TICKS_PER_DAY = 24 * 60 * 60 * 300  # datetime time of day counts 1/300 s
MONEY_SCALE = 10000

# How nvarchar text is stored when the value is a plain str:
#   "engine"  one byte per character when every character is U+0000..U+00FF
#             (offset bit 15 set), else UTF-16LE; this is what the engine's
#             files show
#   "utf16"   always UTF-16LE
TEXT_STORAGE_CHOICES = ("engine", "utf16")


# ---------------------------------------------------------------------------
# Scalar conversions
# ---------------------------------------------------------------------------


def datetime_days_ticks(value: datetime.datetime | datetime.date) -> tuple[int, int]:
    """(days after 1900-01-01, ticks of 1/300 s since midnight), rounded to the
    nearest tick like the engine does; a time that rounds up to midnight
    carries into the next day."""
    if isinstance(value, datetime.datetime):
        days = value.toordinal() - EPOCH_1900
        micros = ((value.hour * 60 + value.minute) * 60 + value.second) * 1_000_000 + value.microsecond
    elif isinstance(value, datetime.date):
        days = value.toordinal() - EPOCH_1900
        micros = 0
    else:
        raise TypeError(f"datetime column needs a datetime, got {value!r}")
    ticks = (micros * 3 + 5000) // 10000
    if ticks >= TICKS_PER_DAY:
        days += 1
        ticks -= TICKS_PER_DAY
    return days, ticks


def encode_datetime(value) -> bytes:
    days, ticks = datetime_days_ticks(value)
    return _U32.pack(ticks) + _I32.pack(days)


def money_count(value) -> int:
    """Ten-thousandths of a money value."""
    if isinstance(value, bool):
        raise TypeError("money column needs a number")
    if isinstance(value, int):
        return value * MONEY_SCALE
    if isinstance(value, decimal.Decimal):
        return int((value * MONEY_SCALE).to_integral_value(rounding=decimal.ROUND_HALF_EVEN))
    return round(value * MONEY_SCALE)


def encode_numeric(value, precision: int, scale: int) -> bytes:
    """precision byte, scale byte, sign byte (1 positive, 0 negative), then the
    unsigned 128-bit coefficient; value = coefficient * 10**-scale."""
    with decimal.localcontext() as context:
        context.prec = 80  # 39 digits of coefficient plus any scale, exactly
        dec = decimal.Decimal(value)
        scaled = dec.scaleb(scale)
        coefficient = scaled.to_integral_value()
    if coefficient != scaled:
        raise ValueError(f"numeric value {value} has more digits after the point than scale {scale}")
    magnitude = abs(int(coefficient))
    if magnitude >= 1 << 128:
        raise ValueError(f"numeric value {value} does not fit 128 bits")
    sign = 0 if dec.is_signed() and magnitude != 0 else 1
    return bytes((precision & 0xFF, scale & 0xFF, sign)) + magnitude.to_bytes(16, "little")


def encode_guid(value) -> bytes:
    if isinstance(value, uuid.UUID):
        return value.bytes_le  # first three groups little-endian, as stored
    if isinstance(value, (bytes, bytearray)) and len(value) == 16:
        return bytes(value)
    raise TypeError(f"uniqueidentifier needs a uuid.UUID or 16 bytes, got {value!r}")


def encode_text_value(value, policy: str) -> tuple[bytes, bool]:
    """Stored bytes of a text value and whether they are one byte per char."""
    if isinstance(value, SingleByteText):
        return value.text.encode("latin-1"), True
    if isinstance(value, Utf16Text):
        return value.text.encode("utf-16-le", "surrogatepass"), False
    if not isinstance(value, str):
        raise TypeError(f"text column needs a str, got {type(value).__name__}")
    if policy == "engine":
        try:
            return value.encode("latin-1"), True
        except UnicodeEncodeError:
            pass
    return value.encode("utf-16-le", "surrogatepass"), False


def pack_entries(entries: Sequence[int]) -> bytes:
    """Packed 20-bit entry list: three entries to each little-endian u64."""
    out = bytearray()
    for start in range(0, len(entries), L.PACKED_ENTRIES_PER_WORD):
        word = 0
        for position, entry in enumerate(entries[start:start + L.PACKED_ENTRIES_PER_WORD]):
            if not 0 <= entry <= L.LOGICAL_ID_MASK:
                raise ValueError(f"packed entry {entry} does not fit 20 bits")
            word |= entry << (L.PACKED_ENTRY_BITS * position)
        out += _U64.pack(word)
    return bytes(out)


# ---------------------------------------------------------------------------
# Fixed-width column encoders: value -> bytes of the column's width
# ---------------------------------------------------------------------------


def _padded(data: bytes, width: int, pad: bytes, what: str) -> bytes:
    if len(data) > width:
        raise ValueError(f"{what} value of {len(data)} bytes exceeds the column width {width}")
    if len(data) == width:
        return data
    fill = (pad * width)[: width - len(data)]
    return data + fill


def _fixed_encoder(column: Column, width: int) -> Callable[[Any], bytes]:
    code = column.type_code
    if code == TINYINT:
        return _U8.pack
    if code == SMALLINT:
        return _I16.pack
    if code == INT:
        return _I32.pack
    if code == BIGINT:
        return _I64.pack
    if code == REAL:
        return _F32.pack
    if code == FLOAT:
        return _F64.pack
    if code == MONEY:
        return lambda v: _I64.pack(money_count(v))
    if code == DATETIME:
        return encode_datetime
    if code == UNIQUEIDENTIFIER:
        return encode_guid
    if code == NUMERIC:
        precision = 18 if column.precision is None else column.precision
        scale = 0 if column.scale is None else column.scale
        return lambda v: encode_numeric(v, precision, scale)
    if code == NCHAR:
        # fixed-length text: UTF-16LE padded with spaces to the full width
        return lambda v: _padded(str(v).encode("utf-16-le", "surrogatepass"), width, b" \x00", "nchar")
    if code == BINARY:
        return lambda v: _padded(bytes(v), width, b"\x00", "binary")
    if code == ROWVERSION:
        return lambda v: _U64.pack(v) if isinstance(v, int) else _padded(bytes(v), width, b"\x00", "rowversion")

    # A type the reader does not know: raw bytes, or an int packed unsigned.
    def encode_unknown(v):
        if isinstance(v, int):
            return (v & ((1 << (8 * width)) - 1)).to_bytes(width, "little")
        return _padded(bytes(v), width, b"\x00", f"type {code}")

    return encode_unknown


# ---------------------------------------------------------------------------
# The row encoder
# ---------------------------------------------------------------------------


class RowEncoder:
    """Encodes rows of one table.

    `columns` are given in declaration order (the order of the values in a row
    tuple); the row layout uses table order, ascending catalog ordinal.
    `store_long_value(column_index, data) -> reference` is called for every
    ntext/image value longer than the inline limit (column_index in
    declaration order) and returns the in-row reference.
    """

    enforce_not_null = True
    """Refuse a None in a NOT NULL column. The engine itself has stored such rows (a real file
    holds one); a test that needs one sets this to False."""

    def __init__(
        self,
        columns: Sequence[Column],
        store_long_value: Callable[[int, bytes], bytes],
        text_storage: str = "engine",
        omit_empty_offsets: bool = True,
    ):
        if text_storage not in TEXT_STORAGE_CHOICES:
            raise ValueError(f"text_storage must be one of {TEXT_STORAGE_CHOICES}")
        self.declared = list(columns)
        self.ordinals = [c.ordinal if c.ordinal is not None else i for i, c in enumerate(self.declared)]
        if len(set(self.ordinals)) != len(self.ordinals):
            raise ValueError("column ordinals must be unique")
        order = sorted(range(len(self.declared)), key=lambda i: self.ordinals[i])
        self.table_order = order  # declaration indices in table order
        self.names = {c.name: i for i, c in enumerate(self.declared)}
        self.store_long_value = store_long_value
        self.text_storage = text_storage
        self.omit_empty_offsets = omit_empty_offsets

        n = len(self.declared)
        self.column_count = n
        self.null_bytes = (n + 7) // 8
        used_bits = {o for o in self.ordinals if o < 8 * self.null_bytes}
        # the engine sets the bitmap bits that belong to no column
        self.null_padding = sum(1 << b for b in range(8 * self.null_bytes) if b not in used_bits)
        self.header = _U32.pack(n)

        self.bit_columns: list[int] = []  # declaration indices, table order
        self.fixed_columns: list[tuple[int, int, Callable, bytes]] = []
        self.variable_columns: list[tuple[int, int]] = []  # (index, type code)
        self.fixed_offsets: dict[int, int] = {}  # declaration index -> offset in fixed part
        fixed_size = 0
        for i in order:
            column = self.declared[i]
            code = column.type_code
            if code == BIT:
                self.bit_columns.append(i)
            elif code in VARIABLE_TYPES:
                self.variable_columns.append((i, code))
            else:
                width = fixed_width(code, column.stored_size())
                self.fixed_offsets[i] = fixed_size
                self.fixed_columns.append((i, width, _fixed_encoder(column, width), bytes(width)))
                fixed_size += width
        self.bit_bytes = (len(self.bit_columns) + 7) // 8
        self.fixed_size = fixed_size
        self.offsets_struct = struct.Struct("<%dH" % len(self.variable_columns))
        self.null_bit = [1 << o if o < 8 * self.null_bytes else 0 for o in self.ordinals]
        self.nullable = [c.nullable for c in self.declared]

    # -- positions a caller may want (catalog SysColumnPosition) -------------
    def column_position(self, index: int) -> int:
        """Fixed columns: byte offset in the fixed part; bit and variable
        columns: their index among their kind (what the engine stores)."""
        if index in self.fixed_offsets:
            return self.fixed_offsets[index]
        if index in self.bit_columns:
            return self.bit_columns.index(index)
        return [i for i, _ in self.variable_columns].index(index)

    def values_from(self, row: Sequence[Any] | Mapping[str, Any]) -> Sequence[Any]:
        if isinstance(row, Mapping):
            values = [None] * self.column_count
            for name, value in row.items():
                try:
                    values[self.names[name]] = value
                except KeyError:
                    raise KeyError(f"row names unknown column {name!r}") from None
            return values
        if len(row) != self.column_count:
            raise ValueError(f"row has {len(row)} values, table has {self.column_count} columns")
        return row

    def encode(self, row: Sequence[Any] | Mapping[str, Any]) -> bytes:
        values = self.values_from(row)
        null_mask = self.null_padding
        null_bit = self.null_bit

        parts = [self.header, b"", b""]  # header, null bitmap, bit values

        bits = 0
        for position, i in enumerate(self.bit_columns):
            v = values[i]
            if v is None:
                null_mask |= null_bit[i]
            elif v:
                bits |= 1 << position

        for i, width, encode, zero in self.fixed_columns:
            v = values[i]
            if v is None:
                null_mask |= null_bit[i]
                parts.append(zero)
            elif type(v) is Raw:
                if len(v.data) != width:
                    raise ValueError(f"raw value for {self.declared[i].name!r} must be {width} bytes")
                parts.append(v.data)
            else:
                parts.append(encode(v))

        if self.variable_columns:
            offsets = []
            data = []
            position = 0
            any_value = False
            for i, code in self.variable_columns:
                v = values[i]
                if v is None:
                    null_mask |= null_bit[i]
                    offsets.append(position)
                    continue
                any_value = True
                stored, single = self._variable_bytes(i, code, v)
                if position > L.VAR_OFFSET_MASK:
                    raise ValueError("variable data exceeds the 15-bit offsets of a row")
                offsets.append(position | (L.VAR_SINGLE_BYTE_FLAG if single else 0))
                data.append(stored)
                position += len(stored)
            if any_value or not self.omit_empty_offsets:
                parts.append(self.offsets_struct.pack(*offsets))
                parts.extend(data)

        for i, column in enumerate(self.declared):
            if values[i] is None and not self.nullable[i] and self.enforce_not_null:
                raise ValueError(f"column {column.name!r} is not nullable")
        parts[1] = null_mask.to_bytes(self.null_bytes, "little")
        parts[2] = bits.to_bytes(self.bit_bytes, "little")
        return b"".join(parts)

    def _variable_bytes(self, index: int, code: int, value) -> tuple[bytes, bool]:
        if type(value) is Raw:
            return value.data, value.single_byte
        if code == NVARCHAR:
            return encode_text_value(value, self.text_storage)
        if code == VARBINARY:
            return bytes(value), False
        # long values: ntext is UTF-16LE unless asked otherwise (the engine
        # never stores it single-byte), image is bytes
        if code == NTEXT:
            stored, single = encode_text_value(value, "utf16")
        elif code == IMAGE:
            stored, single = bytes(value), False
        else:  # pragma: no cover - VARIABLE_TYPES has four members
            raise AssertionError(code)
        return self.long_value_column(index, stored), single

    def long_value_column(self, index: int, stored: bytes) -> bytes:
        """u32 length, u32 0, then the value itself or its page reference."""
        header = _LONG_VALUE_HEADER.pack(len(stored), 0)
        if len(stored) <= L.LONG_VALUE_INLINE_MAX:
            return header + stored
        return header + self.store_long_value(index, stored)

