"""How each .sdf column type is represented outside the file: one table per target.

The type names are those of ``ColumnSchema.type_name``; a name not listed (an unknown type code)
is treated as bytes everywhere.
"""

from __future__ import annotations

INTEGER_TYPES = frozenset({"tinyint", "smallint", "int", "bigint"})
FLOAT_TYPES = frozenset({"real", "float", "money"})
TEXT_TYPES = frozenset({"nchar", "nvarchar", "ntext"})

SQLITE_TYPES: dict[str, str] = {
    "tinyint": "INTEGER",
    "smallint": "INTEGER",
    "int": "INTEGER",
    "bigint": "INTEGER",
    "bit": "INTEGER",
    "real": "REAL",
    "float": "REAL",
    "money": "REAL",
    "nchar": "TEXT",
    "nvarchar": "TEXT",
    "ntext": "TEXT",
    "numeric": "TEXT",
    "uniqueidentifier": "TEXT",
    "datetime": "TEXT",
    "binary": "BLOB",
    "varbinary": "BLOB",
    "image": "BLOB",
    "rowversion": "BLOB",
}
"""SQLite declared type (and so affinity) for each .sdf column type."""

PANDAS_DTYPES: dict[str, str] = {
    **dict.fromkeys(INTEGER_TYPES, "Int64"),
    "bit": "boolean",
    **dict.fromkeys(FLOAT_TYPES, "float64"),
    # Stored datetimes have millisecond precision: exact.
    "datetime": "datetime64[ms]",
}
"""pandas dtype for each .sdf column type that has a typed one; the others hold Python objects."""


def sqlite_type(type_name: str) -> str:
    """The SQLite declared type for a .sdf column type name (BLOB for an unknown type)."""
    return SQLITE_TYPES.get(type_name, "BLOB")


def pandas_dtype(type_name: str) -> str:
    """The pandas dtype for a .sdf column type name (``object`` when it has no typed one)."""
    return PANDAS_DTYPES.get(type_name, "object")
