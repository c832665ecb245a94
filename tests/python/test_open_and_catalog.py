"""Opening files made by the test-file writer and asking for their catalog: table names, column
schemas, format version and encryption mode, and the catalog records a reader steps over."""

from __future__ import annotations

import gc
from pathlib import Path

import pytest

import _tamarack as tk
import tamarack
import sdfwriter as w
from sdf_fixtures import make, open_descriptors, plain_rows
from sdfwriter import damage


def schema(db: tk.SqlceDatabase, table: str) -> list[tuple]:
    return [(c.ordinal, c.name, c.type_name, c.declared_size, c.precision, c.scale) for c in db.table_schema(table)]


def small_table(name: str = "T", rows: int = 3, **knobs) -> w.Table:
    return w.Table(name, [w.int_("Id"), w.nvarchar("Name", 20)],
                   rows=[(i, f"{name}-{i}") for i in range(rows)], **knobs)


def test_open_by_position_and_by_keyword(tmp_path: Path) -> None:
    path, _ = make(tmp_path, small_table())
    for db in (tk.SqlceDatabase(path), tk.SqlceDatabase(path=path)):
        assert db.list_tables() == ["T"]
        assert db.read_table("T") == [{"Id": i, "Name": f"T-{i}"} for i in range(3)]
        assert db.get_encryption_mode() == tk.EncryptionMode.NONE
        assert db.resolved_encryption_mode() == tk.EncryptionMode.NONE
    assert tk.SqlceDatabase.get_encryption_mode_from_file(path) == tk.EncryptionMode.NONE


def test_tables_are_listed_in_byte_order(tmp_path: Path) -> None:
    path, _ = make(tmp_path, small_table("b"), small_table("B"), small_table("a"), small_table("_x"))
    db = tk.SqlceDatabase(path)
    assert db.list_tables() == ["B", "_x", "a", "b"]
    assert [row["Name"] for row in db.read_table("a")] == ["a-0", "a-1", "a-2"]


EVERY_TYPE = [
    # writer column, then what table_schema shows: type name, declared size, precision, scale
    (w.tinyint("tiny"), ("tinyint", None, 3, None)),
    (w.smallint("small"), ("smallint", None, 5, None)),
    (w.unknown("code2", 2, 2), ("unknown", None, None, None)),
    (w.int_("int"), ("int", None, 10, None)),
    (w.unknown("code4", 4, 4), ("unknown", None, None, None)),
    (w.bigint("big"), ("bigint", None, 19, None)),
    (w.unknown("code6", 6, 4), ("unknown", None, None, None)),
    (w.nchar("nchar10", 10), ("nchar", 10, None, None)),
    (w.Column("nchar_odd", w.NCHAR, size=1), ("nchar", 0, None, None)),
    (w.nvarchar("nvarchar100", 100), ("nvarchar", 100, None, None)),
    (w.Column("nvarchar_odd", w.NVARCHAR, size=201), ("nvarchar", 100, None, None)),
    (w.ntext("ntext"), ("ntext", 536870911, None, None)),
    (w.binary("binary16", 16), ("binary", 16, None, None)),
    (w.varbinary("varbinary300", 300), ("varbinary", 300, None, None)),
    (w.image("image"), ("image", 1073741823, None, None)),
    (w.datetime_("when"), ("datetime", None, 23, 3)),
    (w.uniqueidentifier("guid"), ("uniqueidentifier", None, None, None)),
    (w.bit("flag"), ("bit", None, 1, 0)),
    (w.real("real"), ("real", None, 24, None)),
    (w.float_("float"), ("float", None, 53, None)),
    (w.money("money"), ("money", None, 19, 4)),
    (w.numeric("num18_2", 18, 2), ("numeric", None, 18, 2)),
    (w.numeric("num38_0", 38, 0), ("numeric", None, 38, 0)),
    (w.numeric("num5_5", 5, 5), ("numeric", None, 5, 5)),
    (w.rowversion("version"), ("rowversion", None, None, None)),
    (w.unknown("code21", 21, 3), ("unknown", None, None, None)),
    (w.unknown("code300", 300, 2), ("unknown", None, None, None)),
]


