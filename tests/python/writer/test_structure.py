"""Structure of written files, read back with the independent checker."""

import decimal
from pathlib import Path

import pytest
import sdfcheck
from sdfcheck import PAGE, entry, u16, u32

import sdfwriter as w

VERSIONS = [w.VERSION_30, w.VERSION_35, w.VERSION_35_SP2, w.VERSION_40]


def two_tables(rows_a=40, rows_b=5, **table_options):
    a = w.Table(
        "Alpha",
        [w.int_("Id", nullable=False), w.nvarchar("Name", 100), w.ntext("Notes")],
        rows=[(i, f"row {i}" * 5, "n" * 300 if i == 1 else None) for i in range(rows_a)],
        indexes=[w.Index("PK_Alpha", ["Id"])],
        constraints=[w.Constraint("PK_Alpha", index="PK_Alpha")],
        **table_options,
    )
    b = w.Table("Beta", [w.bigint("Key"), w.bit("Flag")], rows=[(i, i % 2 == 0) for i in range(rows_b)])
    return w.Database([a, b])


def page_kinds(s):
    return {logical: s.raw(physical)[6] for logical, physical in s.map.items() if logical < 2_000_000}


@pytest.mark.parametrize("version", VERSIONS)
def test_every_mapped_page_carries_its_id_and_the_kind_its_referrer_expects(version):
    written = w.build(two_tables(rows_a=400, page_fill=1500), version=version, seed=version)
    data = written.data
    s = sdfcheck.Sdf(data)
    assert u32(data, 16) == version
    assert u32(data, 0) == w.header_checksum(b"\0" * 4 + data[4:PAGE])

    # the map's own pages, then every id it maps: own id in bits 0-19 of the
    # word at 4, kind in byte 6 and nothing else there
    assert s.raw(s.map[1])[6] == 0x10 and s.raw(s.map[2])[6] == 0x20
    for logical, physical in s.map.items():
        if logical < 2_000_000:  # the engine-like Map A tail maps junk ids above two million
            word = u32(s.raw(physical), 4)
            assert word & 0xFFFFF == logical
            assert word >> 16 == s.raw(physical)[6]

    kinds = page_kinds(s)
    assert kinds[1027] == 0x30
    tables = s.tables()
    assert sorted(tables) == ["Alpha", "Beta"]
    for name, (root, _) in tables.items():
        assert kinds[root] == 0x30
        pages = s.object_pages(root)
        assert pages and all(kinds[p] == 0x40 for p in pages)
        assert len({s.lp(p)[16] for p in pages}) == 1  # one owner tag per table
    alpha_pages = s.object_pages(tables["Alpha"][0])
    beta_pages = s.object_pages(tables["Beta"][0])
    assert s.lp(alpha_pages[0])[16] != s.lp(beta_pages[0])[16]
    assert u32(s.lp(alpha_pages[0]), 16) & 0xFFFFF == tables["Alpha"][0]
    assert 0x50 in kinds.values() and 0x60 in kinds.values()  # long value, index root


def test_physical_order_free_pages_and_stale_copies_look_like_the_engines():
    written = w.build(two_tables(), free_pages=3, stale_pages=4, seed=5)
    s = sdfcheck.Sdf(written.data)
    layout = written.layout
    mapped = {p for logical, p in s.map.items() if logical < 2_000_000}
    # physical order is not logical order
    ordered = [s.map[logical] for logical in sorted(s.map) if logical < 2_000_000]
    assert ordered != sorted(ordered)
    # free pages are all zero and sit at the end, as the engine's do
    assert layout.free_pages == list(range(layout.page_count - 3, layout.page_count))
    assert all(s.raw(p) == bytes(PAGE) for p in layout.free_pages)
    # stale copies: same id and kind as a live page, but not what the map names
    assert len(layout.stale_pages) == 4
    for physical, logical in layout.stale_pages:
        assert physical not in mapped
        assert u32(s.raw(physical), 4) & 0xFFFFF == logical
        assert s.raw(physical)[6] == s.raw(s.map[logical])[6]
    assert sorted(mapped | set(layout.free_pages) | {p for p, _ in layout.stale_pages} | {0}) == list(
        range(layout.page_count)
    )


