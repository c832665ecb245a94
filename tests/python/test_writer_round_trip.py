"""Every real file of the corpus read with tamarack, described again to the test-file writer,
written, and read back: the same tables, schemas and rows. This ties the writer's idea of the
format to the engine's files, so that the tests built on written files test the real format."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

import _tamarack as tk
import sdfwriter as w
from conftest import corpus_files, load_expected
from sdf_fixtures import plain_rows

TYPE_CODES = {
    "tinyint": w.TINYINT, "smallint": w.SMALLINT, "int": w.INT, "bigint": w.BIGINT, "nchar": w.NCHAR,
    "nvarchar": w.NVARCHAR, "ntext": w.NTEXT, "binary": w.BINARY, "varbinary": w.VARBINARY, "image": w.IMAGE,
    "datetime": w.DATETIME, "uniqueidentifier": w.UNIQUEIDENTIFIER, "bit": w.BIT, "real": w.REAL,
    "float": w.FLOAT, "money": w.MONEY, "numeric": w.NUMERIC, "rowversion": w.ROWVERSION,
}


def schema_of(db: tk.SqlceDatabase, table: str) -> list[tuple]:
    return [
        (c.ordinal, c.name, c.type_name, c.declared_size, c.precision, c.scale, c.nullable, c.default,
         c.identity, c.rowguid, c.identity_seed, c.identity_increment)
        for c in db.table_schema(table)
    ]


def keys_of(db: tk.SqlceDatabase, table: str) -> list[Any]:
    return [repr(db.primary_key(table)), db.indexes(table), db.unique_constraints(table), db.foreign_keys(table)]


def writer_column(entry: tk.ColumnSchema) -> w.Column:
    """The catalog column that gives back this schema entry."""
    code = TYPE_CODES[entry.type_name]  # the corpus has no column of an unknown type
    identity = (entry.identity_seed, entry.identity_increment) if entry.identity else None
    facts: dict[str, Any] = dict(nullable=entry.nullable, default=entry.default, identity=identity,
                                 rowguid=entry.rowguid)
    if code in (w.NCHAR, w.NVARCHAR):
        return w.Column(entry.name, code, size=2 * entry.declared_size, **facts)
    if code in (w.BINARY, w.VARBINARY):
        return w.Column(entry.name, code, size=entry.declared_size, **facts)
    if code == w.NUMERIC:
        return w.Column(entry.name, code, precision=entry.precision, scale=entry.scale, **facts)
    return w.Column(entry.name, code, **facts)


def writer_keys(db: tk.SqlceDatabase, table: str) -> tuple[list[w.Index], list[w.Constraint]]:
    """The index and constraint records that give back this table's keys."""
    indexes = [w.Index(i.name, i.columns, unique=i.unique) for i in db.indexes(table)]
    constraints = []
    key = db.primary_key(table)
    if key is not None:
        backing = next(i.name for i in db.indexes(table) if i.primary_key)
        constraints.append(w.Constraint(key.name, index=backing, constraint_type=0))
    for unique in db.unique_constraints(table):
        constraints.append(w.Constraint(unique.name, index=unique.name, constraint_type=1))
    actions = {"NO ACTION": w.NO_ACTION, "CASCADE": w.CASCADE, "SET NULL": w.SET_NULL, "SET DEFAULT": w.SET_DEFAULT}
    for fk in db.foreign_keys(table):
        # the referred key's own index: the primary key's when its columns match
        target = sorted((not i.primary_key, i.name) for i in db.indexes(fk.referred_table) if i.columns == fk.referred_columns)
        constraints.append(w.foreign_key(fk.name, fk.columns, fk.referred_table, target[0][1],
                                         on_delete=actions[fk.on_delete], on_update=actions[fk.on_update]))
    return indexes, constraints


def writer_value(value: Any) -> Any:
    return value.read() if isinstance(value, tk.LazyLob) else value


def describe(db: tk.SqlceDatabase) -> list[w.Table]:
    tables = []
    for name in db.list_tables():
        columns = [writer_column(entry) for entry in db.table_schema(name)]
        rows = [tuple(writer_value(value) for value in row.values()) for row in db.iterate_table(name)]
        indexes, constraints = writer_keys(db, name)
        tables.append(w.Table(name, columns, rows=rows, indexes=indexes, constraints=constraints))
    return tables


@pytest.mark.parametrize("name", corpus_files() or ["no-corpus"])  # the fixture skips then
def test_corpus_file_survives_a_round_trip_through_the_writer(corpus_dir: Path, tmp_path: Path, name: str) -> None:
    expected = load_expected(name)
    password = expected.get("password")
    path = str(corpus_dir / f"{name}.sdf")
    original = tk.SqlceDatabase(path, password) if password else tk.SqlceDatabase(path)

    options: dict[str, Any] = {"version": original.get_format_version().value, "seed": len(name)}
    if password:
        options.update(encryption=original.resolved_encryption_mode().value, password=password)
    copy = tmp_path / f"{name}-copy.sdf"
    w.write(w.Database(describe(original)), copy, **options)

    again = tk.SqlceDatabase(str(copy), password) if password else tk.SqlceDatabase(str(copy))
    assert again.list_tables() == original.list_tables() == list(expected["tables"])
    assert again.get_format_version() == original.get_format_version()
    assert again.resolved_encryption_mode() == original.resolved_encryption_mode()
    for table in original.list_tables():
        assert schema_of(again, table) == schema_of(original, table), table
        assert keys_of(again, table) == keys_of(original, table), table
        rows = plain_rows(original.read_table(table))
        assert plain_rows(again.read_table(table)) == rows, table
        assert again.row_count(table) == len(rows) == len(expected["tables"][table]["rows"]), table