def test_schema_of_every_type_code(tmp_path: Path) -> None:
    columns = [column for column, _ in EVERY_TYPE]
    path, _ = make(tmp_path, w.Table("AllTypes", columns, rows=[{}]))
    db = tk.SqlceDatabase(path)
    expected = [(i, column.name, *shown) for i, (column, shown) in enumerate(EVERY_TYPE, start=1)]
    assert schema(db, "AllTypes") == expected
    entry = db.table_schema("AllTypes")[0]
    assert isinstance(entry, tk.ColumnSchema)
    with pytest.raises(AttributeError):
        entry.name = "renamed"  # type: ignore[misc]
    # a row whose columns are all null reads as None under every name, in column order
    assert db.read_table("AllTypes") == [dict.fromkeys((c.name for c in columns), None)]


def test_column_ordinals_are_renumbered_in_catalog_order(tmp_path: Path) -> None:
    columns = [w.int_("c", ordinal=9), w.int_("a", ordinal=2), w.nvarchar("b", 10, ordinal=5)]
    path, _ = make(tmp_path, w.Table("T", columns, rows=[(3, 1, "two")]))
    db = tk.SqlceDatabase(path)
    assert [(c.ordinal, c.name) for c in db.table_schema("T")] == [(1, "a"), (2, "b"), (3, "c")]
    rows = db.read_table("T")
    assert rows == [{"a": 1, "b": "two", "c": 3}]
    assert list(rows[0]) == ["a", "b", "c"]


@pytest.mark.parametrize("query", ["table_schema", "read_table", "iterate_table", "row_count"])
@pytest.mark.parametrize("name", ["Missing", "orders", "ORDERS", "Orders ", ""])
def test_unknown_table_raises_index_error(tmp_path: Path, query: str, name: str) -> None:
    path, _ = make(tmp_path, small_table("Orders"))
    db = tk.SqlceDatabase(path)
    with pytest.raises(IndexError) as caught:
        getattr(db, query)(name)
    hint = " (did you mean Orders?)" if name.lower() == "orders" else ""  # a table that differs in case
    assert str(caught.value) == f"no such table: {name}{hint}"
    assert db.row_count("Orders") == 3  # the database stays usable


@pytest.mark.parametrize("version, member", [
    (w.VERSION_30, tk.FormatVersion.SQLCE_30),
    (w.VERSION_35, tk.FormatVersion.SQLCE_35),
    (w.VERSION_35_SP2, tk.FormatVersion.SQLCE_35_SP2),
    (w.VERSION_40, tk.FormatVersion.SQLCE_40),
])
def test_format_version_is_reported(tmp_path: Path, version: int, member: tk.FormatVersion) -> None:
    path, _ = make(tmp_path, small_table(), version=version)
    db = tk.SqlceDatabase(path)
    assert db.get_format_version() == member
    assert tk.SqlceDatabase.get_format_version_from_file(path) == member
    assert db.read_table("T")[2] == {"Id": 2, "Name": "T-2"}


