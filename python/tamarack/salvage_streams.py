"""The rows of a salvaged database in the forms every output reads: Arrow batches (Parquet,
PostgreSQL, Dask, Excel), CSV and JSON Lines chunks (the text dumps) and the INSERT statements
of the SQL scripts (the SQLite values are read past damage in C++:
``SalvagedDatabase.salvaged_sqlite_batches``).

A ``SalvagedDatabase`` reads its rows one at a time (``iterate_table``), stepping past what
cannot be read and noting each loss. Its ``read_arrow``, ``text_row_chunks`` and
``sql_script_pieces`` are built here on that one walk, so that each output written from a
salvaged database keeps exactly the rows that salvage keeps, with the losses noted once, and
no output needs a salvage path of its own. The forms are those of the native paths, value for
value: the Arrow types of the table's native schema, the text of ``tamarack.formats`` and the
JSON rules of ``tamarack.dump``.

Long values are read whole, one value at a time (the native paths stream them); a long value
that cannot be read is ``None``, as salvage gives it.
"""

from __future__ import annotations

import functools
import json
import math
import uuid
from collections.abc import Callable, Iterator, Sequence
from typing import Any

from _tamarack import ArrowTableStream, LazyLob, SqlceDatabase, SqlScriptPieces

from ._optional import available, require
from .formats import (
    FORMULA_STARTS,
    BytesFormat,
    float32_text,
    has_lone_surrogate,
    replace_lone_surrogates,
    value_text,
)
from .sql_literals import sql_literal
from .values import Row

_Value = Any
"""A plain row value: what ``iterate_table`` gives, a long value read whole."""


def plain_rows(db: SqlceDatabase, table: str, columns: Sequence[str] | None = None, *,
               rows: Iterator[Row] | None = None) -> Iterator[list[_Value]]:
    """The table's rows as lists of values in column order (or in the order of ``columns``),
    money as exact decimals and each long value read whole; of ``rows`` when given (rows of the
    table read so), else of ``iterate_table``."""
    names = [column.name for column in db.table_schema(table)] if columns is None else list(columns)
    for row in db.iterate_table(table, money_as_decimal=True) if rows is None else rows:
        yield [_read(row[name]) for name in names]


def _read(value: _Value) -> _Value:
    return value.read() if isinstance(value, LazyLob) else value


class SalvagedArrowStream:
    """A table's salvaged rows as Arrow data, with the schema of the native ``read_arrow``:
    iterating gives ``pyarrow.RecordBatch`` objects (each has ``num_rows`` and
    ``__arrow_c_array__``, as the native batches do), and the stream itself is an Arrow
    PyCapsule stream. pyarrow is needed for the Arrow data, not for ``null_counts``."""

    def __init__(self, db: SqlceDatabase, table: str, columns: Sequence[str] | None, batch_rows: int,
                 native_schema: object, *, rows: Callable[[], Iterator[Row]] | None = None) -> None:
        if batch_rows < 1:
            raise ValueError("batch_rows must be at least 1")
        self._native_schema = native_schema
        self._db = db
        self._table = table
        # The rows each walk reads (as plain_rows takes them): iterate_table's when None.
        self._rows = rows
        # The stored names, by which the rows give their values (an Arrow field name has U+FFFD
        # for a lone surrogate of the stored one).
        self._columns = [c.name for c in db.table_schema(table)] if columns is None else list(columns)
        self._batch_rows = batch_rows

    @functools.cached_property
    def _pa(self) -> Any:
        return require("pyarrow", "salvaged Arrow data")

    @functools.cached_property
    def _schema(self) -> Any:
        return self._pa.schema(self._native_schema)

    def __arrow_c_schema__(self) -> object:
        return self._schema.__arrow_c_schema__()

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        reader = self._pa.RecordBatchReader.from_batches(self._schema, iter(self))
        return reader.__arrow_c_stream__(requested_schema)

    def null_counts(self) -> list[int]:
        """The number of NULLs in each of the stream's columns, in their order, over the rows
        salvage keeps."""
        counts = [0] * len(self._columns)
        for row in plain_rows(self._db, self._table, self._columns, rows=self._walk()):
            for index, value in enumerate(row):
                counts[index] += value is None
        return counts

    def __iter__(self) -> Iterator[Any]:
        batch: list[list[_Value]] = []
        for row in plain_rows(self._db, self._table, self._columns, rows=self._walk()):
            batch.append(row)
            if len(batch) == self._batch_rows:
                yield self._record_batch(batch)
                batch = []
        if batch:
            yield self._record_batch(batch)

    def _walk(self) -> Iterator[Row] | None:
        return None if self._rows is None else self._rows()

    def _record_batch(self, rows: list[list[_Value]]) -> Any:
        pa = self._pa
        arrays = [_array(pa, field.type, [row[index] for row in rows]) for index, field in enumerate(self._schema)]
        return pa.RecordBatch.from_arrays(arrays, schema=self._schema)


