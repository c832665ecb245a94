"""One table's schema as the outputs that rebuild it read it (``TableSchema``: columns, keys,
indexes and foreign keys, read once), and the column defaults as they are understood.

A column default is text from the file: ``parse_default`` takes only what it recognises (a
number, a string, NULL, a function call without arguments) and gives its parsed value, so that
each dialect's writer (``tamarack.ddl`` for SQLite and T-SQL, ``tamarack.postgresql_ddl``)
rebuilds the default from the value and never pastes the file's text into a statement.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from _tamarack import (
    ColumnSchema,
    ForeignKey,
    IndexSchema,
    InvalidSdfError,
    PrimaryKey,
    SqlceDatabase,
    UniqueConstraint,
)

INTEGER_KEY_TYPES = frozenset({"tinyint", "smallint", "int", "bigint"})
"""Types whose identity primary key becomes SQLite's INTEGER PRIMARY KEY (the row id)."""

_NUMBER = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)")
_STRING = re.compile(r"N?'((?:[^']|'')*)'", re.S)
_FUNCTION = re.compile(r"(\w+)\(\s*\)")


@dataclass(frozen=True)
class Default:
    """A column default the way it was understood: a number, a string, NULL or a function."""

    kind: str  # "number", "string", "null", "function"
    value: str


def parse_default(expression: str) -> Default | None:
    """The default expression as stored, parsed; None when it is none of the forms understood.

    Surrounding parentheses (the engine keeps ``((0))``, ``('x')``) are taken off first.
    """
    text = expression.strip()
    while text.startswith("(") and text.endswith(")") and _balanced(text[1:-1]):
        text = text[1:-1].strip()
    if _NUMBER.fullmatch(text):
        return Default("number", text)
    if text.upper() == "NULL":
        return Default("null", "NULL")
    string = _STRING.fullmatch(text)
    if string:
        value = string.group(1).replace("''", "'")
        if "\0" in value or re.search("[\ud800-\udfff]", value):
            return None
        return Default("string", value)
    function = _FUNCTION.fullmatch(text)
    if function:
        return Default("function", function.group(1).lower())
    return None


def _balanced(text: str) -> bool:
    depth = 0
    quoted = False
    for ch in text:
        if ch == "'":
            quoted = not quoted
        elif not quoted and ch == "(":
            depth += 1
        elif not quoted and ch == ")":
            depth -= 1
            if depth < 0:
                return False
    return depth == 0 and not quoted


@dataclass
class TableSchema:
    """Everything the DDL of one table needs, read once."""

    name: str
    columns: list[ColumnSchema]
    primary_key: PrimaryKey | None
    indexes: list[IndexSchema]
    unique_constraints: list[UniqueConstraint]
    foreign_keys: list[ForeignKey]

    @classmethod
    def read(cls, db: SqlceDatabase, table: str) -> TableSchema:
        return cls(
            table,
            db.table_schema(table),
            db.primary_key(table),
            db.indexes(table),
            db.unique_constraints(table),
            db.foreign_keys(table),
        )

    def integer_primary_key(self) -> str | None:
        """The identity column that is the whole primary key, when it is of an integer type."""
        if self.primary_key is None or len(self.primary_key.columns) != 1:
            return None
        (name,) = self.primary_key.columns
        column = next(c for c in self.columns if c.name == name)
        return name if column.identity and column.type_name in INTEGER_KEY_TYPES else None

    def free_indexes(self) -> list[IndexSchema]:
        """The indexes that back no primary key or unique constraint: the ones to create."""
        backing = {u.name for u in self.unique_constraints}
        return [i for i in self.indexes if not i.primary_key and i.name not in backing]


NullsInNotNull = dict[str, dict[str, int]]
"""By table, the columns declared NOT NULL that hold NULLs, with their number of NULLs."""


def not_null_columns_holding_nulls(db: SqlceDatabase) -> NullsInNotNull:
    """The columns declared NOT NULL that hold NULLs anyway, as the engine stores them in real
    files: the NULLs of each table's NOT NULL columns counted in one walk over those columns. A
    table that cannot be read whole (a damaged row) is left out: its output fails at that row."""
    found: NullsInNotNull = {}
    for table in db.list_tables():
        declared = [c.name for c in db.table_schema(table) if not c.nullable]
        if not declared:
            continue
        try:
            counts = db.read_arrow(table, declared).null_counts()
        except InvalidSdfError:
            continue
        holding = {name: count for name, count in zip(declared, counts, strict=True) if count}
        if holding:
            found[table] = holding
    return found


def nullable_warning(table: str, column: str, nulls: int) -> str:
    """The warning for a column declared NOT NULL that is created nullable for its NULLs."""
    return (f"column {table}.{column} is declared NOT NULL but {nulls} row{'s hold' if nulls != 1 else ' holds'} "
            "NULL there: it is created nullable")
