"""The system catalog: one table of 38 columns whose rows describe every user
table, column, index and constraint.

Catalog records use the ordinary row layout (column count, null bitmap, bit
values, fixed part, offset array, variable data), so they are encoded with
the same `RowEncoder` as user rows, over the column list below.  The type
codes are the column type codes of user tables; 2 and 4 are the unsigned
16- and 32-bit types the engine keeps to itself, 10 is binary(8).

Each column applies to every kind of object or to one kind only; the others
are null in the record.  The fixed area holds every fixed column of every
kind, null or not, so its layout never changes:

    offset 11 SysObjectType  13 SysObjectVersion  21 SysObjectOrdinal
    23 SysObjectCedbInfo  27 SysTablePageId  31 SysTableNick
    35 SysTableTrackingType  37 SysTableDdlGranted  41 SysColumnType
    43 SysColumnSize  45 SysColumnPrecision  46 SysColumnScale
    47 SysColumnAutoType  49 SysColumnPosition  51 SysIndexRoot
    55 SysIndexNullOption  57 SysConstraintType  61 SysConstraintOnDelete
    65 SysConstraintOnUpdate; offset array at 69, variable data from 89.

Names (SysObjectOwner, SysObjectName, ...) are stored as the engine stores
them: one byte per character with a terminating zero byte, and bit 15 set in
their offset entry.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Sequence

from .encoding import RowEncoder
from .schema import (
    BINARY,
    BIT,
    IMAGE,
    INT,
    NVARCHAR,
    TINYINT,
    UNSIGNED_INT,
    UNSIGNED_SMALLINT,
    VARBINARY,
    VARIABLE_TYPES,
    Column,
    Constraint,
    Index,
    Raw,
    Table,
)

KIND_TABLE = 1
KIND_INDEX = 2
KIND_COLUMN = 4
KIND_CONSTRAINT = 8

ALL = 0
# (name, type code, stored size, ordinal, kind it applies to)
CATALOG_COLUMNS = (
    ("SysObjectType", UNSIGNED_SMALLINT, 2, 0, ALL),
    ("SysObjectOwner", NVARCHAR, 256, 1, ALL),
    ("SysObjectName", NVARCHAR, 256, 2, ALL),
    ("SysObjectIsSystem", BIT, 2, 3, ALL),
    ("SysObjectVersion", BINARY, 8, 4, ALL),
    ("SysObjectOrdinal", UNSIGNED_SMALLINT, 2, 5, ALL),
    ("SysObjectCedbInfo", UNSIGNED_INT, 4, 6, ALL),
    ("SysTablePageId", UNSIGNED_INT, 4, 7, KIND_TABLE),
    ("SysTableNick", INT, 4, 8, KIND_TABLE),
    ("SysTableTrackingType", UNSIGNED_SMALLINT, 2, 9, KIND_TABLE),
    ("SysTableDdlGranted", UNSIGNED_INT, 4, 10, KIND_TABLE),
    ("SysTableReadOnly", BIT, 2, 11, KIND_TABLE),
    ("SysTableCompressed", BIT, 2, 12, KIND_TABLE),
    ("SysColumnType", UNSIGNED_SMALLINT, 2, 13, KIND_COLUMN),
    ("SysColumnSize", UNSIGNED_SMALLINT, 2, 14, KIND_COLUMN),
    ("SysColumnPrecision", TINYINT, 1, 15, KIND_COLUMN),
    ("SysColumnScale", TINYINT, 1, 16, KIND_COLUMN),
    ("SysColumnFixed", BIT, 2, 17, KIND_COLUMN),
    ("SysColumnNullable", BIT, 2, 18, KIND_COLUMN),
    ("SysColumnWriteable", BIT, 2, 19, KIND_COLUMN),
    ("SysColumnAutoType", UNSIGNED_SMALLINT, 2, 20, KIND_COLUMN),
    ("SysColumnPosition", UNSIGNED_SMALLINT, 2, 21, KIND_COLUMN),
    ("SysColumnDefault", NVARCHAR, 8000, 22, KIND_COLUMN),
    ("SysColumnCompressed", BIT, 2, 23, KIND_COLUMN),
    ("SysIndexRoot", UNSIGNED_INT, 4, 24, KIND_INDEX),
    ("SysIndexKey", VARBINARY, 8000, 25, KIND_INDEX),
    ("SysIndexUnique", BIT, 2, 26, KIND_INDEX),
    ("SysIndexNullOption", UNSIGNED_SMALLINT, 2, 27, KIND_INDEX),
    ("SysIndexPositional", BIT, 2, 28, KIND_INDEX),
    ("SysIndexHistogram", IMAGE, 8000, 29, KIND_INDEX),
    ("SysConstraintType", UNSIGNED_INT, 4, 30, KIND_CONSTRAINT),
    ("SysConstraintIndex", NVARCHAR, 256, 31, KIND_CONSTRAINT),
    ("SysConstraintTargetIndex", NVARCHAR, 256, 32, KIND_CONSTRAINT),
    ("SysConstraintTargetTable", NVARCHAR, 256, 33, KIND_CONSTRAINT),
    ("SysConstraintOnDelete", UNSIGNED_INT, 4, 34, KIND_CONSTRAINT),
    ("SysConstraintOnUpdate", UNSIGNED_INT, 4, 35, KIND_CONSTRAINT),
    ("SysConstraintKey", VARBINARY, 8000, 36, KIND_CONSTRAINT),
    ("SysConstraintColumn", NVARCHAR, 256, 37, KIND_CONSTRAINT),
)
CATALOG_COLUMN_NAMES = tuple(c[0] for c in CATALOG_COLUMNS)
TEXT_COLUMNS = frozenset(name for name, code, *_ in CATALOG_COLUMNS if code == NVARCHAR)
_BIT_COLUMNS = frozenset(name for name, code, *_ in CATALOG_COLUMNS if code == BIT)

# Owner of every table record: the catalog's own name for its table list.
TABLE_RECORD_OWNER = "__SysObjects"
ORDINAL_NONE = 0xFFFF  # SysObjectOrdinal of table and constraint records
# SysColumnAutoType
AUTO_TYPE_IDENTITY = 0
AUTO_TYPE_ROWGUID = 1
AUTO_TYPE_NONE = 1000
# SysIndexNullOption: 1 on the index of a primary key, 0 on every other
INDEX_NULL_OPTION_KEY = 1
INDEX_NULL_OPTION_OTHER = 0
NO_ACTION_ELSEWHERE = 0xFFFFFFFF  # SysConstraintOnDelete/OnUpdate of all but foreign keys

# One SysIndexKey / SysConstraintKey entry per key column, 20 bytes: the u32
# at 0 holds the column's catalog ordinal in its low byte and the column's
# type code from bit 14 on; the engine's files made through SQL have 1 at
# byte 8 and 3 at byte 10, and zeros elsewhere.
KEY_ENTRY_SIZE = 20
KEY_TYPE_SHIFT = 14
KEY_ENTRY_FLAGS = ((8, 1), (10, 3))


def key_entries(ordinals_and_types: Sequence[tuple[int, int]]) -> bytes:
    key = bytearray()
    for ordinal, type_code in ordinals_and_types:
        entry = bytearray(KEY_ENTRY_SIZE)
        entry[0:4] = (ordinal | (type_code << KEY_TYPE_SHIFT)).to_bytes(4, "little")
        for offset, value in KEY_ENTRY_FLAGS:
            entry[offset] = value
        key += entry
    return bytes(key)

# How names are stored in catalog text columns:
#   "engine"  one byte per character plus a zero byte, offset bit 15 set;
#             a name with characters above U+00FF falls back to UTF-16LE plus
#             two zero bytes without the flag
#   "utf-8"   UTF-8 plus a zero byte, offset bit 15 set
#   "utf-16"  UTF-16LE plus two zero bytes, no flag
NAME_ENCODINGS = ("engine", "utf-8", "utf-16")


def catalog_columns() -> list[Column]:
    return [Column(name, code, size=size, ordinal=ordinal) for name, code, size, ordinal, _ in CATALOG_COLUMNS]


def encode_name(text: str, encoding: str) -> Raw:
    if encoding == "engine":
        try:
            return Raw(text.encode("latin-1") + b"\x00", single_byte=True)
        except UnicodeEncodeError:
            return Raw(text.encode("utf-16-le", "surrogatepass") + b"\x00\x00")
    if encoding == "utf-8":
        return Raw(text.encode("utf-8") + b"\x00", single_byte=True)
    if encoding == "utf-16":
        return Raw(text.encode("utf-16-le", "surrogatepass") + b"\x00\x00")
    raise ValueError(f"name_encoding must be one of {NAME_ENCODINGS}")


@dataclass
class CatalogEntry:
    """One catalog record before encoding: a key that names it for tests
    ('table', 'Orders'), ('column', 'Orders', 'Id'), ... and its values."""

    key: tuple
    values: dict[str, Any]


class CatalogBuilder:
    """Collects catalog records and encodes them."""

    def __init__(self, name_encoding: str, store_long_value: Callable[[int, bytes], bytes]):
        if name_encoding not in NAME_ENCODINGS:
            raise ValueError(f"name_encoding must be one of {NAME_ENCODINGS}")
        self.name_encoding = name_encoding
        self.encoder = RowEncoder(catalog_columns(), store_long_value, text_storage="utf16", omit_empty_offsets=False)
        self.entries: list[CatalogEntry] = []
        self.version = 0
        self.default_count = 0

    def _next_version(self) -> bytes:
        # SysObjectVersion: the engine keeps a change counter in the top byte
        self.version += 1
        return ((self.version & 0xFF) << 56).to_bytes(8, "little")

    def add_table(self, table: Table, root_id: int, encoder: RowEncoder, index_roots: Sequence[int]) -> None:
        self.entries.append(CatalogEntry(("table", table.name), {
            "SysObjectType": KIND_TABLE,
            "SysObjectOwner": TABLE_RECORD_OWNER,
            "SysObjectName": table.name,
            "SysObjectIsSystem": False,
            "SysObjectVersion": self._next_version(),
            "SysObjectOrdinal": ORDINAL_NONE,
            "SysObjectCedbInfo": 0,
            "SysTablePageId": root_id,
            "SysTableNick": 0,
            "SysTableTrackingType": 0,
            "SysTableDdlGranted": 0,
            "SysTableReadOnly": False,
            "SysTableCompressed": False,
        }))
        for index in encoder.table_order:
            column = table.columns[index]
            self.entries.append(CatalogEntry(("column", table.name, column.name), {
                "SysObjectType": KIND_COLUMN,
                "SysObjectOwner": table.name,
                "SysObjectName": column.name,
                "SysObjectIsSystem": False,
                "SysObjectVersion": self._next_version(),
                "SysObjectOrdinal": encoder.ordinals[index],
                "SysObjectCedbInfo": 0,
                "SysColumnType": column.type_code,
                "SysColumnSize": column.stored_size(),
                "SysColumnPrecision": column.precision or 0,
                "SysColumnScale": column.scale or 0,
                "SysColumnFixed": column.type_code not in VARIABLE_TYPES and column.type_code != BIT,
                "SysColumnNullable": column.nullable,
                "SysColumnWriteable": column.identity is None,
                "SysColumnAutoType": (
                    AUTO_TYPE_IDENTITY if column.identity is not None
                    else AUTO_TYPE_ROWGUID if column.rowguid else AUTO_TYPE_NONE
                ),
                "SysColumnPosition": encoder.column_position(index),
                "SysColumnDefault": column.default,
                "SysColumnCompressed": False,
            }))
        backing = {c.index: c.constraint_type for c in table.constraints if c.constraint_type in (0, 1)}
        for position, (index, root) in enumerate(zip(table.indexes, index_roots)):
            self.entries.append(self._index_entry(table, index, root, encoder, position, backing.get(index.name)))
        for constraint in table.constraints:
            self.entries.append(self._constraint_entry(table, constraint, encoder))
        for index in encoder.table_order:
            column = table.columns[index]
            if column.default is not None:
                self.entries.append(self._default_entry(table, column))

    @staticmethod
    def _key(table: Table, encoder: RowEncoder, columns: Sequence[str]) -> bytes | None:
        if not columns:
            return None
        return key_entries([
            (encoder.ordinals[encoder.names[name]], table.columns[encoder.names[name]].type_code)
            for name in columns
        ])

    def _index_entry(
        self, table: Table, index: Index, root: int, encoder: RowEncoder, position: int, backs: int | None
    ) -> CatalogEntry:
        # The engine numbers a table's indexes in SysObjectOrdinal; the index of
        # a primary key or unique constraint is "positional", a primary key's
        # has null option 1.
        return CatalogEntry(("index", table.name, index.name), {
            "SysObjectType": KIND_INDEX,
            "SysObjectOwner": table.name,
            "SysObjectName": index.name,
            "SysObjectIsSystem": False,
            "SysObjectVersion": self._next_version(),
            "SysObjectOrdinal": position,
            "SysObjectCedbInfo": 0,
            "SysIndexRoot": root,
            "SysIndexKey": self._key(table, encoder, index.columns),
            "SysIndexUnique": index.unique,
            "SysIndexNullOption": INDEX_NULL_OPTION_KEY if backs == 0 else INDEX_NULL_OPTION_OTHER,
            "SysIndexPositional": backs is not None,
        })

    def _default_entry(self, table: Table, column: Column) -> CatalogEntry:
        # A default is also a constraint record of its own (type 3) that names
        # its column; the engine makes up its name from a counter.
        self.default_count += 1
        name = f"DF__{table.name}__{self.default_count:016X}"
        return CatalogEntry(("constraint", table.name, name), {
            "SysObjectType": KIND_CONSTRAINT,
            "SysObjectOwner": table.name,
            "SysObjectName": name,
            "SysObjectIsSystem": False,
            "SysObjectVersion": self._next_version(),
            "SysObjectOrdinal": ORDINAL_NONE,
            "SysObjectCedbInfo": 0,
            "SysConstraintType": 3,
            "SysConstraintOnDelete": NO_ACTION_ELSEWHERE,
            "SysConstraintOnUpdate": NO_ACTION_ELSEWHERE,
            "SysConstraintColumn": column.name,
        })

    def _constraint_entry(self, table: Table, constraint: Constraint, encoder: RowEncoder) -> CatalogEntry:
        return CatalogEntry(("constraint", table.name, constraint.name), {
            "SysObjectType": KIND_CONSTRAINT,
            "SysObjectOwner": table.name,
            "SysObjectName": constraint.name,
            "SysObjectIsSystem": False,
            "SysObjectVersion": self._next_version(),
            "SysObjectOrdinal": ORDINAL_NONE,
            "SysObjectCedbInfo": 0,
            "SysConstraintType": constraint.constraint_type,
            "SysConstraintIndex": constraint.index,
            "SysConstraintTargetIndex": constraint.target_index,
            "SysConstraintTargetTable": constraint.target_table,
            "SysConstraintOnDelete": constraint.on_delete,
            "SysConstraintOnUpdate": constraint.on_update,
            "SysConstraintKey": self._key(table, encoder, constraint.columns),
        })

    def add_raw(self, number: int, kind: int, values: dict[str, Any]) -> None:
        unknown = set(values) - set(CATALOG_COLUMN_NAMES)
        if unknown:
            raise KeyError(f"unknown catalog columns {sorted(unknown)}")
        self.entries.append(CatalogEntry(("extra", number), {"SysObjectType": kind, **values}))

    def encode(self, entry: CatalogEntry) -> bytes:
        row = {}
        for name, value in entry.values.items():
            if value is not None and name in TEXT_COLUMNS and isinstance(value, str):
                value = encode_name(value, self.name_encoding)
            elif isinstance(value, bool) and name not in _BIT_COLUMNS:
                value = int(value)
            row[name] = value
        return self.encoder.encode(row)

