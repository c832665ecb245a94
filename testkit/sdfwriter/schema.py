"""The declarative description of a database: tables, columns, rows, and the
catalog's index and constraint records.

A `Column` carries what the catalog stores for it: the type code, the stored
size in *bytes* (an nvarchar(50) column has size 100), precision, scale, the
catalog ordinal and whether it is nullable.  The helper functions below
(`nvarchar("Name", 50)`, `numeric("Price", 10, 2)`, ...) fill in the sizes the
engine writes, so most tests never spell out a size.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Iterable, Mapping, Sequence

# Column type codes as the catalog stores them.
TINYINT = 0
SMALLINT = 1
INT = 3
BIGINT = 5
NCHAR = 7
NVARCHAR = 8
NTEXT = 9
BINARY = 10
VARBINARY = 11
IMAGE = 12
DATETIME = 13
UNIQUEIDENTIFIER = 14
BIT = 15
REAL = 16
FLOAT = 17
MONEY = 18
NUMERIC = 19
ROWVERSION = 20

# Codes the engine uses in its own catalog for unsigned 16- and 32-bit
# columns; a reader of user tables treats them (and any code above 20) as
# unknown and hands back the raw bytes.
UNSIGNED_SMALLINT = 2
UNSIGNED_INT = 4

VARIABLE_TYPES = frozenset({NVARCHAR, NTEXT, VARBINARY, IMAGE})
LONG_VALUE_TYPES = frozenset({NTEXT, IMAGE})

# Width in the fixed part of a row, for the types whose width does not come
# from the column's size.
FIXED_WIDTHS = {
    TINYINT: 1,
    SMALLINT: 2,
    INT: 4,
    REAL: 4,
    BIGINT: 8,
    DATETIME: 8,
    FLOAT: 8,
    MONEY: 8,
    ROWVERSION: 8,
    UNIQUEIDENTIFIER: 16,
    NUMERIC: 19,
}

# The size the engine stores in the catalog for each type when the declared
# type does not fix one (nvarchar and friends take 2 bytes a character;
# ntext and image store 8000, bit stores 2).
DEFAULT_SIZES = {
    TINYINT: 1,
    SMALLINT: 2,
    INT: 4,
    BIGINT: 8,
    NCHAR: 2,
    NVARCHAR: 8000,
    NTEXT: 8000,
    BINARY: 1,
    VARBINARY: 8000,
    IMAGE: 8000,
    DATETIME: 8,
    UNIQUEIDENTIFIER: 16,
    BIT: 2,
    REAL: 4,
    FLOAT: 8,
    MONEY: 8,
    NUMERIC: 19,
    ROWVERSION: 8,
}


def fixed_width(type_code: int, size: int) -> int:
    """Width of a fixed-width column in the row, as a reader computes it."""
    if type_code in FIXED_WIDTHS:
        return FIXED_WIDTHS[type_code]
    if type_code in (NCHAR, BINARY):
        return size or 1
    return size or 4


# ---------------------------------------------------------------------------
# Value wrappers
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Raw:
    """Bytes written exactly as given in the column's place in the row.

    For a fixed-width column they must be exactly the column's width; for a
    variable-length column they are the column's bytes in the variable data
    (for ntext/image that includes the 8-byte length header), and
    `single_byte` sets bit 15 of its offset entry.
    """

    data: bytes
    single_byte: bool = False


@dataclass(frozen=True)
class SingleByteText:
    """Text stored one byte per character (offset entry bit 15 set).

    Every character must be U+0000..U+00FF.  Works for nvarchar and ntext.
    """

    text: str


@dataclass(frozen=True)
class Utf16Text:
    """Text stored as UTF-16LE even when it would fit one byte a character."""

    text: str


# ---------------------------------------------------------------------------
# Schema objects
# ---------------------------------------------------------------------------


@dataclass
class Column:
    name: str
    type_code: int
    size: int | None = None  # stored size in bytes; None = engine default
    precision: int | None = None
    scale: int | None = None
    ordinal: int | None = None  # catalog ordinal; None = position in table
    nullable: bool = True
    default: str | None = None  # SysColumnDefault text as the engine keeps it, e.g. "(0)\r\n"
    identity: tuple[int, int] | None = None  # (seed, increment) of an IDENTITY column
    rowguid: bool = False  # the table's ROWGUIDCOL

    def stored_size(self) -> int:
        if self.size is not None:
            return self.size
        return DEFAULT_SIZES.get(self.type_code, 4)


@dataclass
class Index:
    """An index catalog record (kind 2) over `columns` in key order; the writer
    also gives it a root page of kind 0x60 (its B-tree, which is not written)."""

    name: str
    columns: Sequence[str] = ()
    unique: bool = True


@dataclass
class Constraint:
    """A constraint catalog record (kind 8): primary key (type 0), unique (1) or
    foreign key (2); `index` names the table's index that backs it, a foreign
    key's `columns` are its own key columns (SysConstraintKey) and it refers to
    `target_index` of `target_table`. Actions: 0 NO ACTION, 1 CASCADE,
    2 SET NULL, 3 SET DEFAULT; 0xFFFFFFFF on every other kind. Default
    constraints (type 3) are written for every column with a default."""

    name: str
    index: str | None = None
    target_table: str | None = None
    target_index: str | None = None
    constraint_type: int = 0
    on_delete: int = 0xFFFFFFFF
    on_update: int = 0xFFFFFFFF
    columns: Sequence[str] = ()


PRIMARY_KEY = 0
UNIQUE = 1
FOREIGN_KEY = 2
DEFAULT = 3
NO_ACTION, CASCADE, SET_NULL, SET_DEFAULT = 0, 1, 2, 3

# The values an identity column of each type can take, kept in its table's root page.
IDENTITY_RANGES = {
    TINYINT: (0, 255),
    SMALLINT: (-(2**15), 2**15 - 1),
    INT: (-(2**31), 2**31 - 1),
    BIGINT: (-(2**63), 2**63 - 1),
}


def primary_key(name: str, columns: Sequence[str]) -> tuple[Index, Constraint]:
    """The index and constraint records of a primary key (as the engine names
    the index after the constraint)."""
    return Index(name, columns, unique=True), Constraint(name, index=name, constraint_type=PRIMARY_KEY)


def unique_key(name: str, columns: Sequence[str]) -> tuple[Index, Constraint]:
    return Index(name, columns, unique=True), Constraint(name, index=name, constraint_type=UNIQUE)


def foreign_key(
    name: str,
    columns: Sequence[str],
    target_table: str,
    target_index: str,
    *,
    index: str | None = None,
    on_delete: int = NO_ACTION,
    on_update: int = NO_ACTION,
) -> Constraint:
    """A foreign key on `columns` referring to `target_index` of `target_table`;
    `index` names an index of the table that backs it, if there is one."""
    return Constraint(
        name, index=index, target_table=target_table, target_index=target_index,
        constraint_type=FOREIGN_KEY, on_delete=on_delete, on_update=on_update, columns=columns,
    )


@dataclass
class CatalogRecord:
    """A free-form catalog record: `kind` is the SysObjectType code and
    `values` maps catalog column names (SysObjectName, SysTablePageId, ...)
    to values; every column not named is null.  Strings for SysObjectOwner,
    SysObjectName and the other text columns are encoded like the catalog's
    own names.  Use it for records a test wants to look odd: a table record
    without page id, a second table of the same name, a kind code of 16."""

    kind: int
    values: Mapping[str, Any] = field(default_factory=dict)


@dataclass
class Table:
    """One user table.

    `rows` is any iterable of row tuples (values in the order of `columns`)
    or dicts (column name -> value; missing columns are null).  It is
    consumed once, so a generator works for large tables.

    Layout knobs (all optional):
      rows_per_page      at most this many rows start on one data page
      page_fill          at most this many bytes of records on one page
      row_fragments      int, or {row_index: n}: split those rows into n
                         fragments (a chain of n-1 continuation hops)
      fragments_on_separate_pages
                         put every continuation fragment on a page of its own
      split_at_page_end  like the engine, fill a page's last bytes with the
                         head of a row that continues on the next page
      root_form          "auto" (direct up to 33 pages, else bitmap),
                         "direct" or "bitmap"
      root_entry_count   override the entry count field of a direct root
      stored_row_count   the count written at root offset 388 (None = real)
      free_slots         free directory entries added to every data page
      duplicate_pages    indices into the page list named a second time
      owner_id           owner written at data page offset 16 (None = the
                         table's root page id, as the engine does)
      stale_copy_pages   indices into the page list of data pages the
                         writer also leaves an older copy of (same rows,
                         same id and owner; the map names the current one)
    """

    name: str
    columns: Sequence[Column]
    rows: Iterable[Sequence[Any] | Mapping[str, Any]] = ()
    indexes: Sequence[Index] = ()
    constraints: Sequence[Constraint] = ()
    rows_per_page: int | None = None
    page_fill: int | None = None
    row_fragments: int | Mapping[int, int] = 1
    fragments_on_separate_pages: bool = False
    split_at_page_end: bool = True
    root_form: str = "auto"
    root_entry_count: int | None = None
    stored_row_count: int | None = None
    free_slots: int = 0
    duplicate_pages: Sequence[int] = ()
    owner_id: int | None = None
    stale_copy_pages: Sequence[int] = ()


@dataclass
class Database:
    tables: Sequence[Table] = ()
    extra_catalog_records: Sequence[CatalogRecord] = ()


# ---------------------------------------------------------------------------
# Column helpers: the sizes the engine stores for each declared type
# ---------------------------------------------------------------------------


def tinyint(name: str, **kw) -> Column:
    return Column(name, TINYINT, **kw)


def smallint(name: str, **kw) -> Column:
    return Column(name, SMALLINT, **kw)


def int_(name: str, **kw) -> Column:
    return Column(name, INT, **kw)


def bigint(name: str, **kw) -> Column:
    return Column(name, BIGINT, **kw)


def nchar(name: str, chars: int, **kw) -> Column:
    return Column(name, NCHAR, size=2 * chars, **kw)


def nvarchar(name: str, chars: int = 4000, **kw) -> Column:
    return Column(name, NVARCHAR, size=2 * chars, **kw)


def ntext(name: str, **kw) -> Column:
    return Column(name, NTEXT, **kw)


def binary(name: str, length: int, **kw) -> Column:
    return Column(name, BINARY, size=length, **kw)


def varbinary(name: str, length: int = 8000, **kw) -> Column:
    return Column(name, VARBINARY, size=length, **kw)


def image(name: str, **kw) -> Column:
    return Column(name, IMAGE, **kw)


def datetime_(name: str, **kw) -> Column:
    return Column(name, DATETIME, **kw)


def uniqueidentifier(name: str, **kw) -> Column:
    return Column(name, UNIQUEIDENTIFIER, **kw)


def bit(name: str, **kw) -> Column:
    return Column(name, BIT, **kw)


def real(name: str, **kw) -> Column:
    return Column(name, REAL, **kw)


def float_(name: str, **kw) -> Column:
    return Column(name, FLOAT, **kw)


def money(name: str, **kw) -> Column:
    return Column(name, MONEY, **kw)


def numeric(name: str, precision: int = 18, scale: int = 0, **kw) -> Column:
    return Column(name, NUMERIC, precision=precision, scale=scale, **kw)


def rowversion(name: str, **kw) -> Column:
    return Column(name, ROWVERSION, **kw)


def unknown(name: str, type_code: int, size: int = 4, **kw) -> Column:
    """A column of a type code a reader does not know (2, 4, 6, 21, ...):
    its values are raw bytes of `size` bytes (or ints, packed unsigned)."""
    return Column(name, type_code, size=size, **kw)
