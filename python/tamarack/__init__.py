"""Read SQL Server Compact (.sdf) database files directly, on any platform.

The native reader is the extension module ``_tamarack``; this package re-exports it and adds
what users of the data expect around it.
"""

from _tamarack import (
    ColumnSchema,
    EncryptionMode,
    FormatVersion,
    InvalidPasswordError,
    InvalidSdfError,
    LazyLob,
    LazyLobChunkIterator,
    SqlceDatabase,
    TableRowIterator,
    UnsupportedEncryptionModeError,
)

__all__ = [
    "ColumnSchema",
    "EncryptionMode",
    "FormatVersion",
    "InvalidPasswordError",
    "InvalidSdfError",
    "LazyLob",
    "LazyLobChunkIterator",
    "SqlceDatabase",
    "TableRowIterator",
    "UnsupportedEncryptionModeError",
]
