"""A database's schema as SQL: CREATE TABLE and CREATE INDEX statements that rebuild it, in
SQLite's dialect (as ``to_sqlite`` creates its tables) or in the engine's own (T-SQL).

Names come from the file and only ever appear as quoted identifiers (``tamarack.sql_quoting``).
A column default is text from the file too: only what ``tamarack.table_schema.parse_default``
understands (a literal or a known function) is written, rebuilt from the parsed value; any other
default is left out and named in the warnings. Nothing of the file's text is pasted into a
statement as it stands.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field

from _tamarack import SqlceDatabase

from .column_types import sqlite_declared_type, tsql_declared_type
from .sql_quoting import quote_identifier, string_literal
from .table_schema import Default, NullsInNotNull, TableSchema, nullable_warning, parse_default

# SQLite has no local-time datetime of the engine's form; this gives the text form the export
# stores datetimes in (ISO 8601 with milliseconds).
_SQLITE_FUNCTIONS = {"getdate": "(strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime'))"}
_TSQL_FUNCTIONS = {"getdate": "GETDATE()", "newid": "NEWID()"}


def _column_list(columns: Iterable[str], names: Mapping[str, str] | None = None) -> str:
    """Quoted, comma-separated column names; ``names`` maps each to its name in the output."""
    return ", ".join(quote_identifier(names[c] if names is not None else c) for c in columns)


def default_sql(default: Default, dialect: str) -> str | None:
    """The default as SQL of the dialect, or None when the dialect cannot express it."""
    if default.kind == "number":
        # A plain decimal literal in both dialects; SQLite wants a sign inside parentheses.
        return f"({default.value})" if default.value[0] in "+-" else default.value
    if default.kind == "null":
        return "NULL"
    if default.kind == "string":
        return ("N" if dialect == "tsql" else "") + string_literal(default.value)
    functions = _TSQL_FUNCTIONS if dialect == "tsql" else _SQLITE_FUNCTIONS
    return functions.get(default.value)


@dataclass
class SqliteTable:
    """One table as SQLite gets it."""

    schema: TableSchema
    sqlite_name: str
    column_names: dict[str, str]
    """Name in the file -> name in SQLite."""
    create: str = ""
    indexes: list[str] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)


class NameAllocator:
    """Hands out names that SQLite accepts and that do not clash with one another."""

    def __init__(self, *, reserve_sqlite_prefix: bool) -> None:
        self._used: set[str] = set()
        self._reserve_sqlite_prefix = reserve_sqlite_prefix

    @staticmethod
    def fold(name: str) -> str:
        # SQLite folds ASCII letters only when comparing identifiers.
        return "".join(ch.lower() if ch.isascii() else ch for ch in name)

    def take(self, name: str) -> str:
        base = "".join("\ufffd" if ch == "\0" or "\ud800" <= ch <= "\udfff" else ch for ch in name)
        if self._reserve_sqlite_prefix and self.fold(base).startswith("sqlite_"):
            base = "_" + base
        candidate = base
        suffix = 2
        while self.fold(candidate) in self._used:
            candidate = f"{base}_{suffix}"
            suffix += 1
        self._used.add(self.fold(candidate))
        return candidate


def sqlite_tables(db: SqlceDatabase, *, relaxed: frozenset[str] = frozenset()) -> list[SqliteTable]:
    """The SQLite form of every table, in ``list_tables`` order.

    Tables named in ``relaxed`` get no NOT NULL, primary key or unique constraint (their indexes
    become plain ones): the form that keeps every row of a table whose rows break a key.
    """
    schemas = [TableSchema.read(db, table) for table in db.list_tables()]
    object_names = NameAllocator(reserve_sqlite_prefix=True)
    tables: list[SqliteTable] = []
    for schema in schemas:
        column_names = NameAllocator(reserve_sqlite_prefix=False)
        tables.append(
            SqliteTable(
                schema,
                object_names.take(schema.name),
                {c.name: column_names.take(c.name) for c in schema.columns},
            )
        )
    by_name = {t.schema.name: t for t in tables}
    for table in tables:
        _sqlite_create(table, by_name, table.schema.name in relaxed)
        for index in table.schema.free_indexes() if table.schema.name not in relaxed else table.schema.indexes:
            unique = "UNIQUE " if index.unique and table.schema.name not in relaxed else ""
            columns = ", ".join(quote_identifier(table.column_names[c]) for c in index.columns)
            table.indexes.append(
                f"CREATE {unique}INDEX {quote_identifier(object_names.take(index.name))} "
                f"ON {quote_identifier(table.sqlite_name)} ({columns})"
            )
    return tables


def _sqlite_create(table: SqliteTable, by_name: dict[str, SqliteTable], relaxed: bool) -> None:
    schema = table.schema
    names = table.column_names
    integer_key = None if relaxed else schema.integer_primary_key()
    parts: list[str] = []
    for column in schema.columns:
        if column.name == integer_key:
            definition = f"{quote_identifier(names[column.name])} INTEGER PRIMARY KEY"
        else:
            definition = f"{quote_identifier(names[column.name])} {sqlite_declared_type(column)}"
        if not column.nullable and not relaxed:
            definition += " NOT NULL"
        if column.default is not None:
            parsed = parse_default(column.default)
            sql = default_sql(parsed, "sqlite") if parsed is not None else None
            if sql is None:
                table.warnings.append(
                    f"default {column.default!r} of column {schema.name}.{column.name} is left out: "
                    "SQLite cannot express it"
                )
            else:
                definition += f" DEFAULT {sql}"
        parts.append(definition)
    if not relaxed:
        if schema.primary_key is not None and integer_key is None:
            parts.append(f"PRIMARY KEY ({_column_list(schema.primary_key.columns, table.column_names)})")
        for unique in schema.unique_constraints:
            parts.append(f"UNIQUE ({_column_list(unique.columns, table.column_names)})")
    for key in schema.foreign_keys:
        target = by_name.get(key.referred_table)
        if target is None:
            # The table it refers to is not exported (a damaged file lost it): the rows are kept,
            # the key that could not hold is left out, and said so once.
            table.warnings.append(
                f"foreign key {key.name} of table {schema.name} is left out: the table it refers to, "
                f"{key.referred_table}, is not exported"
            )
            continue
        if not _is_sqlite_parent_key(target.schema, key.referred_columns):
            table.warnings.append(
                f"foreign key {key.name} of table {schema.name} is left out: the columns it refers to "
                f"in {key.referred_table} have no primary key or unique index"
            )
            continue
        parts.append(
            f"FOREIGN KEY ({_column_list(key.columns, table.column_names)}) REFERENCES {quote_identifier(target.sqlite_name)} "
            f"({_column_list(key.referred_columns, target.column_names)}) ON DELETE {key.on_delete} ON UPDATE {key.on_update}"
        )
    table.create = f"CREATE TABLE {quote_identifier(table.sqlite_name)} ({', '.join(parts)})"


def _is_sqlite_parent_key(schema: TableSchema, columns: list[str]) -> bool:
    """Whether SQLite accepts these columns as the parent key of a foreign key: they are the
    table's primary key or the columns of one of its unique indexes (in any order)."""
    wanted = sorted(columns)
    keys = [schema.primary_key.columns] if schema.primary_key else []
    keys += [i.columns for i in schema.indexes if i.unique]
    return any(sorted(k) == wanted for k in keys)