class ArrowUntilDamage:
    """A table's salvaged rows as Arrow data, for a table the native walk has not read yet:
    iterating gives the native stream's batches as they come, and once the native walk meets
    damage, the batches of the walk that steps past it, from the row where the native one
    stopped (``SalvagedDatabase._native_until_damage``); an intact table costs no read of its
    own. ``null_counts`` are the native ones unless that walk meets damage. The Arrow PyCapsule
    stream gives the same batches through pyarrow; without pyarrow (which the walk that steps
    past damage needs anyway) it is that of the stream the salvaged database gives once it knows
    whether the native walk reads the table whole."""

    def __init__(self, native: ArrowTableStream, batches: Callable[[], Iterator[Any]],
                 null_counts: Callable[[], list[int]], known: Callable[[], ArrowTableStream | SalvagedArrowStream]) -> None:
        self._native = native
        self._batches = batches
        self._null_counts = null_counts
        self._known = known

    def __arrow_c_schema__(self) -> object:
        return self._native.__arrow_c_schema__()

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        pa: Any = available("pyarrow")
        if pa is None:
            return self._known().__arrow_c_stream__(requested_schema)
        schema = pa.Schema._import_from_c_capsule(self.__arrow_c_schema__())
        batches = (batch if isinstance(batch, pa.RecordBatch) else pa.record_batch(batch) for batch in self._batches())
        return pa.RecordBatchReader.from_batches(schema, batches).__arrow_c_stream__(requested_schema)

    def null_counts(self) -> list[int]:
        return self._null_counts()

    def __iter__(self) -> Iterator[Any]:
        return self._batches()


class ScriptPiecesUntilDamage:
    """A table's salvaged rows as the INSERT statements of a SQL script, for a table the native
    walk has not read yet: the native pieces as they come, and once the native walk meets
    damage, the pieces of the walk that steps past it from the row where the native one stopped
    (``SalvagedDatabase._native_until_damage``). ``rows``, ``notes`` and ``identity_extreme``
    are those of both parts, as the native ones give them.

    A native statement may go on in the next piece (the statements do not follow the threads'
    shares); one left open by the damage is ended before the rest's statements begin."""

    def __init__(self, native: SqlScriptPieces, salvaged: Callable[[int], SalvagedScriptPieces],
                 walk: Callable[[Iterator[tuple[str, int]], Callable[[int], Iterator[tuple[str, int]]]],
                                Iterator[tuple[str, int]]],
                 identity_rising: bool) -> None:
        self._native = native
        self._salvaged = salvaged
        self._rest: SalvagedScriptPieces | None = None
        self._open = False
        self._pieces = walk(self._given(), self._go_on)
        self._rising = identity_rising

    def _given(self) -> Iterator[tuple[str, int]]:
        for text, rows in self._native:
            self._open = not text.endswith(";\n")
            yield text, rows

    def _go_on(self, given: int) -> Iterator[tuple[str, int]]:
        self._rest = self._salvaged(given)
        if self._open:
            yield ";\n", 0
        yield from self._rest

    def __iter__(self) -> Iterator[tuple[str, int]]:
        return self._pieces

    @property
    def rows(self) -> int:
        return self._native.rows + (self._rest.rows if self._rest is not None else 0)

    @property
    def notes(self) -> list[tuple[int, int]]:
        counts = dict(self._native.notes)
        for column, count in self._rest.notes if self._rest is not None else []:
            counts[column] = counts.get(column, 0) + count
        return list(counts.items())

    @property
    def identity_extreme(self) -> int | None:
        extremes = [value for value in (self._native.identity_extreme,
                                        self._rest.identity_extreme if self._rest is not None else None)
                    if value is not None]
        if not extremes:
            return None
        return max(extremes) if self._rising else min(extremes)


