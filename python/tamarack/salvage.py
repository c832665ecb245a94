"""Reading what can still be read from a damaged file, with every loss written down.

``tamarack.open(path, salvage=True)`` gives a ``SalvagedDatabase``: the same database object,
whose ``read_table`` and ``iterate_table`` step past what cannot be read instead of failing, and
note each loss in ``losses``. A row whose bytes cannot be joined or decoded is left out; a long
value that cannot be read (its pages unmapped or past the end of the file) is given as ``None``
in a row that is kept; rows that the table's root page counts and no page holds are noted once,
at the end of the table.

Damage met before any row is read is stepped past too. A file cut short, or a damaged page map,
may name pages past the end of the file for the catalog or for a table's page list: the open
reads the catalog as far as it goes and notes each such page (a loss of no table), and a table
is read from the pages its list still has, each page it lost noted against the table. A page
that fails its verification (its checksum, or its kind, own logical id or owner) is lost the same
way, and so are the bytes past the last whole page of a file whose size is not whole pages.
Without salvage nothing is ever left out: every such case raises.

A row is never made up. A table whose column definitions may be incomplete (a lost catalog page
cut its records, its ordinals skip, a key names a column no record has, or no column is left)
is not read as a table: decoding its rows with the columns that are left would shift every value
after the gap. It is left out of ``list_tables``, one loss names it, and its rows are in
``lost_and_found()`` with the rows of data pages whose owner no table record names any more
(``LostRow``). A file of the same schema can give such tables back their columns
(``tamarack.open(path, salvage=True, schema_from=OTHER)``). Damaged key and index records leave
that key out, noted; a stored value out of its type's range costs its row, noted.

Every output reads a salvaged database through the same walk: its ``read_arrow``,
``text_row_chunks``, ``sqlite_row_batches`` and ``sql_script_pieces`` give the rows of ``iterate_table`` in the forms of
the native paths (``tamarack.salvage_streams``), so Parquet, PostgreSQL, the text dumps, the SQL
scripts and SQLite all keep the same rows and the losses are noted once. ``tamarack.salvage_report``
sums the losses up and writes the report beside the data.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass
from functools import partial
from typing import Any, TypeVar

from _tamarack import (
    ArrowTableStream,
    ForeignKey,
    IndexSchema,
    InvalidSdfError,
    LazyLob,
    PrimaryKey,
    SdfIOError,
    SqlceDatabase,
    SqlScriptPieces,
    UniqueConstraint,
)

from . import salvage_streams
from .values import Row

SqliteRow = tuple[int | float | str | bytes | LazyLob | None, ...]
_Keys = TypeVar("_Keys")  # what a key reader gives: a list of keys, or a key or None
_Read = TypeVar("_Read")  # what a read whose page-map notes are losses of one table gives
_Piece = TypeVar("_Piece")
"""A piece of an output that a walk gives: a text chunk or an Arrow batch."""

SALVAGE_REPORT_TABLE = "_tamarack_salvage_report"
"""The table of a SQLite export that lists the losses of a salvaged database."""

LOST_AND_FOUND_TABLE = "lost_and_found"
"""The table of a SQLite export that holds the rows no table can take (``LostRow``)."""

# What reading a damaged file may raise for one row or one value: the file's own errors, and the
# page errors of a file cut short. Anything else (a MemoryError, a bug) is not a loss to note.
_READ_ERRORS = (InvalidSdfError, SdfIOError)
# What turning a stored value into Python may raise for a value out of its type's range (a
# datetime whose year is past 9999): the row is left out and noted, never the read ended.
_VALUE_ERRORS = (ValueError, OverflowError)
# The column types whose values are always in the row, never a long value (LazyLob).
_INLINE_TYPES = frozenset({"tinyint", "smallint", "int", "bigint", "real", "float", "money", "datetime", "numeric",
                           "uniqueidentifier", "bit", "nchar", "nvarchar", "binary", "varbinary", "rowversion"})


@dataclass(frozen=True)
class LostRow:
    """A row that no table of the salvaged database can take, as SQLite's ``.recover`` keeps
    such rows: whose it was, where it was found, and its bytes."""

    table: str | None
    """The table whose rows these are, when a record still names it (its column definitions
    are incomplete); None when no table record names the owner any more."""
    owner_page_id: int
    """The logical id of the owning table's root page, which every data page of it carries."""
    page: int
    """Physical page of the row's first fragment."""
    slot: int
    record: bytes
    """The row's stored record, its fragments joined as a table walk joins them."""
    values: dict[str, object]
    """The values that can be decoded safely. Without a complete list of the table's columns
    no value's place in the record is certain (the null bitmap's width and every offset depend
    on all of them), so this is empty; a schema from a healthy file (``schema_from``) gives such
    a table back under its name instead."""