def sqlite_script(db: SqlceDatabase) -> tuple[list[str], list[str]]:
    """The statements that make ``to_sqlite``'s tables and indexes, and the warnings."""
    statements: list[str] = []
    warnings: list[str] = []
    tables = sqlite_tables(db)
    for table in tables:
        statements.append(table.create + ";")
        warnings += table.warnings
    for table in tables:
        statements += [index + ";" for index in table.indexes]
    return statements, warnings


def tsql_script(db: SqlceDatabase) -> tuple[list[str], list[str]]:
    """The statements that rebuild the schema in the engine's own dialect, and the warnings:
    tables, then foreign keys (so that every referred table exists), then indexes."""
    creates, later, warnings = tsql_schema(db)
    return creates + later, warnings


def tsql_schema(db: SqlceDatabase, *, rowguid_inline: bool = True,
                holding_nulls: NullsInNotNull | None = None) -> tuple[list[str], list[str], list[str]]:
    """``tsql_script`` in two parts, for a script that loads rows between them: the CREATE TABLE
    statements, the foreign keys and indexes; and the warnings. Without ``rowguid_inline`` a
    ROWGUIDCOL is set by ``ALTER TABLE ... ALTER COLUMN ... ADD ROWGUIDCOL`` among the later
    statements (the same in SQL Server; CREATE TABLE stays in the common grammar). Columns in
    ``holding_nulls`` (``not_null_columns_holding_nulls``) are made NULL, with a warning."""
    tables = [TableSchema.read(db, table) for table in db.list_tables()]
    statements: list[str] = []
    warnings: list[str] = []
    later: list[str] = []
    for schema in tables:
        name = quote_identifier(schema.name)
        parts: list[str] = []
        for column in schema.columns:
            definition = f"{quote_identifier(column.name)} {tsql_declared_type(column)}"
            if column.identity and column.identity_seed is not None:
                definition += f" IDENTITY({column.identity_seed},{column.identity_increment})"
            elif column.identity:
                definition += " IDENTITY"
            if column.rowguid and rowguid_inline:
                definition += " ROWGUIDCOL"
            elif column.rowguid:
                later.append(f"ALTER TABLE {name} ALTER COLUMN {quote_identifier(column.name)} ADD ROWGUIDCOL;")
            relaxed = (holding_nulls or {}).get(schema.name, {})
            if not column.nullable and column.name in relaxed:
                warnings.append(nullable_warning(schema.name, column.name, relaxed[column.name]))
            definition += " NOT NULL" if not column.nullable and column.name not in relaxed else " NULL"
            if column.default is not None:
                parsed = parse_default(column.default)
                sql = default_sql(parsed, "tsql") if parsed is not None else None
                if sql is None:
                    warnings.append(f"default {column.default!r} of column {schema.name}.{column.name} is left out")
                else:
                    definition += f" DEFAULT {sql}"
            parts.append(definition)
        if schema.primary_key is not None:
            parts.append(
                f"CONSTRAINT {quote_identifier(schema.primary_key.name)} PRIMARY KEY ({_column_list(schema.primary_key.columns)})"
            )
        for unique in schema.unique_constraints:
            parts.append(f"CONSTRAINT {quote_identifier(unique.name)} UNIQUE ({_column_list(unique.columns)})")
        statements.append(f"CREATE TABLE {name} (" + ", ".join(parts) + ");")
        for key in schema.foreign_keys:
            later.append(
                f"ALTER TABLE {name} ADD CONSTRAINT {quote_identifier(key.name)} FOREIGN KEY ({_column_list(key.columns)}) "
                f"REFERENCES {quote_identifier(key.referred_table)} ({_column_list(key.referred_columns)}) "
                f"ON DELETE {key.on_delete} ON UPDATE {key.on_update};"
            )
        for index in schema.free_indexes():
            unique_word = "UNIQUE " if index.unique else ""
            later.append(f"CREATE {unique_word}INDEX {quote_identifier(index.name)} ON {name} ({_column_list(index.columns)});")
    return statements, later, warnings
