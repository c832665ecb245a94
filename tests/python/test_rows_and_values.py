"""Rows of files made by the test-file writer: every column type as a Python value, the row
iterator, stored row counts and the page layouts a table's rows may have."""

from __future__ import annotations

import datetime as dt
import gc
import struct
import uuid
from decimal import Decimal
from pathlib import Path
from typing import Any

import pytest

import _tamarack as tk
import tamarack
import sdfwriter as w
from sdf_fixtures import make, plain_rows, save
from sdfwriter import damage


def as_float32(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]


# (column, value given to the writer, value expected from the reader)
VALUES = [
    (w.tinyint("v"), 255, 255),
    (w.tinyint("v"), 0, 0),
    (w.smallint("v"), -1, -1),
    (w.smallint("v"), -32768, -32768),
    (w.int_("v"), -2**31, -2**31),
    (w.int_("v"), 2**31 - 1, 2**31 - 1),
    (w.bigint("v"), -2**63, -2**63),
    (w.bigint("v"), 2**63 - 1, 2**63 - 1),
    (w.real("v"), 0.1, as_float32(0.1)),
    (w.real("v"), -3.4e38, as_float32(-3.4e38)),
    (w.float_("v"), 1e308, 1e308),
    (w.float_("v"), float("-inf"), float("-inf")),
    (w.float_("v"), -0.0, -0.0),
    (w.money("v"), Decimal("1234.5678"), 1234.5678),
    (w.money("v"), w.Raw(struct.pack("<q", -2**63)), -2**63 / 10000.0),
    (w.money("v"), 0, 0.0),
    (w.bit("v"), True, True),
    (w.bit("v"), False, False),
    (w.datetime_("v"), dt.datetime(1753, 1, 1), dt.datetime(1753, 1, 1)),
    (w.datetime_("v"), dt.datetime(9999, 12, 31, 23, 59, 59, 997000), dt.datetime(9999, 12, 31, 23, 59, 59, 997000)),
    (w.datetime_("v"), dt.datetime(1900, 1, 1), dt.datetime(1900, 1, 1)),
    (w.datetime_("v"), dt.datetime(1900, 1, 1, 0, 0, 0, 3000), dt.datetime(1900, 1, 1, 0, 0, 0, 3000)),
    (w.datetime_("v"), dt.datetime(1900, 1, 2, 0, 0, 1, 7000), dt.datetime(1900, 1, 2, 0, 0, 1, 7000)),
    (w.datetime_("v"), dt.datetime(2024, 2, 29, 12, 34, 56, 123000), dt.datetime(2024, 2, 29, 12, 34, 56, 123000)),
    (w.datetime_("v"), w.Raw(struct.pack("<Ii", 2, 0)), dt.datetime(1900, 1, 1, 0, 0, 0, 7000)),
    (w.numeric("v", 10, 2), Decimal("1.50"), Decimal("1.50")),
    (w.numeric("v", 10, 2), Decimal("-123.45"), Decimal("-123.45")),
    (w.numeric("v", 10, 3), Decimal(0), Decimal("0.000")),
    (w.numeric("v", 38, 0), Decimal(10**38 - 1), Decimal(10**38 - 1)),
    (w.numeric("v", 38, 38), Decimal("-0." + "0" * 37 + "1"), Decimal("-1E-38")),
    (w.uniqueidentifier("v"), w.Raw(bytes(range(16))), uuid.UUID("03020100-0504-0706-0809-0a0b0c0d0e0f")),
    (w.uniqueidentifier("v"), uuid.UUID("f81d4fae-7dec-11d0-a765-00a0c91e6bf6"),
     uuid.UUID("f81d4fae-7dec-11d0-a765-00a0c91e6bf6")),
    (w.nchar("v", 5), "ab", "ab   "),
    (w.nchar("v", 5), "Жёлтый"[:5], "Жёлты"),
    (w.nchar("v", 3), "é", "é  "),
    (w.nvarchar("v", 20), "héllo", "héllo"),                 # one byte per character
    (w.nvarchar("v", 20), w.Utf16Text("héllo"), "héllo"),    # the same text as UTF-16LE
    (w.nvarchar("v", 20), w.SingleByteText("\xff\x00x"), "\xff\x00x"),
    (w.nvarchar("v", 20), "Ключ 表", "Ключ 表"),
    (w.nvarchar("v", 20), "😀!", "😀!"),
    (w.nvarchar("v", 20), "", ""),
    (w.nvarchar("v", 20), w.Utf16Text("a\ud800b"), "a\ud800b"),
    (w.nvarchar("v", 20), w.Utf16Text("\udfff"), "\udfff"),
    (w.nvarchar("v", 4000), "x" * 4000, "x" * 4000),
    (w.varbinary("v", 10), b"", b""),
    (w.varbinary("v", 10), b"\x00\xff\x00", b"\x00\xff\x00"),
    (w.binary("v", 4), b"\x01", b"\x01\x00\x00\x00"),
    (w.rowversion("v"), 0x0102030405060708, bytes(range(8, 0, -1))),
    (w.unknown("v", 2, 2), 0xBEEF, b"\xef\xbe"),
    (w.unknown("v", 6, 4), b"abcd", b"abcd"),
    (w.unknown("v", 21, 3), b"xyz", b"xyz"),
]


