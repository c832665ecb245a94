"""Keys, indexes, constraints, nullability, defaults and identity: the real Chinook file against
the script it was created from, every real file decoding, and writer-made files for the shapes
the corpus lacks and for damaged records."""

from __future__ import annotations

import json
import re
import sqlite3
import uuid
from pathlib import Path

import pytest

import sdfwriter as w
import tamarack
from conftest import CORPUS, corpus_files, load_expected
from sdfwriter.catalog import key_entries
from tamarack.cli.program import main
from tamarack.ddl import default_sql
from tamarack.table_schema import parse_default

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


def _shop(path: Path, extra: list[w.CatalogRecord] = (), **orders_knobs) -> tamarack.SqlceDatabase:
    """Customers (identity key, a default, a row GUID), Orders (a two-column key, a unique
    constraint, a foreign key with an index of its own and one without) and Notes (no keys)."""
    customers_index, customers_key = w.primary_key("PK_Customers", ["Id"])
    orders_index, orders_key = w.primary_key("PK_Orders", ["Region", "Number"])
    code_index, code_key = w.unique_key("UQ_Orders_Code", ["Code"])
    customers = w.Table(
        "Customers",
        [w.int_("Id", nullable=False, identity=(100, 5)), w.nvarchar("Name", 40, nullable=False),
         w.money("Credit", default="((0))\r\n"), w.uniqueidentifier("Guid", rowguid=True, nullable=False)],
        rows=[(100, "Ann", 1, uuid.UUID(int=1)), (105, "Bob", 2, uuid.UUID(int=2))],
        indexes=[customers_index], constraints=[customers_key],
    )  # fmt: skip
    orders = w.Table(
        "Orders",
        [w.nchar("Region", 2, nullable=False), w.int_("Number", nullable=False), w.nvarchar("Code", 10),
         w.int_("Customer"), w.int_("Referral")],
        rows=[("EU", 1, "a", 100, None)],
        indexes=[orders_index, code_index, w.Index("IX_Orders_Customer", ["Customer"], unique=False)],
        constraints=orders_knobs.get("constraints", [
            orders_key, code_key,
            w.foreign_key("FK_Orders_Customer", ["Customer"], "Customers", "PK_Customers",
                          index="IX_Orders_Customer", on_delete=w.CASCADE),
            w.foreign_key("FK_Orders_Referral", ["Referral"], "Customers", "PK_Customers",
                          on_update=w.SET_NULL),
        ]),
    )  # fmt: skip
    notes = w.Table("Notes", [w.ntext("Text")], rows=[("x",)])
    w.write(w.Database([customers, orders, notes], extra_catalog_records=list(extra)), path)
    return tamarack.open(path)


def test_written_keys_identity_defaults_and_a_table_without_keys(tmp_path: Path) -> None:
    db = _shop(tmp_path / "shop.sdf")
    ident, name, credit, guid = db.table_schema("Customers")
    assert (ident.identity, ident.identity_seed, ident.identity_increment, ident.nullable) == (True, 100, 5, False)
    assert (credit.default, credit.nullable, credit.identity_seed) == ("((0))", True, None)
    assert (guid.rowguid, guid.identity, name.rowguid) == (True, False, False)

    assert db.primary_key("Orders").columns == ["Region", "Number"]
    assert [(i.name, i.columns, i.unique, i.primary_key) for i in db.indexes("Orders")] == [
        ("PK_Orders", ["Region", "Number"], True, True),
        ("UQ_Orders_Code", ["Code"], True, False),
        ("IX_Orders_Customer", ["Customer"], False, False),
    ]
    assert [(u.name, u.columns) for u in db.unique_constraints("Orders")] == [("UQ_Orders_Code", ["Code"])]
    assert [(k.name, k.columns, k.referred_table, k.referred_columns, k.on_delete, k.on_update)
            for k in db.foreign_keys("Orders")] == [
        ("FK_Orders_Customer", ["Customer"], "Customers", ["Id"], "CASCADE", "NO ACTION"),
        ("FK_Orders_Referral", ["Referral"], "Customers", ["Id"], "NO ACTION", "SET NULL"),
    ]  # fmt: skip
    assert (db.primary_key("Notes"), db.indexes("Notes"), db.foreign_keys("Notes"), db.unique_constraints("Notes")) == (
        None, [], [], []
    )
    for accessor in (db.primary_key, db.indexes, db.foreign_keys, db.unique_constraints):
        with pytest.raises(IndexError):
            accessor("Nope")