MAX_SLOTS = 1024
"""Slots a data page has at most. The row walk names a page that it could not read as a whole
by this slot, one past the last; such a loss is a whole page, and is noted with ``slot=None``."""

LOSS_KINDS = ("row", "page", "missing rows", "long value", "keys", "table", "rebuilt")
"""What a loss is: one row whose bytes could not be read or whose value is out of its type's
range (``page`` and ``slot`` name it); a whole page (``page`` names it when the walk met it,
``None`` when the page map or the catalog lost it; ``slot`` is ``None``); rows that the table's
root page counts and no readable page holds (noted once, at the end of the table); a long value
given as None in a row that is kept (``column`` names it); a table's primary key, indexes,
unique constraints or foreign keys, left out; a table not read as a table (held aside, its rows
in ``lost_and_found()``); a page list rebuilt from the data pages that name their owner (what
was lost to make it so is noted beside it: the root or bitmap page)."""

_REBUILT = "its page list was rebuilt from the"
"""What the page map's note says of a page list rebuilt from the pages' owners."""


@dataclass(frozen=True)
class SalvageLoss:
    """Something that could not be read: where it was, and why."""

    table: str
    """The table that lost something; empty for the catalog, which is no table's."""
    page: int | None
    """Physical page of the row, when the loss is about one row."""
    slot: int | None
    """Slot of the row on that page; ``None`` for a loss of a whole page (or of no one row)."""
    reason: str
    column: str | None = None
    """The column of a long value that could not be read, its row kept with None there."""
    kind: str = "page"
    """One of ``LOSS_KINDS``."""


