"""Native reader for SQL Server Compact (.sdf) database files."""

from typing import Any, ClassVar, final, overload

class UnsupportedEncryptionModeError(ValueError):
    """Raised for an encryption mode the reader cannot use."""

class InvalidPasswordError(ValueError):
    """Raised when a file needs a password that was not given, or the password is wrong."""

class InvalidSdfError(ValueError):
    """Raised for a file that is not a valid or undamaged .sdf database."""

@final
class EncryptionMode:
    """Encryption mode of a .sdf database file."""

    NONE: ClassVar[EncryptionMode]
    TRIPLE_DES_SHA1: ClassVar[EncryptionMode]
    AES128_SHA1: ClassVar[EncryptionMode]
    AES128_SHA256: ClassVar[EncryptionMode]
    AES256_SHA512: ClassVar[EncryptionMode]
    __members__: ClassVar[dict[str, EncryptionMode]]

    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

@final
class FormatVersion:
    """Format version of a .sdf database file."""

    UNKNOWN: ClassVar[FormatVersion]
    SQLCE_30: ClassVar[FormatVersion]
    SQLCE_35: ClassVar[FormatVersion]
    SQLCE_35_SP2: ClassVar[FormatVersion]
    SQLCE_40: ClassVar[FormatVersion]
    __members__: ClassVar[dict[str, FormatVersion]]

    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

@final
class LazyLobChunkIterator:
    """Lazy iterator over the chunks (LOB pages) of a LazyLob, produced by LazyLob.read_chunks()."""

    def __iter__(self) -> LazyLobChunkIterator: ...
    def __next__(self) -> bytes: ...
    def __len__(self) -> int: ...

@final
class LazyLob:
    """A long ntext or image value, read on demand."""

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def read(self) -> str | bytes:
        """The whole value: str for ntext, bytes for image."""
    def read_chunks(self) -> LazyLobChunkIterator:
        """The stored bytes of the value, one long-value page at a time."""
    def __eq__(self, other: object) -> bool: ...
    def __repr__(self) -> str: ...

@final
class TableRowIterator:
    """Lazy row-by-row iterator over a table, produced by SqlceDatabase.iterate_table()."""

    def __iter__(self) -> TableRowIterator: ...
    def __next__(self) -> dict[str, Any]: ...

@final
class ColumnSchema:
    """Describes a single column of a table."""

    @property
    def ordinal(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def type_name(self) -> str: ...
    @property
    def declared_size(self) -> int | None: ...
    @property
    def precision(self) -> int | None: ...
    @property
    def scale(self) -> int | None: ...

@final
class SqlceDatabase:
    """Reads tables, schemas and rows from a .sdf database file."""

    @overload
    def __init__(self, path: str) -> None:
        """Open a .sdf file at the given path."""
    @overload
    def __init__(self, path: str, password: str) -> None:
        """Open a password-protected .sdf file, auto-detecting its encryption mode."""
    def list_tables(self) -> list[str]:
        """Return the names of all tables in the database."""
    def table_schema(self, table_name: str) -> list[ColumnSchema]:
        """Return the column schema of a table."""
    def read_table(self, table_name: str) -> list[dict[str, Any]]:
        """Return every row of a table as a list of column-name -> value mappings."""
    def iterate_table(self, table_name: str) -> TableRowIterator:
        """Lazily iterate over the rows of a table, decoding one row at a time."""
    def row_count(self, table_name: str) -> int:
        """Return the number of rows in a table."""
    def get_encryption_mode(self) -> EncryptionMode:
        """Return the encryption mode the database file was opened with."""
    @staticmethod
    def get_encryption_mode_from_file(path: str) -> EncryptionMode:
        """Return the encryption mode of a .sdf file without opening it."""
    def resolved_encryption_mode(self) -> EncryptionMode:
        """Return the encryption mode that was actually resolved by matching the password."""
    def get_format_version(self) -> FormatVersion:
        """Return the format version of the database file."""
    @staticmethod
    def get_format_version_from_file(path: str) -> FormatVersion:
        """Return the format version of a .sdf file without opening it."""
    def export_decrypted(self) -> bytes:
        """Return the raw bytes of the database file with encryption removed."""
    @staticmethod
    def verify_password(path: str, password: str) -> bool:
        """Check whether the password matches a .sdf file, trying all known encryption modes."""
    @staticmethod
    def verify_password_with_mode(path: str, password: str, mode: EncryptionMode) -> bool:
        """Check whether the password matches a .sdf file under a specific encryption mode."""