def test_slot_directories_stay_inside_their_pages_and_records_do_not_overlap():
    db = two_tables(rows_a=300, free_slots=2, rows_per_page=25)
    s = sdfcheck.Sdf(w.build(db, seed=3).data)
    free_seen = 0
    for name, (root, _) in s.tables().items():
        for logical in s.object_pages(root):
            page = s.lp(logical)
            count = u32(page, 20) & 0xFFF
            directory_start = PAGE - 4 * count
            spans = []
            for i in range(count):
                e = u32(page, 4092 - 4 * i)
                if e >> 24 & 1:
                    assert e == 0x01000000
                    free_seen += 1
                    continue
                offset, size = e & 0xFFF, (e >> 12) & 0xFFF
                assert size > 4 and 24 + offset + size <= directory_start
                spans.append((offset, offset + size))
            spans.sort()
            assert all(a[1] <= b[0] for a, b in zip(spans, spans[1:]))
            assert u32(page, 20) >> 12 == max(end for _, end in spans)  # end of the record area
            heads = sum(1 for start, free, _, _ in s.slots(page).values() if start and not free)
            assert heads <= 25 or name == "Beta"
    assert free_seen >= 2
    assert [r[0] for r in s.rows("Alpha")] == list(range(300))


@pytest.mark.parametrize(
    "options, expected_count",
    [({}, 40), ({"stored_row_count": 5}, 5), ({"stored_row_count": 0}, 0)],
)
def test_stored_row_count_at_offset_388(options, expected_count):
    written = w.build(two_tables(rows_a=40, **options))
    s = sdfcheck.Sdf(written.data)
    root = s.lp(s.tables()["Alpha"][0])
    assert u32(root, 388) == expected_count
    assert len(s.rows("Alpha")) == 40
    catalog_root = s.lp(1027)
    assert u32(catalog_root, 388) == len(written.layout.catalog.record_keys)


@pytest.mark.parametrize(
    "rows, root_form, expected_form",
    [(20, "auto", 0), (3000, "auto", 1), (20, "bitmap", 1), (600, "direct", 0)],
)
def test_object_root_forms(rows, root_form, expected_form):
    db = w.Database([w.Table("T", [w.int_("Id"), w.nvarchar("Pad", 200)], rows=[(i, "p" * 40) for i in range(rows)], root_form=root_form)])
    written = w.build(db)
    s = sdfcheck.Sdf(written.data)
    root_id, _ = s.tables()["T"]
    root = s.lp(root_id)
    assert u32(root, 20) == expected_form
    pages = s.object_pages(root_id)
    assert pages == written.layout.tables["T"].data_pages
    if expected_form == 1:
        assert len(pages) > 33 or root_form == "bitmap"
        bitmap = s.lp(entry(root, 24, 0))
        assert (u16(bitmap, 18), u16(bitmap, 20)) == (min(pages), max(pages))
    assert [r[0] for r in s.rows("T")] == list(range(rows))


def test_direct_root_refuses_more_than_33_pages():
    db = w.Database([w.Table("T", [w.nvarchar("Pad", 2000)], rows=[("p" * 2000,) for _ in range(80)], root_form="direct")])
    with pytest.raises(ValueError, match="at most 33"):
        w.build(db)


def test_map_a_uses_several_slots_when_logical_ids_pass_2553():
    written = w.build(two_tables(rows_a=30), reserve_logical_ids=4000)
    s = sdfcheck.Sdf(written.data)
    map_a = s.raw(written.layout.map_a_physical)
    slots = {m: entry(map_a, 16, m) for m in range(6) if entry(map_a, 16, m)}
    assert set(slots) == {0, 3} and set(written.layout.map_b_physical) == {0, 3}
    assert u32(map_a, 4088) == 1  # the engine's tail word
    assert all(s.raw(p)[6] == 0x20 for p in slots.values())
    assert min(s.object_pages(s.tables()["Alpha"][0])) > 4081
    assert len(s.rows("Alpha")) == 30


def test_row_and_catalog_continuation_chains_of_chosen_length():
    fragments = {0: 65, 1: 66, 2: 3}
    db = w.Database([w.Table("T", [w.int_("Id"), w.nvarchar("Text", 500)], rows=[(i, "x" * 300) for i in range(4)],
                             row_fragments=fragments, fragments_on_separate_pages=True)])
    written = w.build(db, catalog_fragments=3)
    table = written.layout.tables["T"]
    for row, count in fragments.items():
        chain = table.row_fragments(row)
        assert len(chain) == count
        assert len({loc.logical_page for loc in chain}) == count  # each on a page of its own
        plain = sdfcheck.Sdf(written.plain)
        start_bits = [plain.slots(plain.lp(loc.logical_page))[loc.slot][0] for loc in chain]
        assert start_bits == [True] + [False] * (count - 1)
    s = sdfcheck.Sdf(written.data)
    assert s.tables()["T"][1][1]["name"] == "Text"  # catalog records joined from 3 fragments
    with pytest.raises(AssertionError):  # row 1 needs 65 hops: more than a reader follows
        s.rows("T")