class SalvagedDatabase(SqlceDatabase):
    """A database whose rows are read as far as they can be; see the module's documentation."""

    def __init__(self, path: bytes, password: str | None = None, *, cache_bytes: int | None = None) -> None:
        if password:
            super().__init__(path, password, cache_bytes=cache_bytes, tolerate_damage=True)
        else:
            super().__init__(path, cache_bytes=cache_bytes, tolerate_damage=True)
        self.losses: list[SalvageLoss] = []
        self._note_damage("")
        self._held_aside_noted = False
        self._lost: list[LostRow] | None = None
        self._reads_whole: dict[tuple[str, tuple[str, ...] | None], bool] = {}

    def _note_held_aside(self) -> None:
        """One loss for each table held aside, naming it, once (after any schema was adopted)."""
        if self._held_aside_noted:
            return
        self._held_aside_noted = True
        for table, reason in self.tables_held_aside():
            self.losses.append(SalvageLoss(
                table, None, None, f"not read as a table: {reason}; its rows are in {LOST_AND_FOUND_TABLE}",
                kind="table"))

    def list_tables(self) -> list[str]:
        self._note_held_aside()
        return super().list_tables()

    def adopt_schema_from(self, other: SqlceDatabase) -> list[str]:
        taken = super().adopt_schema_from(other)
        self._lost = None  # the tables taken back hold their rows again
        return taken

    def lost_and_found(self) -> list[LostRow]:
        """The rows no table can take (see ``LostRow``); the first call may read every page of
        the file, later ones give the same rows again."""
        self._note_held_aside()
        if self._lost is None:
            self._lost = [LostRow(table, owner, page, slot, record, {})
                          for table, owner, page, slot, record in self.lost_rows()]
        return list(self._lost)

    def iterate_table(self, table_name: str, *, money_as_decimal: bool = False) -> Iterator[Row]:  # type: ignore[override]
        return self._rows_after(table_name, 0, money_as_decimal=money_as_decimal)

    def _rows_after(self, table_name: str, given: int, *, money_as_decimal: bool) -> Iterator[Row]:
        """The salvaged rows of the table after the first ``given`` rows of its walk (the rows a
        native walk gave before it met damage, each counted whether or not it is read here)."""
        # What schema and key reads stepped past since the last note belongs to no one table.
        # The pages of its list that are past the end are the table's.
        rows = self._losses_of(table_name, partial(super().iterate_table, table_name, money_as_decimal=money_as_decimal))
        # Only a column of these types can hold a long value to check.
        may_hold_long_values = any(c.type_name not in _INLINE_TYPES for c in self.table_schema(table_name))
        try:
            while given:
                try:
                    next(rows)
                except StopIteration:
                    return
                except _READ_ERRORS as error:
                    if rows.failed_at is None or rows.failed_at[1] >= MAX_SLOTS:
                        # No row: a page the native walk would have stopped at.
                        self.losses.append(_row_loss(table_name, rows.failed_at, str(error)))
                        continue
                except _VALUE_ERRORS:
                    pass  # a row of its columns that the native walk gave all the same
                given -= 1
            while True:
                try:
                    row = next(rows)
                except StopIteration:
                    return
                except _READ_ERRORS as error:
                    self.losses.append(_row_loss(table_name, rows.failed_at, str(error)))
                    continue
                except _VALUE_ERRORS as error:
                    # The row decoded; one of its values has no Python form. The walk stands at
                    # the next row already.
                    page, slot = rows.row_at if rows.row_at is not None else (None, None)
                    self.losses.append(
                        SalvageLoss(table_name, page, slot, f"a value out of its type's range: {error}", kind="row")
                    )
                    continue
                yield self._readable(table_name, row, rows.row_at) if may_hold_long_values else row
        finally:
            # A page past the end met while rows are read costs a row or a long value, which is
            # noted with its place; the page map's own note would only repeat it.
            self.take_damage_notes()

    def row_count(self, table_name: str) -> int:
        # What reading the table's root page stepped past is the table's loss.
        return self._losses_of(table_name, partial(super().row_count, table_name))

    def _note_damage(self, table: str) -> None:
        """Note what the page map stepped past since the last call as losses of ``table``."""
        self.losses.extend(
            SalvageLoss(table, None, None, note, kind="rebuilt" if _REBUILT in note else "page")
            for note in self.take_damage_notes()
        )

    def _losses_of(self, table: str, read: Callable[[], _Read]) -> _Read:
        """``read()``, what the page map steps past in it noted as losses of ``table`` (what it
        stepped past before, as losses of no table), whether it returns or raises."""
        self._note_damage("")
        try:
            return read()
        finally:
            self._note_damage(table)

    def _keys_or_loss(self, table_name: str, read: Callable[[str], _Keys], empty: _Keys, what: str) -> _Keys:
        """``read(table_name)``; ``empty``, and one loss noted ("``what`` left out: ..."), when the
        records it reads are damaged: the table is exported without them."""
        try:
            return read(table_name)
        except InvalidSdfError as error:
            self.losses.append(SalvageLoss(table_name, None, None, f"{what} left out: {error}", kind="keys"))
            return empty

    def foreign_keys(self, table_name: str) -> list[ForeignKey]:
        """The table's foreign keys; none, and one loss noted, when they cannot be read (a key
        naming a table whose catalog record was lost): the table is exported without them."""
        return self._keys_or_loss(table_name, super().foreign_keys, [], "foreign keys")

    def primary_key(self, table_name: str) -> PrimaryKey | None:
        """The table's primary key; None, and one loss noted, when its records are damaged."""
        return self._keys_or_loss(table_name, super().primary_key, None, "primary key")

    def indexes(self, table_name: str) -> list[IndexSchema]:
        """The table's indexes; none, and one loss noted, when their records cannot be read."""
        return self._keys_or_loss(table_name, super().indexes, [], "indexes")

    def unique_constraints(self, table_name: str) -> list[UniqueConstraint]:
        """The table's unique constraints; none, and one loss noted, when they cannot be read."""
        return self._keys_or_loss(table_name, super().unique_constraints, [], "unique constraints")

    def salvaged_sqlite_batches(self, table_name: str, batch_rows: int) -> Iterator[tuple[list[SqliteRow], bool]]:
        """The table's rows in batches as ``sqlite_row_batches`` gives them, read in C++ past what
        cannot be read (each loss noted), long values read whole (None, noted, for one that
        cannot be): what an export into SQLite writes."""
        batches = self._losses_of(table_name, partial(super().sqlite_row_batches, table_name, batch_rows, salvage=True))
        noted = 0
        for rows, needs_care in batches:
            losses = batches.losses
            self.losses.extend(_native_loss(table_name, *loss) for loss in losses[noted:])
            noted = len(losses)
            if needs_care:
                rows = [self._readable_values(table_name, row, at) for row, at in zip(rows, batches.places, strict=True)]
            yield rows, needs_care
        losses = batches.losses
        self.losses.extend(_native_loss(table_name, *loss) for loss in losses[noted:])
        # What the page map stepped past while rows were read is noted with their places.
        self.take_damage_notes()

    def _readable_values(self, table: str, row: SqliteRow, at: tuple[int | None, int | None]) -> SqliteRow:
        """The row with each long value read whole, None (and noted) where it cannot be."""
        if not any(isinstance(value, LazyLob) for value in row):
            return row
        values: list[int | float | str | bytes | LazyLob | None] = []
        for index, value in enumerate(row):
            if isinstance(value, LazyLob):
                try:
                    value = value.read()
                except _READ_ERRORS as error:
                    column = self.table_schema(table)[index].name
                    self.losses.append(SalvageLoss(table, at[0], at[1], f"long value of column {column}: {error}", column,
                                                   kind="long value"))
                    value = None
            values.append(value)
        return tuple(values)

    def read_table(self, table_name: str, *, money_as_decimal: bool = False) -> list[Row]:
        if all(c.type_name in _INLINE_TYPES for c in self.table_schema(table_name)):
            # A table without long values is read whole in C++ first; only a read that meets
            # damage is read again row by row, stepping past it.
            self._note_page_list(table_name)
            try:
                rows = super().read_table(table_name, money_as_decimal=money_as_decimal)
            except (*_READ_ERRORS, *_VALUE_ERRORS):
                pass
            else:
                return rows
            finally:
                # What the page map met in the rows is noted with their places by the walk below.
                self.take_damage_notes()
        return list(self.iterate_table(table_name, money_as_decimal=money_as_decimal))

    def _readable(self, table: str, row: Row, at: tuple[int, int] | None) -> Row:
        """The row with each long value that cannot be read replaced by None (and noted)."""
        for column, value in row.items():
            if not isinstance(value, LazyLob):
                continue
            try:
                for _chunk in value.read_chunks():
                    pass
            except _READ_ERRORS as error:
                row[column] = None
                page, slot = at if at is not None else (None, None)
                self.losses.append(
                    SalvageLoss(table, page, slot, f"long value of column {column}: {error}", column, kind="long value")
                )
        return row

    # Every output reads the rows through iterate_table, in its own form, unless the native walk
    # reads the whole table: then salvage keeps exactly the native rows, and the output takes the
    # native path (in C++, on every core).

    def _note_page_list(self, table_name: str) -> None:
        """Read the table's page list, noting what it lost (the pages past the end) as the table's."""
        self._losses_of(table_name, partial(super().iterate_table, table_name))

    def _native_reads_whole(self, table_name: str, columns: list[str] | None) -> bool:
        """Whether the native walk reads every row of the table (of ``columns``) without meeting
        damage, as it does for every table of an intact file; found by one read of those columns
        on every core (the rows decoded and dropped), once per table and columns, unless an
        output already read them natively."""
        key = _walk_key(table_name, columns)
        if key not in self._reads_whole:
            self._note_page_list(table_name)
            self._native_whole(key, super().read_arrow(table_name, columns).null_counts)
        return self._reads_whole[key]

    def _native_whole(self, key: tuple[str, tuple[str, ...] | None], read: Callable[[], _Read]) -> _Read | None:
        """``read()`` of a native walk over the table and columns of ``key``, kept as whether
        the native walk reads them whole: its result, or None when it met damage."""
        try:
            result = read()
        except (*_READ_ERRORS, *_VALUE_ERRORS):
            self._reads_whole[key] = False
            return None
        else:
            self._reads_whole[key] = True
            return result
        finally:
            # What the page map met in the rows is noted with their places by the walk that
            # steps past them.
            self.take_damage_notes()

    def _native_until_damage(
        self, key: tuple[str, tuple[str, ...] | None], native: Iterator[_Piece], rows_in: Callable[[_Piece], int],
        salvaged: Callable[[int], Iterator[_Piece]],
    ) -> Iterator[_Piece]:
        """The pieces (text chunks, Arrow batches) of a native walk over a table not known to be
        whole, given as they come; once the native walk meets damage, those of the walk that
        steps past it (``salvaged(rows given)``), from the row the native walk stopped at.

        An output needs no read of its own then to find the table whole (that read would cost
        about as much as a fast output itself). The two walks read the same page list in the
        same storage order, and the native pieces come out in that order, its threads' shares
        too: the rows the native walk gave are the first rows of the salvaging walk, which steps
        past as many rows (by their place, whatever it makes of them) and goes on with the rest,
        so that no row is given twice or left out and nothing already written is taken back."""
        given = 0
        try:
            for piece in native:
                yield piece
                given += rows_in(piece)
        except (*_READ_ERRORS, *_VALUE_ERRORS):
            self._reads_whole[key] = False
        else:
            self._reads_whole[key] = True
            return
        finally:
            # What the page map met in the rows is noted with their places by the walk that
            # steps past them.
            self.take_damage_notes()
        yield from salvaged(given)

    def read_arrow(  # type: ignore[override]
        self, table_name: str, columns: list[str] | None = None, batch_rows: int = 65536, *,
        threads: int | None = None,
    ) -> ArrowTableStream | salvage_streams.SalvagedArrowStream | salvage_streams.ArrowUntilDamage:
        """The salvaged rows as Arrow data, typed as the native ``read_arrow`` types them: the
        native stream itself for a table it read whole, the walk that steps past damage (pyarrow
        is needed; ``threads`` is unused) for one whose native walk met damage, and for a table
        not read yet a stream whose batches are the native ones until the native walk meets
        damage (``_native_until_damage``)."""
        key = _walk_key(table_name, columns)
        if key in self._reads_whole:
            return self._known_arrow(table_name, columns, batch_rows, threads)
        self._note_page_list(table_name)
        native = super().read_arrow(table_name, columns, batch_rows, threads=threads)

        def salvaged(given: int) -> Iterator[Any]:
            return iter(salvage_streams.SalvagedArrowStream(
                self, table_name, columns, batch_rows, native,
                rows=lambda: self._rows_after(table_name, given, money_as_decimal=True)))

        def null_counts() -> list[int]:
            # Counts give nothing before their end: the native ones, unless that walk meets damage.
            counts = self._native_whole(key, native.null_counts)
            return counts if counts is not None else self._known_arrow(table_name, columns, 1, 1).null_counts()

        return salvage_streams.ArrowUntilDamage(
            native, lambda: self._native_until_damage(key, iter(native), _batch_rows, salvaged), null_counts,
            lambda: self._known_arrow(table_name, columns, batch_rows, threads))

    def _known_arrow(self, table_name: str, columns: list[str] | None, batch_rows: int,
                     threads: int | None) -> ArrowTableStream | salvage_streams.SalvagedArrowStream:
        """The native stream of a table the native walk reads whole, else the stepping walk's."""
        if self._native_reads_whole(table_name, columns):
            return super().read_arrow(table_name, columns, batch_rows, threads=threads)
        schema = super().read_arrow(table_name, columns, batch_rows, threads=1)
        return salvage_streams.SalvagedArrowStream(self, table_name, columns, batch_rows, schema)

    def text_row_chunks(  # type: ignore[override]
        self, table_name: str, format: str, *, bytes_format: str = "base64", delimiter: str = ",",  # noqa: A002 - the name of the method it overrides
        null: str = "", escape_formulas: bool = False, keys: list[str] | None = None,
        real_columns: list[bool] | None = None, columns: list[str] | None = None, chunk_rows: int = 1000,
        threads: int | None = None,
    ) -> Iterator[tuple[str, int]]:
        """The salvaged rows as CSV or JSON Lines chunks, in the native forms (only the named
        columns, in their order, when ``columns`` is given): the native chunks for a table the
        native walk reads whole."""
        names = [column.name for column in self.table_schema(table_name)]  # an unknown table raises here
        if columns is not None:
            absent = [name for name in columns if name not in names]
            if absent:
                raise KeyError(f"no such column in table {table_name}: {', '.join(absent)}")
            if len(set(columns)) != len(columns):
                raise ValueError("a column is named twice")
        native = partial(
            SqlceDatabase.text_row_chunks, self, table_name, format, bytes_format=bytes_format, delimiter=delimiter,
            null=null, escape_formulas=escape_formulas, keys=keys or [], real_columns=real_columns or [],
            columns=columns, chunk_rows=chunk_rows, threads=threads,
        )

        def salvaged(given: int) -> Iterator[tuple[str, int]]:
            return salvage_streams.text_chunks(
                self, table_name, format, bytes_format=bytes_format, delimiter=delimiter, null=null,
                escape_formulas=escape_formulas, keys=keys or (), real_columns=real_columns or (),
                columns=columns, chunk_rows=chunk_rows, rows=self._rows_after(table_name, given, money_as_decimal=True),
            )

        key = _walk_key(table_name, columns)
        if key in self._reads_whole:
            return native() if self._reads_whole[key] else salvaged(0)
        self._note_page_list(table_name)
        try:
            chunks = native()  # a wrong argument raises here
        except _READ_ERRORS:
            self._reads_whole[key] = False
            self.take_damage_notes()
            return salvaged(0)
        return self._native_until_damage(key, chunks, _chunk_rows, salvaged)

    def sqlite_row_batches(  # type: ignore[override]
        self, table_name: str, batch_rows: int = 1024, *, salvage: bool = False
    ) -> Iterator[tuple[list[SqliteRow], bool]]:
        """The salvaged rows in the batches of the native ``sqlite_row_batches``
        (``salvaged_sqlite_batches``); ``salvage=True`` is the native salvaging walk itself."""
        if salvage:
            return super().sqlite_row_batches(table_name, batch_rows, salvage=True)
        return self.salvaged_sqlite_batches(table_name, batch_rows)

    def sql_script_pieces(  # type: ignore[override]
        self, table_name: str, dialect: str, insert_head: str, *, identity_column: int | None = None,
        identity_rising: bool = True, threads: int | None = None,
    ) -> SqlScriptPieces | salvage_streams.SalvagedScriptPieces | salvage_streams.ScriptPiecesUntilDamage:
        """The salvaged rows as the INSERT statements of a SQL script, in the native forms: the
        native pieces for a table the native walk read whole, the stepping walk's for one whose
        native walk met damage, and for a table not read yet the native pieces until the native
        walk meets damage (``_native_until_damage``)."""
        key = _walk_key(table_name, None)

        def salvaged(given: int) -> salvage_streams.SalvagedScriptPieces:
            return salvage_streams.SalvagedScriptPieces(
                self, table_name, dialect, insert_head, identity_column=identity_column,
                identity_rising=identity_rising, after=given,
                rows_after=lambda given: self._rows_after(table_name, given, money_as_decimal=True),
            )

        if key in self._reads_whole and not self._reads_whole[key]:
            return salvaged(0)
        if key not in self._reads_whole:
            self._note_page_list(table_name)
        native = super().sql_script_pieces(
            table_name, dialect, insert_head, identity_column=identity_column,
            identity_rising=identity_rising, threads=threads,
        )
        if key in self._reads_whole:
            return native
        return salvage_streams.ScriptPiecesUntilDamage(
            native, salvaged, lambda given, rest: self._native_until_damage(key, given, _chunk_rows, rest),
            identity_rising)