def _array(pa: Any, kind: Any, values: list[_Value]) -> Any:
    """One column of plain values as an Arrow array of ``kind``; a GUID as its 16 bytes in the
    order of its text (the storage of the ``arrow.uuid`` extension); text with a lone surrogate,
    which UTF-8 cannot hold, with U+FFFD in its place, as the native batches hold it."""
    if isinstance(kind, pa.ExtensionType):
        storage = _array(pa, kind.storage_type, values)
        return pa.ExtensionArray.from_storage(kind, storage)
    if pa.types.is_fixed_size_binary(kind):
        values = [value.bytes if isinstance(value, uuid.UUID) else value for value in values]
    elif pa.types.is_string(kind) or pa.types.is_large_string(kind):
        values = [replace_lone_surrogates(value) if isinstance(value, str) else value for value in values]
    return pa.array(values, kind)


def text_chunks(
    db: SqlceDatabase,
    table: str,
    fmt: str,
    *,
    bytes_format: str = "base64",
    delimiter: str = ",",
    null: str = "",
    escape_formulas: bool = False,
    keys: Sequence[str] = (),
    real_columns: Sequence[bool] = (),
    columns: Sequence[str] | None = None,
    chunk_rows: int = 1000,
    rows: Iterator[Row] | None = None,
) -> Iterator[tuple[str, int]]:
    """The salvaged rows as (text, rows) chunks of CSV or JSON Lines, in the forms of the native
    ``text_row_chunks`` (see ``tamarack.dump``); only ``columns``, in their order, when given;
    of ``rows`` when given (as ``plain_rows``)."""
    if fmt not in ("csv", "jsonl"):
        raise ValueError(f"unknown text format {fmt!r}")
    if bytes_format not in ("base64", "hex"):
        raise ValueError(f"unknown bytes format {bytes_format!r}")
    kinds = {column.name: column.type_name for column in db.table_schema(table)}
    names = list(kinds) if columns is None else list(columns)
    reals = list(real_columns) or [kinds[name] == "real" for name in names]
    form: BytesFormat = "hex" if bytes_format == "hex" else "base64"
    lines: list[str] = []
    for row in plain_rows(db, table, names, rows=rows):
        if fmt == "csv":
            lines.append(csv_line(row, reals, form, delimiter, null, escape_formulas))
        else:
            lines.append(jsonl_line(row, reals, form, keys))
        if len(lines) == chunk_rows:
            yield "".join(lines), len(lines)
            lines = []
    if lines:
        yield "".join(lines), len(lines)


def _text(value: _Value, real: bool, form: BytesFormat) -> str:
    if real and isinstance(value, float):
        return float32_text(value)
    return value_text(value, form)


def csv_line(row: Sequence[_Value], reals: Sequence[bool], form: BytesFormat, delimiter: str = ",",
             null: str = "", escape_formulas: bool = False) -> str:
    """One CSV line: every value quoted, NULL as the unquoted ``null`` text, ``\\r\\n`` at the end."""
    fields = []
    for value, real in zip(row, reals, strict=True):
        if value is None:
            fields.append(null)
            continue
        text = _text(value, real, form)
        if escape_formulas and isinstance(value, (str, bytes)) and text.startswith(FORMULA_STARTS):
            text = "'" + text
        fields.append('"' + text.replace('"', '""') + '"')
    return delimiter.join(fields) + "\r\n"