def test_rows_split_at_page_end_like_the_engine():
    db = w.Database([w.Table("T", [w.int_("Id"), w.nvarchar("Text", 4000)], rows=[(i, "y" * 1500) for i in range(10)])])
    written = w.build(db)
    chains = [written.layout.tables["T"].row_fragments(i) for i in range(10)]
    assert any(len(c) == 2 and c[0].logical_page != c[1].logical_page for c in chains)
    assert [r[1] for r in sdfcheck.Sdf(written.data).rows("T")] == ["y" * 1500] * 10


def test_page_list_naming_a_page_twice():
    written = w.build(two_tables(rows_a=200, rows_per_page=50, duplicate_pages=[1]))
    s = sdfcheck.Sdf(written.data)
    pages = s.object_pages(s.tables()["Alpha"][0])
    assert len(pages) == 5 and pages[1] == pages[2]
    assert len(s.rows("Alpha")) == 250


def test_catalog_holds_table_column_index_and_constraint_records_and_extras():
    extra = [w.CatalogRecord(16, {"SysObjectOwner": "Alpha", "SysObjectName": "Odd"}),
             w.CatalogRecord(1, {"SysObjectOwner": "__SysObjects", "SysObjectName": "NoPage"})]
    written = w.build(w.Database(two_tables().tables, extra_catalog_records=extra), catalog_order="shuffled")
    records = sdfcheck.Sdf(written.data).catalog()
    kinds = sorted(r["kind"] for r in records)
    assert kinds == sorted([1, 4, 4, 4, 2, 8, 1, 4, 4, 16, 1])
    by_name = {(r["kind"], r["name"]): r for r in records}
    assert by_name[(1, "NoPage")]["page_id"] is None
    assert by_name[(4, "Name")]["size"] == 200 and by_name[(4, "Name")]["type"] == 8
    assert by_name[(1, "Alpha")]["owner"] == "__SysObjects"
    assert written.layout.catalog.record_index(("column", "Beta", "Flag")) >= 0


def test_high_logical_ids_share_the_kind_byte_and_stop_at_20_bits():
    written = w.build(two_tables(), reserve_logical_ids=70000)
    kind_bytes = {written.plain[n * 4096 + 6] for n in range(len(written.plain) // 4096)}
    # ids of 65536 and more carry their bits 16-19 in the lower nibble of byte 6
    assert any(kind & 0x0F for kind in kind_bytes)
    with pytest.raises(ValueError, match="2\\^20|20 bits"):
        w.build(two_tables(), reserve_logical_ids=0x100000)


CORPUS = Path(__file__).resolve().parents[3].parent / "shared" / "corpus"


@pytest.mark.skipif(not (CORPUS / "bakery-40.sdf").is_file(), reason=f"real .sdf files not found at {CORPUS}")
def test_conventions_match_the_engines_smallest_file():
    engine = sdfcheck.Sdf((CORPUS / "bakery-40.sdf").read_bytes())
    columns = [w.int_("Id", nullable=False), w.nvarchar("Name", 50), w.nvarchar("Description", 1000),
               w.money("Price"), w.nvarchar("ImageName", 50)]
    rows = [(1, "Carrot Cake", "A scrumptious mini-carrot cake", decimal.Decimal("22.5"), "carrot_cake.jpg")]
    ours = sdfcheck.Sdf(w.build(w.Database([w.Table("Products", columns, rows=rows)])).data)

    def catalog_prefixes(s):
        # row header, null bitmap and offset flags of the table record and the
        # first column record
        records = s.records(1027)
        table = next(r for r in records if r[11] == 1)
        column = next(r for r in records if r[11] == 4)
        flags = lambda r: [u16(r, 69 + 2 * k) >> 15 for k in range(10)]  # noqa: E731
        return table[:9], flags(table), column[:9], flags(column)

    assert catalog_prefixes(ours) == catalog_prefixes(engine)
    for s in (engine, ours):
        root_id = s.tables()["Products"][0]
        first_row = s.records(root_id)[0]
        assert first_row[:5] == b"\x05\x00\x00\x00\xe0"  # column count; unused bitmap bits set
        offsets = [u16(first_row, 17 + 2 * k) for k in range(3)]
        assert all(o & 0x8000 for o in offsets)  # ASCII nvarchar stored one byte per character
        page = s.lp(s.object_pages(root_id)[0])
        assert u32(page, 16) & 0xFFFFF == root_id  # data page owner: the table's root id
        assert u32(s.raw(s.map[1]), 4088) == 1  # the Map A tail word
        root = s.lp(root_id)
        assert (u32(root, 112), entry(root, 120, 0)) == (1, s.object_pages(root_id)[-1])