def assert_same_value(actual: Any, expected: Any) -> None:
    assert type(actual) is type(expected), (actual, expected)
    if isinstance(expected, Decimal):
        assert actual.as_tuple() == expected.as_tuple()
    elif isinstance(expected, float):
        assert struct.pack("<d", actual) == struct.pack("<d", expected)
    else:
        assert actual == expected


@pytest.mark.parametrize("column, given, expected", VALUES,
                         ids=[f"{c.type_code}-{i}" for i, (c, _, _) in enumerate(VALUES)])
def test_value_round_trip(tmp_path: Path, column: w.Column, given: Any, expected: Any) -> None:
    other = w.int_("n")  # a column after the value, to show the value kept its width
    path, _ = make(tmp_path, w.Table("T", [column, other], rows=[(given, 7), (None, 8)]))
    db = tk.SqlceDatabase(path)
    rows = db.read_table("T")
    assert [list(row) for row in rows] == [["v", "n"], ["v", "n"]]
    assert_same_value(rows[0]["v"], expected)
    assert rows[1] == {"v": None, "n": 8} and rows[0]["n"] == 7
    iterated = list(db.iterate_table("T"))
    assert_same_value(iterated[0]["v"], expected)
    assert iterated[1] == rows[1]


MIXED_COLUMNS = [
    w.nvarchar("name", 30, ordinal=4), w.bit("b1", ordinal=1), w.int_("id", ordinal=0), w.ntext("notes", ordinal=9),
    w.bit("b2", ordinal=3), w.money("price", ordinal=2), w.varbinary("raw", 50, ordinal=8), w.bit("b3", ordinal=7),
    w.datetime_("when", ordinal=6), w.image("pic", ordinal=5), w.nchar("code", 3, ordinal=10),
]
MIXED_ORDER = ["id", "b1", "price", "b2", "name", "pic", "when", "b3", "raw", "notes", "code"]


def test_rows_of_mixed_columns_keep_column_order(tmp_path: Path) -> None:
    when = dt.datetime(2020, 5, 17, 8, 30)
    rows = [
        ("Ann", True, 1, "note " * 100, False, 9, b"\x01", True, when, b"\xff" * 300, "abc"),
        {"id": 2, "b2": True},
        (None,) * 11,
        {"name": "Bob", "b1": False, "b3": False, "notes": ""},
    ]
    path, _ = make(tmp_path, w.Table("Mixed", MIXED_COLUMNS, rows=rows))
    db = tk.SqlceDatabase(path)
    assert [c.name for c in db.table_schema("Mixed")] == MIXED_ORDER
    got = plain_rows(db.read_table("Mixed"))
    assert all(list(row) == MIXED_ORDER for row in got)
    none = dict.fromkeys(MIXED_ORDER, None)
    assert got == [
        {"id": 1, "b1": True, "price": 9.0, "b2": False, "name": "Ann", "pic": ("binary", b"\xff" * 300),
         "when": when, "b3": True, "raw": b"\x01", "notes": ("text", "note " * 100), "code": "abc"},
        {**none, "id": 2, "b2": True},
        none,
        {**none, "name": "Bob", "b1": False, "b3": False, "notes": ("text", "")},
    ]
    assert got[0]["b1"] is True and got[3]["b1"] is False
    assert plain_rows(list(db.iterate_table("Mixed"))) == got


def rows_table(count: int, **knobs: Any) -> w.Table:
    return w.Table("T", [w.int_("Id"), w.nvarchar("Text", 400)],
                   rows=[(i, f"row {i} " + "x" * (i % 50)) for i in range(count)], **knobs)


def expected_rows(count: int) -> list[dict]:
    return [{"Id": i, "Text": f"row {i} " + "x" * (i % 50)} for i in range(count)]


def test_iterator_protocol(tmp_path: Path) -> None:
    path, _ = make(tmp_path, rows_table(25, rows_per_page=4))
    db = tk.SqlceDatabase(path)
    assert list(db.iterate_table("T")) == db.read_table("T") == expected_rows(25)
    iterator = db.iterate_table("T")
    assert iter(iterator) is iterator
    assert next(iterator) == expected_rows(1)[0]
    assert next(iterator)["Id"] == 1
    rest = [row["Id"] for row in iterator]  # a for loop continues where the iterator stands
    assert rest == list(range(2, 25))
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(iterator)
    assert list(iterator) == []


