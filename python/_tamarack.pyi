"""Native reader for SQL Server Compact (.sdf) database files."""

import datetime
import decimal
import enum
import os
import sys
import uuid
from types import TracebackType
from typing import ClassVar, Literal, TypeAlias, final, overload

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

_Value: TypeAlias = (
    None | bool | int | float | str | bytes | datetime.datetime | decimal.Decimal | uuid.UUID | LazyLob
)
"""One column value of a row (``tamarack.RowValue``)."""

_Row: TypeAlias = dict[str, _Value]

_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
"""A file system path, as os.fsencode takes it."""

class UnsupportedEncryptionModeError(ValueError):
    """Raised for an encryption mode the reader cannot use."""

class InvalidPasswordError(ValueError):
    """Raised when a file needs a password that was not given, or the password is wrong."""

class InvalidSdfError(ValueError):
    """Raised for a file that is not a valid or undamaged .sdf database."""

class NotAnSdfError(InvalidSdfError):
    """Raised for a file that is not a SQL Server Compact database at all."""

class PasswordRequiredError(InvalidPasswordError):
    """Raised when an encrypted file is opened without a password."""

class PasswordTooLongError(ValueError):
    """Raised for a password longer than any the format can hold."""

class NoSuchTableError(IndexError):
    """Raised for a table name that the database does not hold."""

class SdfIOError(OSError):
    """Raised when reading the file fails: it cannot be opened or sized, the system refuses a
    read, or it is shorter than when it was opened. errno, strerror and filename are set."""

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
    def __repr__(self) -> str: ...

@final
class LazyLob:
    """A long ntext or image value, read on demand."""

    __hash__: ClassVar[None]  # type: ignore[assignment]

    @property
    def size(self) -> int:
        """Stored length in bytes (for ntext not characters); reads no data."""
    @property
    def is_text(self) -> bool:
        """True for ntext (``read()`` gives str), False for image (bytes)."""
    def read(self) -> str | bytes:
        """The whole value: str for ntext, bytes for image.

        Raises InvalidSdfError when its page chain is damaged, OSError when the file cannot be
        read, UnicodeDecodeError for text holding a lone surrogate."""
    def read_chunks(self) -> LazyLobChunkIterator:
        """The stored bytes of the value, one long-value page at a time (each step raises as
        read() does)."""
    def __eq__(self, other: object) -> bool: ...
    def __repr__(self) -> str: ...

@final
class TableRowIterator:
    """Lazy row-by-row iterator over a table, produced by SqlceDatabase.iterate_table()."""

    def __iter__(self) -> TableRowIterator: ...
    def __next__(self) -> _Row:
        """The next row; raises InvalidSdfError for a damaged row (once; the next call goes on
        with the row after it) and StopIteration at the end."""
    def __repr__(self) -> str: ...
    @property
    def failed_at(self) -> tuple[int, int] | None:
        """(page, slot) of the row whose error the last __next__ raised, or None."""
    @property
    def row_at(self) -> tuple[int, int] | None:
        """(page, slot) of the row the last __next__ returned, or None."""

class Severity(str, enum.Enum):
    """How much a problem weighs: NOTE changes no read of the file's content (the file still counts as sound), DAMAGE does."""

    NOTE = "note"
    DAMAGE = "damage"

class ProblemKind(str, enum.Enum):
    """What an integrity check found wrong, by the structure it lies in."""

    HEADER_CHECKSUM = "header_checksum"
    PAGE_LIST = "page_list"
    PAGE_CHECKSUM = "page_checksum"
    WRONG_PAGE = "wrong_page"
    ROW = "row"
    VALUE = "value"
    ROW_COUNT = "row_count"
    INDEX = "index"
    CONSTRAINT = "constraint"
    CONSTRAINT_VIOLATION = "constraint_violation"
    UNUSED_PAGE_DAMAGED = "unused_page_damaged"
    @property
    def severity(self) -> Severity:
        """How much a problem of this kind weighs (a Severity)."""

@final
class IntegrityProblem:
    """One problem found by SqlceDatabase.check()."""

    @property
    def kind(self) -> ProblemKind: ...
    @property
    def severity(self) -> Severity: ...
    @property
    def table(self) -> str | None: ...
    @property
    def page(self) -> int | None: ...
    @property
    def slot(self) -> int | None: ...
    @property
    def message(self) -> str: ...

@final
class ArrowBatch:
    """One batch of rows as Arrow columns, produced by iterating an ArrowTableStream."""

    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]:
        """Hand the batch over as Arrow PyCapsules (schema, array); possible once."""
    @property
    def num_rows(self) -> int: ...

