"""Keys, indexes, constraints, nullability, defaults and identity: the real Chinook file against
the script it was created from, every real file decoding, and writer-made files for the shapes
the corpus lacks and for damaged records."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

import tamarack
from conftest import CORPUS, corpus_files, load_expected

CHINOOK_SCRIPT = CORPUS / "chinook-40.schema.sql"


class ChinookScript:
    """What the creation script declares: NOT NULL columns, primary keys, foreign keys and
    indexes, by table."""

    def __init__(self, text: str) -> None:
        self.not_null: dict[str, set[str]] = {}
        self.primary_keys: dict[str, tuple[str, list[str]]] = {}
        self.foreign_keys: dict[str, list[tuple[str, list[str], str, list[str], str, str]]] = {}
        self.indexes: dict[str, list[tuple[str, list[str]]]] = {}
        names = lambda s: re.findall(r"\[([^\]]+)\]", s)  # noqa: E731
        for table, body in re.findall(r"CREATE TABLE \[(\w+)\]\s*\((.*?)\n\);", text, re.S):
            self.not_null[table] = {
                m.group(1) for m in re.finditer(r"^\s*\[(\w+)\] [^\n]*NOT NULL,?$", body, re.M)
            }
            pk = re.search(r"CONSTRAINT \[(\w+)\] PRIMARY KEY\s*\(([^)]*)\)", body)
            if pk:
                self.primary_keys[table] = (pk.group(1), names(pk.group(2)))
        for m in re.finditer(
            r"ALTER TABLE \[(\w+)\] ADD CONSTRAINT \[(\w+)\]\s*FOREIGN KEY \(([^)]*)\) REFERENCES "
            r"\[(\w+)\] \(([^)]*)\) ON DELETE (NO ACTION|CASCADE) ON UPDATE (NO ACTION|CASCADE)",
            text,
        ):
            self.foreign_keys.setdefault(m.group(1), []).append(
                (m.group(2), names(m.group(3)), m.group(4), names(m.group(5)), m.group(6), m.group(7))
            )
        for m in re.finditer(r"CREATE INDEX \[(\w+)\] ON \[(\w+)\] \(([^)]*)\)", text):
            self.indexes.setdefault(m.group(2), []).append((m.group(1), names(m.group(3))))


@pytest.fixture(scope="module")
def chinook() -> tuple[tamarack.SqlceDatabase, ChinookScript]:
    if not CHINOOK_SCRIPT.is_file():
        pytest.skip(f"real-file corpus not present at {CORPUS}")
    script = ChinookScript(CHINOOK_SCRIPT.read_text(encoding="utf-8"))
    return tamarack.open(CORPUS / "chinook-40.sdf"), script


def test_chinook_keys_match_its_creation_script(chinook) -> None:
    db, script = chinook
    assert sorted(script.not_null) == db.list_tables()
    for table in db.list_tables():
        schema = db.table_schema(table)
        assert {c.name for c in schema if not c.nullable} == script.not_null[table], table
        assert all(c.default is None and not c.identity and not c.rowguid for c in schema)

        name, columns = script.primary_keys[table]
        key = db.primary_key(table)
        assert (key.name, key.columns) == (name, columns)

        assert [
            (k.name, k.columns, k.referred_table, k.referred_columns, k.on_delete, k.on_update)
            for k in db.foreign_keys(table)
        ] == script.foreign_keys.get(table, [])
        assert db.unique_constraints(table) == []

        indexes = db.indexes(table)
        assert [(i.name, i.columns, i.unique) for i in indexes if i.primary_key] == [(name, columns, True)]
        # The script's own indexes, but for IFK_PlaylistTrackPlaylistId: its column leads the
        # primary key, and the file holds no such index (that foreign key has no index of its
        # own). The file also keeps a unique index on the primary key's columns, IPK_<table>.
        others = [(i.name, i.columns) for i in indexes if not i.primary_key and not i.unique]
        assert others == [
            (i, c) for i, c in script.indexes.get(table, []) if i != "IFK_PlaylistTrackPlaylistId"
        ]
        assert [(i.name, i.columns) for i in indexes if i.unique and not i.primary_key] == [
            (f"IPK_{table}", columns)
        ]


@pytest.mark.parametrize("name", corpus_files())
def test_every_real_file_decodes_its_keys(name: str) -> None:
    expected = load_expected(name)
    db = tamarack.open(CORPUS / f"{name}.sdf", expected.get("password"))
    for table in db.list_tables():
        columns = {c.name for c in db.table_schema(table)}
        key = db.primary_key(table)
        named = [key.columns] if key else []
        named += [i.columns for i in db.indexes(table)]
        named += [u.columns for u in db.unique_constraints(table)]
        for fk in db.foreign_keys(table):
            named.append(fk.columns)
            assert set(fk.referred_columns) <= {c.name for c in db.table_schema(fk.referred_table)}
            assert {fk.on_delete, fk.on_update} <= {"NO ACTION", "CASCADE", "SET NULL", "SET DEFAULT"}
        assert all(n and set(n) <= columns for n in named), table