def jsonl_line(row: Sequence[_Value], reals: Sequence[bool], form: BytesFormat, keys: Sequence[str]) -> str:
    """One JSON Lines object; ``keys`` are the JSON texts before each value (``"name": ``)."""
    parts = []
    for value, real, key in zip(row, reals, keys, strict=True):
        if value is None or (isinstance(value, float) and not math.isfinite(value)):
            text = "null"
        elif isinstance(value, (bool, int, float)):
            text = _text(value, real, form)
        else:
            text = _text(value, real, form)
            text = json.dumps(text, ensure_ascii=has_lone_surrogate(text))
        parts.append(key + text)
    return "{" + ", ".join(parts) + "}\n"


class SalvagedScriptPieces:
    """The salvaged rows as the INSERT statements of a SQL script, in the forms of the native
    ``sql_script_pieces`` (see ``tamarack.sql_script``): iterating gives (text, rows) pieces,
    one statement each; ``rows``, ``notes`` and ``identity_extreme`` as the native ones give them.
    The literals are those of the native writer, character for character (the tests hold the
    two equal for every column type and dialect)."""

    def __init__(self, db: SqlceDatabase, table: str, dialect: str, insert_head: str, *,
                 identity_column: int | None, identity_rising: bool, after: int = 0,
                 rows_after: Callable[[int], Iterator[Row]] | None = None) -> None:
        if dialect not in ("tsql", "postgresql", "sqlite"):
            raise ValueError(f"unknown SQL dialect {dialect!r}")
        self._db = db
        self._table = table
        self._dialect = dialect
        self._head = insert_head
        self._identity = identity_column
        self._rising = identity_rising
        # The statements are of the rows after the first `after` of the table's walk (those a
        # native walk gave before it met damage); `rows_after(n)` gives the table's rows so.
        self._after = after
        self._rows_after = rows_after
        self._kinds = [column.type_name for column in db.table_schema(table)]
        self.rows = 0
        self._notes: dict[int, int] = {}
        self.identity_extreme: int | None = None

    @property
    def notes(self) -> list[tuple[int, int]]:
        return list(self._notes.items())

    def _values(self) -> Iterator[tuple[_Value, ...]]:
        if self._dialect == "sqlite":
            # exactly what the SQLite export stores; that walk, in C++, steps past what a native
            # walk would have stopped at, and keeps every row the native walk gives
            skip = self._after
            for batch, _ in self._db.sqlite_row_batches(self._table, 256):
                for row in batch:
                    if skip:
                        skip -= 1
                        continue
                    yield tuple(_read(value) for value in row)
        else:
            rows = None if self._rows_after is None else self._rows_after(self._after)
            for values in plain_rows(self._db, self._table, rows=rows):
                yield tuple(values)

    def __iter__(self) -> Iterator[tuple[str, int]]:
        from .sql_script import MAX_ROWS_PER_INSERT, STATEMENT_BYTES

        parts: list[str] = []
        in_statement = 0
        size = 0
        for row in self._values():
            parts.append((self._head + "\n  (") if in_statement == 0 else ",\n  (")
            if in_statement == 0:
                size = len(self._head)
            for index, value in enumerate(row):
                text = self._literal(value, index)
                parts.append(text if index == 0 else ", " + text)
                size += len(text)
            parts.append(")")
            self._note_identity(row)
            in_statement += 1
            self.rows += 1
            if in_statement >= MAX_ROWS_PER_INSERT or size >= STATEMENT_BYTES:
                parts.append(";\n")
                yield "".join(parts), in_statement
                parts, in_statement = [], 0
        if in_statement:
            parts.append(";\n")
            yield "".join(parts), in_statement

    def _note_identity(self, row: tuple[_Value, ...]) -> None:
        if self._identity is None:
            return
        value = row[self._identity]
        if isinstance(value, int) and not isinstance(value, bool):
            extreme = self.identity_extreme
            if extreme is None or (value > extreme) == self._rising:
                self.identity_extreme = value

    def _note(self, column: int) -> None:
        self._notes[column] = self._notes.get(column, 0) + 1

    def _literal(self, value: _Value, column: int) -> str:
        text, changed = sql_literal(value, self._kinds[column], self._dialect)
        if changed:
            self._note(column)
        return text