@final
class ArrowBatchIterator:
    """Iterator over the batches of one walk over a table."""

    def __iter__(self) -> ArrowBatchIterator: ...
    def __next__(self) -> ArrowBatch:
        """The next batch, decoded without holding the GIL; InvalidSdfError naming the row for
        a damaged row (the walk then stays failed)."""

@final
class ArrowTableStream:
    """A table's rows as Arrow data, produced by SqlceDatabase.read_arrow(). Every
    __arrow_c_stream__ call or iteration starts a new walk from the first row."""

    def __arrow_c_schema__(self) -> object:
        """The schema of the batches as an Arrow PyCapsule."""
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """A new Arrow C stream over the rows as a PyCapsule; the requested schema is not
        applied. A damaged row fails the stream (ArrowInvalid in pyarrow) with InvalidSdfError's
        message."""
    def __iter__(self) -> ArrowBatchIterator: ...
    def null_counts(self) -> list[int]:
        """The number of NULLs in each of the stream's columns, in their order, counted in one
        walk over the rows (nothing is kept)."""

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
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __repr__(self) -> str: ...
    @property
    def nullable(self) -> bool: ...
    @property
    def default(self) -> str | None:
        """The default's expression text as the file stores it, or None."""
    @property
    def identity(self) -> bool: ...
    @property
    def rowguid(self) -> bool: ...
    @property
    def identity_seed(self) -> int | None: ...
    @property
    def identity_increment(self) -> int | None: ...

@final
class TextRowChunks:
    """Iterator over a table's rows as CSV or JSON Lines text, produced by
    SqlceDatabase.text_row_chunks()."""

    def __iter__(self) -> TextRowChunks: ...
    def __next__(self) -> tuple[str, int]: ...

@final
class SqlScriptPieces:
    """Iterator over the INSERT statements of a table's rows in a SQL script, produced by
    SqlceDatabase.sql_script_pieces()."""

    def __iter__(self) -> SqlScriptPieces: ...
    def __next__(self) -> tuple[str, int]: ...
    @property
    def rows(self) -> int:
        """The rows written so far."""
    @property
    def notes(self) -> list[tuple[int, int]]:
        """(column, count) of the values written with a change (tsql: NaN or an infinity as
        NULL; postgresql: U+0000 and lone surrogates as U+FFFD), in the order each column was
        first noted."""
    @property
    def identity_extreme(self) -> int | None:
        """The largest (smallest, when not identity_rising) integer of the identity column
        written so far, or None."""

@final
class SqliteRowBatches:
    """Iterator over a table's rows in batches of SQLite-ready tuples, produced by SqlceDatabase.sqlite_row_batches()."""

    def __iter__(self) -> SqliteRowBatches: ...
    def __next__(self) -> tuple[list[tuple[int | float | str | bytes | LazyLob | None, ...]], bool]: ...
    @property
    def losses(self) -> list[tuple[int | None, int | None, str, str | None]]:
        """What a salvaging walk stepped past so far: (page, slot, reason, column), page and slot
        None for a loss of no one row."""
    @property
    def places(self) -> list[tuple[int | None, int | None]]:
        """(page, slot) of each row of the last batch of a salvaging walk."""