def test_two_iterators_walk_independently(tmp_path: Path) -> None:
    path, _ = make(tmp_path, rows_table(9, rows_per_page=2))
    db = tk.SqlceDatabase(path)
    first, second = db.iterate_table("T"), db.iterate_table("T")
    seen_first, seen_second = [], []
    for _ in range(9):  # the second iterator moves twice as fast and then stays exhausted
        seen_first.append(next(first)["Id"])
        seen_second += [next(second, {"Id": None})["Id"] for _ in range(2)]
    assert seen_first == list(range(9))
    assert seen_second == list(range(9)) + [None] * 9


def test_empty_table(tmp_path: Path) -> None:
    path, _ = make(tmp_path, rows_table(0), w.Table("Other", [w.int_("x")], rows=[(1,)]))
    db = tk.SqlceDatabase(path)
    iterator = db.iterate_table("T")
    with pytest.raises(StopIteration):
        next(iterator)
    assert list(db.iterate_table("T")) == [] and db.read_table("T") == []
    assert db.row_count("T") == 0
    assert db.read_table("Other") == [{"x": 1}]


def test_iterator_outlives_its_database(tmp_path: Path) -> None:
    table = w.Table("T", [w.int_("Id"), w.ntext("Text")], rows=[(i, "long text " * (i * 100)) for i in range(6)],
                    rows_per_page=2)
    path, _ = make(tmp_path, table)
    iterator = tk.SqlceDatabase(path).iterate_table("T")
    first = next(iterator)
    gc.collect()
    rest = list(iterator)
    gc.collect()
    assert [first["Id"]] + [row["Id"] for row in rest] == list(range(6))
    assert [row["Text"].read() for row in [first, *rest]] == ["long text " * (i * 100) for i in range(6)]


@pytest.mark.parametrize("stored", [0, 5, 6, 7, 1_000_000])
def test_row_count_is_the_stored_count(tmp_path: Path, stored: int) -> None:
    path, _ = make(tmp_path, rows_table(6, stored_row_count=stored, rows_per_page=2))
    db = tk.SqlceDatabase(path)
    assert db.row_count("T") == stored
    if stored <= 6:
        assert db.read_table("T") == expected_rows(6)
        return
    # Rows that the count promises and no page holds are lost: the walk says so at its end.
    with pytest.raises(tk.InvalidSdfError, match=f"stores {stored} rows but its pages hold 6"):
        db.read_table("T")
    assert [row["Id"] for row in tamarack.open(path, salvage=True).read_table("T")] == list(range(6))


def test_row_count_after_the_stored_count_was_rewritten(tmp_path: Path) -> None:
    written = w.build(w.Database([rows_table(6)]))
    db = tk.SqlceDatabase(save(tmp_path, damage.set_stored_row_count(written, "T", 2**32 - 1), "count.sdf"))
    assert db.row_count("T") == 2**32 - 1
    with pytest.raises(tk.InvalidSdfError, match="stores 4294967295 rows but its pages hold 6"):
        db.read_table("T")


@pytest.mark.parametrize("how, fault", [("kind", "kind 0x40 found, 0x30 expected"),
                                        ("unmapped", "is not in the page map")])
def test_unusable_root_raises_naming_the_table(tmp_path: Path, how: str, fault: str) -> None:
    # a table whose root page is lost has lost its rows: never read as an empty table
    written = w.build(w.Database([rows_table(6), w.Table("U", [w.int_("x")], rows=[(1,)])]))
    root = written.layout.tables["T"]
    if how == "kind":
        broken = damage.set_page_kind(written, root.root_physical, 0x40)
    else:
        broken = damage.set_map_entry(written, root.root_logical, 0)
    db = tk.SqlceDatabase(save(tmp_path, broken, "root.sdf"))
    assert db.list_tables() == ["T", "U"]
    for read in (db.row_count, db.read_table, lambda name: list(db.iterate_table(name))):
        with pytest.raises(tk.InvalidSdfError, match="table T") as caught:
            read("T")
        assert fault in str(caught.value)
    assert db.read_table("U") == [{"x": 1}]


def long_rows_table(count: int, **knobs: Any) -> w.Table:
    return w.Table("T", [w.int_("Id"), w.nvarchar("Text", 4000), w.varbinary("Raw", 8000)],
                   rows=[(i, "ü%d" % i * (150 + 40 * i), bytes([i]) * (500 * i)) for i in range(count)], **knobs)