def build_with_odd_catalog(tmp_path: Path) -> tuple[str, dict]:
    def tables() -> list[w.Table]:
        return [
            w.Table("T", [w.int_("Id", nullable=False), w.nvarchar("Name", 20)],
                    rows=[(1, "one"), (2, "two"), (3, "three")],
                    indexes=[w.Index("PK_T", ["Id"]), w.Index("IX_Name", ["Name"], unique=False)],
                    constraints=[w.Constraint("PK_T", index="PK_T", constraint_type=1)]),
            w.Table("U", [w.int_("Ref")], rows=[(10,), (20,)],
                    indexes=[w.Index("IX_Ref", ["Ref"])],
                    constraints=[w.Constraint("FK_U_T", index="IX_Ref", target_table="T", target_index="PK_T")]),
        ]

    first = w.build(w.Database(tables()))
    roots = {name: layout.root_logical for name, layout in first.layout.tables.items()}
    column = {"SysObjectOrdinal": 0, "SysColumnType": w.INT, "SysColumnSize": 4}
    extra = (
        # a table record without page id is no table; its column goes with it
        w.CatalogRecord(1, {"SysObjectOwner": "__SysObjects", "SysObjectName": "NoPage"}),
        w.CatalogRecord(4, {"SysObjectOwner": "NoPage", "SysObjectName": "Id", **column}),
        # a second record for T names U's pages: the first record of a name wins
        w.CatalogRecord(1, {"SysObjectName": "T", "SysTablePageId": roots["U"]}),
        # two records for Dup: the first one (U's pages) wins
        w.CatalogRecord(1, {"SysObjectName": "Dup", "SysTablePageId": roots["U"]}),
        w.CatalogRecord(1, {"SysObjectName": "Dup", "SysTablePageId": roots["T"]}),
        w.CatalogRecord(4, {"SysObjectOwner": "Dup", "SysObjectName": "Ref", **column}),
        # a kind the builder does not know, even with a page id at the table's place
        w.CatalogRecord(16, {"SysObjectName": "Sixteen", "SysTablePageId": roots["T"]}),
        # column records that join no table: no size, owner in other case
        w.CatalogRecord(4, {"SysObjectOwner": "T", "SysObjectName": "NoSize", "SysObjectOrdinal": 7,
                            "SysColumnType": w.INT}),
        w.CatalogRecord(4, {"SysObjectOwner": "t", "SysObjectName": "Lower", **column}),
    )
    path, written = make(tmp_path, *tables(), extra=extra)
    assert {name: layout.root_logical for name, layout in written.layout.tables.items()} == roots
    return path, written


def test_catalog_records_a_reader_steps_over(tmp_path: Path) -> None:
    path, written = build_with_odd_catalog(tmp_path)
    kinds = {key[0] for key in written.layout.catalog.record_keys}
    assert kinds == {"table", "column", "index", "constraint", "extra"}
    db = tk.SqlceDatabase(path)
    assert db.list_tables() == ["Dup", "T", "U"]
    assert schema(db, "T") == [(1, "Id", "int", None, 10, None), (2, "Name", "nvarchar", 20, None, None)]
    assert schema(db, "Dup") == [(1, "Ref", "int", None, 10, None)]
    assert db.read_table("T") == [{"Id": 1, "Name": "one"}, {"Id": 2, "Name": "two"}, {"Id": 3, "Name": "three"}]
    assert db.read_table("U") == [{"Ref": 10}, {"Ref": 20}]
    assert db.read_table("Dup") == [{"Ref": 10}, {"Ref": 20}]
    for missing in ("NoPage", "Sixteen"):
        with pytest.raises(IndexError, match=f"^no such table: {missing}$"):
            db.table_schema(missing)


@pytest.mark.parametrize("options", [
    {"catalog_order": "shuffled"},
    {"catalog_fragments": 3, "catalog_fragments_on_separate_pages": True},
    {"catalog_records_per_page": 1, "catalog_root_form": "bitmap"},
    {"catalog_records_per_page": 1},  # more than 33 catalog pages: a bitmap root
    {"shuffle_pages": False, "shuffle_records": False, "stale_pages": 0, "free_pages": 0},
    {"stale_pages": 12, "free_pages_at_end": False, "free_pages": 5, "map_a_tail": 0},
], ids=["shuffled", "fragmented", "bitmap-root", "many-pages", "ordered", "stale-and-free"])
def test_catalog_layouts_read_the_same(tmp_path: Path, options: dict) -> None:
    tables = lambda: [small_table("T", 4), small_table("U", 2),  # noqa: E731
                      w.Table("V", [w.int_(f"c{i}") for i in range(30)], rows=[tuple(range(30))])]
    path, written = make(tmp_path, *tables(), **options)
    if options.get("catalog_records_per_page") == 1:
        assert written.layout.catalog.form == "bitmap"
    db = tk.SqlceDatabase(path)
    assert db.list_tables() == ["T", "U", "V"]
    assert [c.name for c in db.table_schema("V")] == [f"c{i}" for i in range(30)]
    assert db.read_table("T") == [{"Id": i, "Name": f"T-{i}"} for i in range(4)]
    assert db.read_table("V") == [{f"c{i}": i for i in range(30)}]