def _walk_key(table: str, columns: list[str] | None) -> tuple[str, tuple[str, ...] | None]:
    """What ``SalvagedDatabase._reads_whole`` keeps its answers under: a table and its columns."""
    return table, None if columns is None else tuple(columns)


def _chunk_rows(chunk: tuple[str, int]) -> int:
    return chunk[1]


def _batch_rows(batch: Any) -> int:
    return int(batch.num_rows)  # a native ArrowBatch or a pyarrow RecordBatch


def _native_loss(table: str, page: int | None, slot: int | None, reason: str, column: str | None) -> SalvageLoss:
    """A loss that a salvaging walk in C++ listed: of a long value (its column), of no one row
    (the rows the root counts that no page held), of a whole page, or of one row."""
    if column is not None:
        return SalvageLoss(table, page, slot, reason, column, kind="long value")
    if page is None:
        return SalvageLoss(table, None, None, reason, kind="missing rows")
    if slot is None or slot >= MAX_SLOTS:
        return SalvageLoss(table, page, None, reason, kind="page")
    return SalvageLoss(table, page, slot, reason, kind="row")


def _row_loss(table: str, failed_at: tuple[int, int] | None, reason: str) -> SalvageLoss:
    """The loss of a row walk that raised: at a row (its page and slot), at a page the walk
    could not read (the slot past the last), or at the end of the walk (the rows its root page
    counts and no page held)."""
    if failed_at is None:
        return SalvageLoss(table, None, None, reason, kind="missing rows")
    page, slot = failed_at
    if slot >= MAX_SLOTS:
        return SalvageLoss(table, page, None, reason, kind="page")
    return SalvageLoss(table, page, slot, reason, kind="row")