def _index_record(name: str, key: bytes) -> w.CatalogRecord:
    return w.CatalogRecord(2, {"SysObjectOwner": "Orders", "SysObjectName": name, "SysObjectOrdinal": 9,
                               "SysIndexKey": key, "SysIndexUnique": False})  # fmt: skip


def _orders_key_and(*constraints: w.Constraint) -> dict:
    return {"constraints": [w.Constraint("PK_Orders", index="PK_Orders", constraint_type=0), *constraints]}


DAMAGED = [
    ("index key naming a missing column", dict(extra=[_index_record("IX_bad", key_entries([(9, w.INT)]))]),
     "indexes", "IX_bad names column ordinal 9"),
    ("index key that is no whole number of entries", dict(extra=[_index_record("IX_cut", bytes(7))]),
     "indexes", "IX_cut has no readable key"),
    ("primary key naming a missing index",
     {"constraints": [w.Constraint("PK_Orders", index="PK_Gone", constraint_type=0)]},
     "primary_key", "names index PK_Gone, which the table does not have"),
    ("foreign key to a missing table",
     _orders_key_and(w.foreign_key("FK_x", ["Customer"], "Gone", "PK_Gone")),
     "foreign_keys", "refers to table Gone, which does not exist"),
    ("foreign key to a missing index", _orders_key_and(w.foreign_key("FK_x", ["Customer"], "Customers", "PK_Gone")),
     "foreign_keys", "names index PK_Gone"),
    ("foreign key with an unknown action",
     _orders_key_and(w.foreign_key("FK_x", ["Customer"], "Customers", "PK_Customers", on_delete=7)),
     "foreign_keys", "FK_x has no known referential action"),
    ("foreign key with more columns than the referred key",
     _orders_key_and(w.foreign_key("FK_x", ["Customer", "Referral"], "Customers", "PK_Customers")),
     "foreign_keys", "FK_x has 2 columns but refers to 1"),
]  # fmt: skip