@pytest.mark.parametrize("name_encoding", ["engine", "utf-16"])
def test_non_ascii_table_and_column_names(tmp_path: Path, name_encoding: str) -> None:
    tables = [
        w.Table("Café", [w.int_("Année"), w.nvarchar("Crème brûlée", 10)], rows=[(2024, "oui")]),
        w.Table("Ключ", [w.int_("Значение"), w.nvarchar("€uro", 10)], rows=[(7, "семь")]),
        w.Table("表", [w.int_("列"), w.int_("odd\udc00name")], rows=[(1, 2)]),
    ]
    path, _ = make(tmp_path, *tables, name_encoding=name_encoding)
    db = tk.SqlceDatabase(path)
    assert db.list_tables() == ["Café", "Ключ", "表"]
    assert [c.name for c in db.table_schema("Café")] == ["Année", "Crème brûlée"]
    assert db.read_table("Café") == [{"Année": 2024, "Crème brûlée": "oui"}]
    assert db.read_table("Ключ") == [{"Значение": 7, "€uro": "семь"}]
    assert list(db.iterate_table("表")) == [{"列": 1, "odd\udc00name": 2}]
    assert [c.name for c in db.table_schema("表")] == ["列", "odd\udc00name"]


def test_tables_beyond_the_first_map_slot(tmp_path: Path) -> None:
    # logical ids from about 4030 on: long-value pages in Map A slot 2, data pages in slot 3
    table = w.Table("Far", [w.int_("Id"), w.image("Blob")],
                    rows=[(i, bytes([i]) * (300 + 9000 * (i % 2))) for i in range(60)], rows_per_page=1)
    path, written = make(tmp_path, table, small_table("Near"), reserve_logical_ids=3000)
    pages = written.layout.tables["Far"].data_pages
    value_pages = [page for key, value in written.layout.long_values.items() for page in value.data_pages]
    assert 2554 <= min(value_pages) <= 4080 < min(pages)
    assert set(written.layout.map_b_physical) == {0, 2, 3}
    db = tk.SqlceDatabase(path)
    rows = plain_rows(db.read_table("Far"))
    assert rows == [{"Id": i, "Blob": ("binary", bytes([i]) * (300 + 9000 * (i % 2)))} for i in range(60)]
    assert db.read_table("Near") == [{"Id": i, "Name": f"Near-{i}"} for i in range(3)]


def test_logical_ids_above_65536(tmp_path: Path) -> None:
    blob = bytes(range(256)) * 40
    table = w.Table("High", [w.int_("Id"), w.ntext("Text"), w.image("Blob")],
                    rows=[(i, "text %d " % i * 300, blob) for i in range(40)], rows_per_page=1)
    path, written = make(tmp_path, table, reserve_logical_ids=70000)
    layout = written.layout.tables["High"]
    assert min(layout.data_pages) > 65536 and layout.form == "bitmap"
    assert min(written.layout.long_values[("High", 0, "Blob")].data_pages) > 65536
    db = tk.SqlceDatabase(path)
    assert db.row_count("High") == 40
    rows = plain_rows(db.read_table("High"))
    assert rows == [{"Id": i, "Text": ("text", "text %d " % i * 300), "Blob": ("binary", blob)} for i in range(40)]