def expected_long_rows(count: int) -> list[dict]:
    return [{"Id": i, "Text": "ü%d" % i * (150 + 40 * i), "Raw": bytes([i]) * (500 * i)} for i in range(count)]


@pytest.mark.parametrize("knobs", [
    {"row_fragments": {1: 2}},
    {"row_fragments": {0: 65, 3: 65}},
    {"row_fragments": 65, "fragments_on_separate_pages": True},
    {"row_fragments": {2: 30}, "fragments_on_separate_pages": True, "rows_per_page": 1},
    {"split_at_page_end": True, "page_fill": 2000},
    {"split_at_page_end": False},
    {"free_slots": 3, "rows_per_page": 2},
    {"root_form": "bitmap"},
], ids=["two", "sixty-five", "all-separate", "thirty-separate", "split-at-end", "no-split", "free-slots", "bitmap"])
def test_rows_continued_across_pages_read_whole(tmp_path: Path, knobs: dict) -> None:
    path, written = make(tmp_path, long_rows_table(8, **knobs))
    fragments = knobs.get("row_fragments", 1)
    for row, count in (fragments.items() if isinstance(fragments, dict) else [(0, fragments)]):
        assert len(written.layout.tables["T"].row_fragments(row)) == count
    db = tk.SqlceDatabase(path)
    assert db.read_table("T") == list(db.iterate_table("T")) == expected_long_rows(8)


@pytest.mark.parametrize("pages, form", [(33, "direct"), (34, "bitmap"), (120, "bitmap")])
def test_page_list_forms(tmp_path: Path, pages: int, form: str) -> None:
    path, written = make(tmp_path, rows_table(pages, rows_per_page=1))
    layout = written.layout.tables["T"]
    assert (layout.form, len(layout.data_pages)) == (form, pages)
    db = tk.SqlceDatabase(path)
    assert db.read_table("T") == expected_rows(pages)
    assert db.row_count("T") == pages


def test_direct_list_count_limits_the_pages_read(tmp_path: Path) -> None:
    path, _ = make(tmp_path, rows_table(6, rows_per_page=2, root_entry_count=2, stored_row_count=4))
    assert tk.SqlceDatabase(path).read_table("T") == expected_rows(4)
    # With the real count stored, the rows of the page left out are missed, and said to be.
    path, _ = make(tmp_path, rows_table(6, rows_per_page=2, root_entry_count=2), name="short.sdf")
    with pytest.raises(tk.InvalidSdfError, match="stores 6 rows but its pages hold 4"):
        tk.SqlceDatabase(path).read_table("T")


def test_free_slots_are_skipped(tmp_path: Path) -> None:
    written = w.build(w.Database([rows_table(6, rows_per_page=3, free_slots=2)]))
    freed = damage.free_row_slot(damage.free_row_slot(written, "T", 1), "T", 5)
    # The engine lowers the stored count as it frees a row's slot.
    freed = damage.set_stored_row_count(freed, "T", 4)
    db = tk.SqlceDatabase(save(tmp_path, freed, "freed.sdf"))
    expected = [row for row in expected_rows(6) if row["Id"] not in (1, 5)]
    assert db.read_table("T") == list(db.iterate_table("T")) == expected


def test_page_listed_twice_yields_its_rows_twice(tmp_path: Path) -> None:
    path, written = make(tmp_path, rows_table(6, rows_per_page=2, duplicate_pages=[0]))
    ids = [row["Id"] for row in tk.SqlceDatabase(path).read_table("T")]
    assert ids == [0, 1, 0, 1, 2, 3, 4, 5]
    twice = damage.list_page_twice(w.build(w.Database([rows_table(6, rows_per_page=2)])), "T", 1)
    db = tk.SqlceDatabase(save(tmp_path, twice, "twice.sdf"))
    assert [row["Id"] for row in db.iterate_table("T")] == [0, 1, 2, 3, 4, 5, 2, 3]
    assert db.row_count("T") == 6


@pytest.mark.parametrize("text", ["\ud800", "a\udc00b", "\udbff\udbff", "ok😀\ud83d"])
def test_lone_surrogates_are_kept(tmp_path: Path, text: str) -> None:
    table = w.Table("T", [w.nvarchar("short", 100), w.ntext("inline"), w.ntext("chained")],
                    rows=[(w.Utf16Text(text), text, text * 2000)])
    path, _ = make(tmp_path, table)
    row = tk.SqlceDatabase(path).read_table("T")[0]
    assert row["short"] == text
    assert row["inline"].read() == text and row["inline"] == text
    assert row["chained"].read() == text * 2000
    assert b"".join(row["chained"].read_chunks()) == (text * 2000).encode("utf-16-le", "surrogatepass")