@pytest.mark.parametrize("case, knobs, accessor, message", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_a_damaged_key_record_fails_only_when_asked_for(
    tmp_path: Path, case: str, knobs: dict, accessor: str, message: str
) -> None:
    db = _shop(tmp_path / "damaged.sdf", **knobs)
    with pytest.raises(tamarack.InvalidSdfError, match=re.escape(message)):
        getattr(db, accessor)("Orders")
    assert db.list_tables() == ["Customers", "Notes", "Orders"]
    for table in db.list_tables():
        assert db.table_schema(table) and len(db.read_table(table)) == db.row_count(table) > 0
        assert db.primary_key("Customers").columns == ["Id"]


@pytest.mark.parametrize("case, knobs, accessor, message", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_salvage_leaves_a_damaged_key_out_with_one_loss(
    tmp_path: Path, case: str, knobs: dict, accessor: str, message: str
) -> None:
    path = tmp_path / "damaged.sdf"
    _shop(path, **knobs).close()
    db = tamarack.open(path, salvage=True)
    assert getattr(db, accessor)("Orders") in (None, [])
    assert [(loss.table, loss.kind) for loss in db.losses] == [("Orders", "keys")]
    assert message in db.losses[0].reason
    assert db.primary_key("Customers").columns == ["Id"]  # the other tables' keys are kept


def test_chinook_export_keeps_its_schema_and_numbers(chinook, tmp_path: Path) -> None:
    db, script = chinook
    out = tmp_path / "chinook.sqlite"
    assert all(not t.warnings for t in tamarack.to_sqlite(db, out))
    connection = sqlite3.connect(out)
    assert connection.execute("SELECT max(Total) FROM Invoice").fetchone() == (25.86,)
    assert connection.execute("SELECT count(*) FROM Invoice WHERE Total > 20").fetchone() == (4,)
    assert connection.execute("PRAGMA foreign_key_check").fetchall() == []
    for table in db.list_tables():
        info = connection.execute(f'PRAGMA table_info("{table}")').fetchall()
        assert {name for _, name, _, notnull, _, _ in info if notnull} == script.not_null[table]
        assert [name for _, name, *_, pk in sorted(info, key=lambda c: c[5]) if pk] == script.primary_keys[table][1]
        indexes = {name: unique for _, name, unique, _, _ in connection.execute(f'PRAGMA index_list("{table}")')}
        assert {i for i, _ in script.indexes.get(table, [])} - {"IFK_PlaylistTrackPlaylistId"} <= set(indexes)
        keys = connection.execute(f'PRAGMA foreign_key_list("{table}")').fetchall()
        assert sorted((parent, child, parent_column, on_update, on_delete)
                      for _, _, parent, child, parent_column, on_update, on_delete, _ in keys) == sorted(
            (parent, columns[0], referred[0], update, delete)
            for _, columns, parent, referred, delete, update in script.foreign_keys.get(table, [])
        )  # fmt: skip
    assert dict(connection.execute("SELECT name, type FROM pragma_table_info('Invoice')"))["Total"] == "NUMERIC(10,2)"


def test_written_keys_reach_sqlite_and_broken_rows_are_reported(tmp_path: Path) -> None:
    db = _shop(tmp_path / "shop.sdf")
    out = tmp_path / "shop.sqlite"
    tables = {t.name: t for t in tamarack.to_sqlite(db, out)}
    assert all(not t.warnings for t in tables.values())
    connection = sqlite3.connect(out)
    create = dict(connection.execute("SELECT name, sql FROM sqlite_schema WHERE type = 'table'"))
    assert '"Id" INTEGER PRIMARY KEY NOT NULL' in create["Customers"]
    assert '"Credit" MONEY DEFAULT 0' in create["Customers"]
    assert 'PRIMARY KEY ("Region", "Number")' in create["Orders"]
    assert 'UNIQUE ("Code")' in create["Orders"]
    assert ('FOREIGN KEY ("Referral") REFERENCES "Customers" ("Id") ON DELETE NO ACTION ON UPDATE SET NULL'
            in create["Orders"])  # fmt: skip
    assert create["Notes"] == 'CREATE TABLE "Notes" ("Text" NTEXT)'
    assert [r[1] for r in connection.execute("PRAGMA index_list(Orders)") if r[3] == "c"] == ["IX_Orders_Customer"]

    # Two orders with one key, one refers to a customer that does not exist, and a default
    # SQLite cannot express: every row arrives, and each fault is named.
    orders_index, orders_key = w.primary_key("PK_Orders", ["Region", "Number"])
    broken = w.Table(
        "Orders",
        [w.nchar("Region", 2, nullable=False), w.int_("Number", nullable=False),
         w.int_("Customer", default="(user_name())")],
        rows=[("EU", 1, 100), ("EU", 1, 7)],
        indexes=[orders_index],
        constraints=[orders_key, w.foreign_key("FK_Orders_Customer", ["Customer"], "Customers", "PK_Customers")],
    )  # fmt: skip
    customers_index, customers_key = w.primary_key("PK_Customers", ["Id"])
    customers = w.Table("Customers", [w.int_("Id", nullable=False)], rows=[(100,)], indexes=[customers_index],
                        constraints=[customers_key])  # fmt: skip
    w.write(w.Database([customers, broken]), tmp_path / "broken.sdf")
    (_, orders) = tamarack.to_sqlite(tamarack.open(tmp_path / "broken.sdf"), tmp_path / "broken.sqlite")
    assert orders.rows == 2 and len(orders.warnings) == 3
    assert "default '(user_name())' of column Orders.Customer is left out" in orders.warnings[1]
    assert "break its keys" in orders.warnings[0]
    assert orders.warnings[2] == "row 2 of table Orders refers to a row that table Customers does not have"
    assert sqlite3.connect(tmp_path / "broken.sqlite").execute("SELECT count(*) FROM Orders").fetchone() == (2,)


@pytest.mark.parametrize("expression, sqlite, tsql", [
    ("((0))", "0", "0"), ("(-1.5)\r\n", "(-1.5)", "(-1.5)"), ("('it''s')", "'it''s'", "N'it''s'"),
    ("NULL", "NULL", "NULL"), ("(getdate())", "(strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime'))", "GETDATE()"),
    ("(newid())", None, "NEWID()"), ("(1); DROP TABLE x", None, None), ("('a')+('b')", None, None),
    ("(user_name())", None, None),
])  # fmt: skip
def test_defaults_are_rebuilt_from_what_they_parse_to(expression: str, sqlite: str | None, tsql: str | None) -> None:
    parsed = parse_default(expression)
    assert (default_sql(parsed, "sqlite") if parsed else None) == sqlite
    assert (default_sql(parsed, "tsql") if parsed else None) == tsql


def test_schema_and_ddl_commands_show_the_keys(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "shop.sdf"
    _shop(path)
    assert main(["schema", str(path), "Orders"]) == 0
    shown = capsys.readouterr().out
    assert "primary key PK_Orders (Region, Number)" in shown and "unique UQ_Orders_Code (Code)" in shown
    assert ("foreign key FK_Orders_Customer (Customer) references Customers (Id) on delete CASCADE "
            "on update NO ACTION") in shown  # fmt: skip
    assert main(["schema", "--json", str(path), "Customers"]) == 0
    (customers,) = json.loads(capsys.readouterr().out)["tables"]
    assert customers["primary_key"] == {"name": "PK_Customers", "columns": ["Id"]}
    assert customers["columns"][0]["identity_seed"] == 100 and customers["columns"][2]["default"] == "((0))"

    assert main(["ddl", str(path)]) == 0
    script = capsys.readouterr().out
    rebuilt = sqlite3.connect(":memory:")
    rebuilt.executescript(script)
    exported = sqlite3.connect(":memory:")
    tamarack.to_sqlite(tamarack.open(path), exported)
    schema_sql = "SELECT type, name, sql FROM sqlite_schema ORDER BY name"
    assert rebuilt.execute(schema_sql).fetchall() == exported.execute(schema_sql).fetchall()

    assert main(["ddl", "--dialect", "tsql", str(path)]) == 0
    tsql = capsys.readouterr().out
    assert '"Id" int IDENTITY(100,5) NOT NULL' in tsql and '"Guid" uniqueidentifier ROWGUIDCOL NOT NULL' in tsql
    assert ('ALTER TABLE "Orders" ADD CONSTRAINT "FK_Orders_Referral" FOREIGN KEY ("Referral") REFERENCES '
            '"Customers" ("Id") ON DELETE NO ACTION ON UPDATE SET NULL;') in tsql  # fmt: skip


def test_a_parent_table_whose_rows_break_its_key_still_exports(tmp_path: Path) -> None:
    parent_index, parent_key = w.primary_key("PK_P", ["Id"])
    parent = w.Table("P", [w.int_("Id", nullable=False)], rows=[(1,), (1,)], indexes=[parent_index],
                     constraints=[parent_key])  # fmt: skip
    child = w.Table("C", [w.int_("P")], rows=[(1,)], constraints=[w.foreign_key("FK_C", ["P"], "P", "PK_P")])
    w.write(w.Database([child, parent]), tmp_path / "dup.sdf")
    c, p = tamarack.to_sqlite(tamarack.open(tmp_path / "dup.sdf"), tmp_path / "dup.sqlite")
    assert (c.rows, p.rows) == (1, 2)
    assert "break its keys" in p.warnings[0] and "could not be checked" in c.warnings[0]