@pytest.mark.parametrize("change, fault", [
    (lambda f: damage.set_page_kind(f, f.layout.catalog.root_physical, 0x40), "kind 0x40 found, 0x30 expected"),
    (lambda f: damage.set_map_entry(f, f.layout.catalog.root_logical, 0), "is not in the page map"),
], ids=["catalog-root-kind", "catalog-root-unmapped"])
def test_unreachable_catalog_raises_at_open_and_salvage_rebuilds_its_list(tmp_path: Path, change, fault: str) -> None:
    # a catalog without its root is a lost catalog, never a database of no tables; salvage finds
    # the catalog's pages by their owner and reads the tables again
    path = tmp_path / "empty.sdf"
    change(w.build(w.Database([small_table()]))).save(path)
    with pytest.raises(tk.InvalidSdfError, match="the catalog") as caught:
        tk.SqlceDatabase(str(path))
    assert fault in str(caught.value)
    salvaged = tamarack.open(str(path), salvage=True)
    assert salvaged.list_tables() == ["T"]
    assert salvaged.read_table("T") == [{"Id": i, "Name": f"T-{i}"} for i in range(3)]
    assert [loss.table for loss in salvaged.losses] == ["", ""] and fault in salvaged.losses[0].reason
    assert "page list was rebuilt from the 1 data pages that name it" in salvaged.losses[1].reason


FAILED_OPENS = {
    "map-a-pointer": (lambda f: damage.set_map_a_pointer(f, f.layout.tables["T"].root_physical).data, None,
                      tk.InvalidSdfError),
    "map-b-slot": (lambda f: damage.set_map_a_slot(f, 0, 0).data, None, tk.InvalidSdfError),
    # A file cut before its Map A page is not an empty database.
    "map-a-past-the-end": (lambda f: damage.set_map_a_pointer(f, f.layout.page_count).data, None,
                           tk.InvalidSdfError),
    "catalog-loop": (lambda f: damage.break_catalog_chain(f, ("table", "T"), "loop").data, None, tk.InvalidSdfError),
    "odd-size": (lambda f: damage.append_bytes(f, 10), None, tk.InvalidSdfError),
    "needs-password": (None, None, tk.InvalidPasswordError),
    "wrong-password": (None, "wrong", tk.InvalidPasswordError),
}


@pytest.mark.parametrize("case", sorted(FAILED_OPENS))
def test_failed_open_leaves_no_file_open(tmp_path: Path, case: str) -> None:
    change, password, error = FAILED_OPENS[case]
    encrypted = change is None
    written = w.build(w.Database([small_table()]), catalog_fragments=2,
                      encryption=w.AES128_SHA1 if encrypted else 0, password="right" if encrypted else None)
    path = tmp_path / "failing.sdf"
    path.write_bytes(written.data if encrypted else change(written))
    gc.collect()
    before = open_descriptors()
    for _ in range(3):
        with pytest.raises(error):
            tk.SqlceDatabase(str(path)) if password is None else tk.SqlceDatabase(str(path), password)
    gc.collect()
    assert open_descriptors() == before


def test_database_releases_its_file_when_collected(tmp_path: Path) -> None:
    path, _ = make(tmp_path, small_table())
    gc.collect()
    before = open_descriptors()
    db = tk.SqlceDatabase(path)
    assert open_descriptors() == before + 1
    del db
    gc.collect()
    assert open_descriptors() == before


def test_table_name_with_lone_surrogate_can_be_queried(tmp_path: Path) -> None:
    path, _ = make(tmp_path, w.Table("T\ud800", [w.int_("a")], rows=[(1,)]), name_encoding="utf-16")
    db = tk.SqlceDatabase(path)
    assert db.list_tables() == ["T\ud800"]
    assert db.read_table("T\ud800") == [{"a": 1}]
    assert [row for row in db.iterate_table(table_name="T\ud800")] == [{"a": 1}]
    assert db.row_count("T\ud800") == 1 and db.table_schema("T\ud800")[0].name == "a"
    with pytest.raises(IndexError):
        db.read_table("U\ud800")
