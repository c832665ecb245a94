"""How each .sdf column type is represented outside the file: one table per target.

The type names are those of ``ColumnSchema.type_name``; a name not listed (an unknown type code)
is treated as bytes everywhere.
"""

from __future__ import annotations

from _tamarack import ColumnSchema

SQLITE_TYPES: dict[str, str] = {
    "tinyint": "INTEGER",
    "smallint": "INTEGER",
    "int": "INTEGER",
    "bigint": "INTEGER",
    "bit": "INTEGER",
    "real": "REAL",
    "float": "REAL",
    "money": "TEXT",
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


def sqlite_type(type_name: str) -> str:
    """The SQLite declared type for a .sdf column type name (BLOB for an unknown type)."""
    return SQLITE_TYPES.get(type_name, "BLOB")


def tsql_declared_type(column: ColumnSchema) -> str:
    """The column's type as the engine declares it: ``nvarchar(40)``, ``numeric(10,2)``,
    ``money``, ``datetime``, ... (``varbinary(8000)`` for a type the reader does not know)."""
    name = column.type_name
    if name in ("nchar", "nvarchar", "binary", "varbinary") and column.declared_size is not None:
        return f"{name}({column.declared_size})"
    if name == "numeric":
        return f"numeric({column.precision},{column.scale})"
    if name == "unknown" or name not in SQLITE_TYPES:
        return "varbinary(8000)"
    return name


def sqlite_declared_type(column: ColumnSchema) -> str:
    """The column's declared type in SQLite: the engine's own, upper case (``NVARCHAR(40)``,
    ``NUMERIC(10,2)``, ``MONEY``, ``DATETIME``), so that SQLite's affinity rules give text
    columns TEXT affinity, integer types INTEGER, real and float REAL, and numeric, money, bit
    and datetime NUMERIC: numbers compare and sort as numbers, and a numeric value with more
    significant digits than a double holds stays exact as text. BLOB for an unknown type."""
    if column.type_name == "unknown" or column.type_name not in SQLITE_TYPES:
        return "BLOB"
    return tsql_declared_type(column).upper()
