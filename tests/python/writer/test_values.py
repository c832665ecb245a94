"""Stored encodings of column values: known bytes, and values read back."""

import datetime
import decimal
import uuid

import pytest
import sdfcheck
from sdfcheck import u32

import sdfwriter as w


def single_row(column, value, **options):
    written = w.build(w.Database([w.Table("T", [column], rows=[(value,)])]), **options)
    s = sdfcheck.Sdf(written.data)
    root, columns = s.tables()["T"]
    (record,) = s.records(root)
    return s, columns, record


@pytest.mark.parametrize(
    "column, value, stored",
    [
        (w.tinyint("c"), 255, "ff"),
        (w.smallint("c"), -1, "ffff"),
        (w.int_("c"), -2, "feffffff"),
        (w.bigint("c"), 2**40, "0000000000010000"),
        (w.real("c"), 1.5, "0000c03f"),
        (w.float_("c"), -2.0, "00000000000000c0"),
        (w.money("c"), decimal.Decimal("1234.5678"), (12345678).to_bytes(8, "little").hex()),
        (w.datetime_("c"), datetime.datetime(1900, 1, 2, 0, 0, 1), "2c01000001000000"),
        (w.datetime_("c"), datetime.datetime(1899, 12, 31), "00000000ffffffff"),
        (w.datetime_("c"), datetime.datetime(2000, 1, 1, 23, 59, 59, 998000), (25919999).to_bytes(4, "little").hex() + (36524).to_bytes(4, "little").hex()),
        (w.datetime_("c"), datetime.datetime(2000, 1, 1, 23, 59, 59, 999000), "00000000" + (36525).to_bytes(4, "little").hex()),
        (w.uniqueidentifier("c"), uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"), "33221100554477668899aabbccddeeff"),
        (w.numeric("c", 10, 2), decimal.Decimal("-123.45"), "0a0200" + (12345).to_bytes(16, "little").hex()),
        (w.numeric("c", 38, 0), 2**128 - 1, "260001" + "ff" * 16),
        (w.nchar("c", 5), "ab", "61006200200020002000"),
        (w.binary("c", 3), b"\x01", "010000"),
        (w.rowversion("c"), b"\x01" * 8, "01" * 8),
        (w.unknown("c", 21, 3), 0x010203, "030201"),
        (w.unknown("c", 6, 2), w.Raw(b"\xaa\xbb"), "aabb"),
    ],
)
def test_fixed_width_encodings(column, value, stored):
    _, _, record = single_row(column, value)
    assert record[:4] == b"\x01\x00\x00\x00"  # the row header holds the column count
    assert record[4] == 0xFE  # not null; the seven unused bitmap bits set, like the engine
    assert record[5:].hex() == stored


@pytest.mark.parametrize(
    "column, value, entry, data",
    [
        (w.nvarchar("c", 10), "abc", 0x8000, b"abc"),
        (w.nvarchar("c", 10), "é", 0x8000, b"\xe9"),
        (w.nvarchar("c", 10), "日本", 0x0000, "日本".encode("utf-16-le")),
        (w.nvarchar("c", 10), w.Utf16Text("abc"), 0x0000, "abc".encode("utf-16-le")),
        (w.nvarchar("c", 10), w.SingleByteText("abc"), 0x8000, b"abc"),
        (w.nvarchar("c", 10), "", 0x8000, b""),
        (w.varbinary("c"), b"\x00\x01", 0x0000, b"\x00\x01"),
        (w.ntext("c"), "abc", 0x0000, b"\x06\0\0\0\0\0\0\0" + "abc".encode("utf-16-le")),
        (w.ntext("c"), w.SingleByteText("abc"), 0x8000, b"\x03\0\0\0\0\0\0\0abc"),
        (w.image("c"), b"xyz", 0x0000, b"\x03\0\0\0\0\0\0\0xyz"),
        (w.image("c"), w.Raw(b"\x09\0\0\0\0\0\0\0", single_byte=True), 0x8000, b"\x09\0\0\0\0\0\0\0"),
    ],
)
def test_variable_length_encodings(column, value, entry, data):
    _, _, record = single_row(column, value)
    assert record[4] == 0xFE
    assert int.from_bytes(record[5:7], "little") == entry
    assert record[7:] == data


def test_text_storage_utf16_and_nulls():
    columns = [w.int_("a"), w.nvarchar("b", 10), w.bit("c"), w.nvarchar("d", 10), w.datetime_("e")]
    rows = [(None, "x", None, None, None), (1, None, True, None, None)]
    written = w.build(w.Database([w.Table("T", columns, rows=rows)]), text_storage="utf16")
    s = sdfcheck.Sdf(written.data)
    first, second = s.records(s.tables()["T"][0])
    # nulls: a (0), c (2), d (3), e (4); bits 5-7 unused and set
    assert first[4] == 0b11111101
    assert first[5] == 0  # bit value of c
    assert first[6:18] == bytes(12)  # null fixed columns keep their width, zero-filled
    assert first[18:] == b"\x00\x00\x02\x00x\x00"  # offsets 0 and 2 (d null), UTF-16 text
    # every variable column null: the engine leaves the offset array out
    assert second[4] == 0b11111010 and second[5] == 1 and len(second) == 18
    assert s.rows("T") == [[None, "x", None, None, None], [1, None, True, None, None]]


@pytest.mark.parametrize(
    "length, pages, index_page",
    [(0, 0, False), (248, 0, False), (249, 1, False), (93 * 4080, 93, False),
     (93 * 4080 + 1, 94, True), (1527 * 4080, 1527, True)],
)
def test_long_values_inline_listed_in_row_and_through_index_page(length, pages, index_page):
    value = bytes(i % 251 for i in range(length))
    written = w.build(w.Database([w.Table("T", [w.int_("Id"), w.image("Img")], rows=[(1, value)])]))
    s = sdfcheck.Sdf(written.data)
    assert s.rows("T") == [[1, value]]
    layout = written.layout.long_values.get(("T", 0, "Img"))
    if not pages:
        assert layout is None
        return
    assert len(layout.data_pages) == pages and (layout.index_page is not None) == index_page
    assert all(s.lp(p)[6] == 0x50 for p in layout.data_pages)
    if index_page:
        assert s.lp(layout.index_page)[6] == 0x90


def test_long_value_beyond_1527_pages_is_refused():
    db = w.Database([w.Table("T", [w.image("Img")], rows=[(bytes(1527 * 4080 + 1),)])])
    with pytest.raises(ValueError, match="1527"):
        w.build(db)


def test_all_types_read_back():
    columns = [w.int_("Id", nullable=False), w.nvarchar("Name", 50), w.datetime_("When"), w.money("Price"),
               w.float_("F"), w.bit("B"), w.bigint("Big"), w.ntext("Txt"), w.numeric("N", 10, 2),
               w.uniqueidentifier("G"), w.tinyint("T"), w.smallint("S"), w.real("R"), w.varbinary("VB")]
    rows = [(i, f"név {i}" if i % 2 else "日本", datetime.datetime(2020, 1, 1, 12, 30, 15, 3000),
             decimal.Decimal("12.3456"), 1.5, i % 3 == 0, -(2**40) - i, "t" * (i * 40) or None,
             decimal.Decimal("-3.25"), uuid.UUID(int=i), 255, -2, 0.25, bytes([i]))
            for i in range(30)]
    s = sdfcheck.Sdf(w.build(w.Database([w.Table("T", columns, rows=rows)])).data)
    expected = [[r[0], r[1], r[2], 12.3456, *r[4:]] for r in rows]
    assert s.rows("T") == expected


@pytest.mark.parametrize(
    "name_encoding, encode",
    [
        ("engine", lambda text: text.encode("latin-1") + b"\0"),
        ("utf-8", lambda text: text.encode("utf-8") + b"\0"),
        ("utf-16", lambda text: text.encode("utf-16-le") + b"\0\0"),
    ],
)
def test_catalog_name_encodings(name_encoding, encode):
    written = w.build(w.Database([w.Table("Café", [w.int_("x")])]), name_encoding=name_encoding)
    s = sdfcheck.Sdf(written.data)
    (table_record,) = [r for r in s.records(1027) if r[11] == 1]
    assert table_record[89:] == encode("__SysObjects") + encode("Café")
    flag = int.from_bytes(table_record[71:73], "little") >> 15
    assert flag == (name_encoding != "utf-16")


def test_rows_as_dicts_and_ordinals():
    columns = [w.int_("b", ordinal=1), w.int_("a", ordinal=0)]
    s = sdfcheck.Sdf(w.build(w.Database([w.Table("T", columns, rows=[{"a": 1, "b": 2}, (4, 3)])])).data)
    assert [c["name"] for c in s.tables()["T"][1]] == ["a", "b"]
    assert s.rows("T") == [[1, 2], [3, 4]]
    assert u32(s.records(s.tables()["T"][0])[0], 5) == 1  # table order: a first