@final
class PrimaryKey:
    """The primary key of a table."""

    @property
    def name(self) -> str: ...
    @property
    def columns(self) -> list[str]: ...
    def __eq__(self, other: object) -> bool: ...
    def __repr__(self) -> str: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class IndexSchema:
    """One index of a table."""

    @property
    def name(self) -> str: ...
    @property
    def columns(self) -> list[str]: ...
    @property
    def unique(self) -> bool: ...
    @property
    def primary_key(self) -> bool: ...
    def __eq__(self, other: object) -> bool: ...
    def __repr__(self) -> str: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ForeignKey:
    """One foreign key of a table."""

    @property
    def name(self) -> str: ...
    @property
    def columns(self) -> list[str]: ...
    @property
    def referred_table(self) -> str: ...
    @property
    def referred_columns(self) -> list[str]: ...
    @property
    def on_delete(self) -> str:
        """"NO ACTION", "CASCADE", "SET NULL" or "SET DEFAULT"."""
    @property
    def on_update(self) -> str: ...
    def __eq__(self, other: object) -> bool: ...
    def __repr__(self) -> str: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class UniqueConstraint:
    """One unique constraint of a table."""

    @property
    def name(self) -> str: ...
    @property
    def columns(self) -> list[str]: ...
    def __eq__(self, other: object) -> bool: ...
    def __repr__(self) -> str: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class SqlceDatabase:
    """Reads tables, schemas and rows from a .sdf database file."""

    @overload
    def __init__(self, path: _Path, *, cache_bytes: int | None = None, tolerate_damage: bool = False) -> None:
        """Open a .sdf file at the given path (str, bytes or os.PathLike).

        Raises SdfIOError (an OSError) when the file cannot be opened, InvalidSdfError when it is not a
        sound .sdf database, InvalidPasswordError when it is encrypted. With tolerate_damage (for
        reading what is left of a damaged file, as tamarack.salvage does) a page map reference
        past the end of the file counts as no page and is noted (take_damage_notes) instead of
        raising, and a long value whose pages cannot be found raises when it is read, not when
        its row is."""
    @overload
    def __init__(
        self, path: _Path, password: str, *, cache_bytes: int | None = None, tolerate_damage: bool = False
    ) -> None:
        """Open a password-protected .sdf file, auto-detecting its encryption mode.

        Raises InvalidPasswordError for a wrong password, UnsupportedEncryptionModeError for an
        encryption field no mode matches, and the errors of the one-argument form."""
    def list_tables(self) -> list[str]:
        """Return the names of all tables in the database."""
    def table_schema(self, table_name: str) -> list[ColumnSchema]:
        """Return the column schema of a table; IndexError for an unknown table."""
    def primary_key(self, table_name: str) -> PrimaryKey | None:
        """Return the primary key of a table, or None."""
    def indexes(self, table_name: str) -> list[IndexSchema]:
        """Return the indexes of a table."""
    def foreign_keys(self, table_name: str) -> list[ForeignKey]:
        """Return the foreign keys of a table."""
    def unique_constraints(self, table_name: str) -> list[UniqueConstraint]:
        """Return the unique constraints of a table."""
    def read_table(self, table_name: str, *, money_as_decimal: bool = False) -> list[_Row]:
        """Return every row of a table as a list of column-name -> value mappings.

        Money is a float (the nearest one) unless money_as_decimal, then an exact Decimal with
        four digits after the point. Raises IndexError for an unknown table, InvalidSdfError for
        a damaged row."""
    def sqlite_row_batches(self, table_name: str, batch_rows: int = 1024, *,
                           salvage: bool = False) -> SqliteRowBatches:
        """Iterate over a table's rows in batches: (rows, needs_care), rows a list of tuples of
        values SQLite stores as they are (None, int, float, str, bytes); needs_care is true when a
        batch holds a long value (a LazyLob) or text with a lone surrogate. With salvage, a row
        that cannot be read is stepped past and a damaged value is None, each listed in the
        iterator's losses."""
    def text_row_chunks(
        self,
        table_name: str,
        format: str,
        *,
        bytes_format: str = "base64",
        delimiter: str = ",",
        null: str = "",
        escape_formulas: bool = False,
        keys: list[str] = ...,
        real_columns: list[bool] = ...,
        columns: list[str] | None = None,
        chunk_rows: int = 1000,
        threads: int | None = None,
    ) -> TextRowChunks:
        """Iterate over a table's rows as CSV (format 'csv') or JSON Lines ('jsonl') text in
        the forms of tamarack.dump: (text, rows) chunks of up to chunk_rows rows, formatted
        without the GIL; only the named columns, in their order, when columns is given
        (KeyError for a name that is no column, ValueError for one named twice). keys are the
        JSON texts before each value written ('"name": '); real_columns flags the real
        columns written. threads write the chunks (default: the usable cores; 1 writes
        each chunk as it is asked for). A damaged row raises after the chunk of the rows before
        it."""
    def sql_script_pieces(
        self,
        table_name: str,
        dialect: str,
        insert_head: str,
        *,
        identity_column: int | None = None,
        identity_rising: bool = True,
        threads: int | None = None,
    ) -> SqlScriptPieces:
        """Iterate over the INSERT statements of a table's rows in a SQL script of dialect
        'tsql', 'postgresql' or 'sqlite' (the forms of tamarack.sql_script), each statement
        starting with insert_head: (text, rows) pieces of about a megabyte, written without the
        GIL by threads threads (default: the usable cores; the text is the same whatever the
        number). identity_column names the column whose extreme the iterator keeps. Raises
        ValueError for an unknown dialect, IndexError for an unknown table, and InvalidSdfError
        for a damaged row after the pieces of the rows before it."""
    def iterate_table(self, table_name: str, *, money_as_decimal: bool = False) -> TableRowIterator:
        """Lazily iterate over the rows of a table, decoding one row at a time.

        money_as_decimal as for read_table. Raises IndexError for an unknown table,
        InvalidSdfError when the first row is damaged."""
    def row_count(self, table_name: str) -> int:
        """Return the number of rows in a table; IndexError for an unknown table."""
    @property
    def trim_nchar(self) -> bool:
        """Whether rows read from here on give nchar (fixed-width) text without the spaces
        that pad it to its width; False (as stored) unless set."""
    @trim_nchar.setter
    def trim_nchar(self, value: bool) -> None: ...
    def read_arrow(
        self,
        table_name: str,
        columns: list[str] | None = None,
        batch_rows: int = 65536,
        *,
        threads: int | None = None,
        share: tuple[int, int] | None = None,
    ) -> ArrowTableStream:
        """Return the rows of a table as Arrow data (the Arrow PyCapsule interface), typed from
        the declared schema; columns picks and orders columns; threads decode the batches
        (default: the usable cores; 1 decodes each batch as it is asked for), which still
        arrive in storage order.

        share=(i, n) reads only the rows whose heads lie in the i-th of n near-equal runs of
        consecutive pages of the table's page list, decoded on the calling thread: the n shares
        together hold every row once, so independent readers may each take one. A damaged row is
        named by its place from the share's first page ("row N from page index F of table T").
        No one adds the shares up, so each is checked on its own: every share raises
        InvalidSdfError when the table's page list names a logical id the page map does not
        place (that page's rows are in no share), and the last share (i = n - 1), after its
        rows, counts the row heads of every page of the list (slot directories, each page
        verified) and raises as a whole read does when they fall short of the stored row count.

        Raises IndexError for an unknown table, KeyError naming an unknown column, ValueError
        for a column chosen twice, batch_rows or threads below 1, or a share outside
        0 <= i < n <= 2**24."""
    def get_encryption_mode(self) -> EncryptionMode:
        """Return the encryption mode the database file was opened with."""
    @staticmethod
    def get_encryption_mode_from_file(path: _Path) -> EncryptionMode:
        """Return the encryption mode of a .sdf file without opening it."""
    def resolved_encryption_mode(self) -> EncryptionMode:
        """Return the encryption mode that was actually resolved by matching the password."""
    def get_format_version(self) -> FormatVersion:
        """Return the format version of the database file."""
    @staticmethod
    def get_format_version_from_file(path: _Path) -> FormatVersion:
        """Return the format version of a .sdf file without opening it."""
    def lost_rows(self) -> list[tuple[str | None, int, int, int, bytes]]:
        """Rows no table can take, in a database opened with tolerate_damage: (table or None,
        owner root page id, page, slot, record bytes); empty for a strict database."""
    def tables_held_aside(self) -> list[tuple[str, str]]:
        """Tables of a database opened with tolerate_damage whose column definitions are
        incomplete, with why; they are not listed and their rows are in lost_rows()."""
    def adopt_schema_from(self, other: SqlceDatabase) -> list[str]:
        """Take other's column definitions for the tables held aside that agree with it."""
    def recover_rows(self) -> list[tuple[str, int, int, str, _Row]]:
        """Rows left behind outside the live rows: (table, page, slot, source, row) with source
        'stale_page' or 'free_slot'."""
    def take_damage_notes(self) -> list[str]:
        """What a database opened with tolerate_damage stepped past since the last call, in
        words: each reference to a page past the end of the file. Always empty otherwise."""
    def check(self) -> list[IntegrityProblem]:
        """Check the whole file as an integrity check does; return the problems found (an empty
        list for a sound file)."""
    def export_decrypted(self) -> bytes:
        """Return the raw bytes of the database file with encryption removed."""
    def export_decrypted_into(self, buffer: Buffer) -> None:
        """Write the database file with encryption removed into buffer, a writable contiguous
        buffer (bytearray, mmap, NumPy array) of exactly the file's size; ValueError for another
        size."""
    def export_decrypted_to(self, path: _Path) -> None:
        """Write the database file with encryption removed to a new file, page by page."""
    def close(self) -> None:
        """Release the file and every cached page; later calls raise ValueError."""
    @property
    def closed(self) -> bool:
        """Whether close() has been called."""
    def __enter__(self) -> SqlceDatabase: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> Literal[False]: ...
    @staticmethod
    def verify_password(path: _Path, password: str) -> bool:
        """Check whether the password matches a .sdf file, trying all known encryption modes."""
    @staticmethod
    def verify_password_with_mode(path: _Path, password: str, mode: EncryptionMode) -> bool:
        """Check whether the password matches a .sdf file under a specific encryption mode."""
    def __repr__(self) -> str: ...
