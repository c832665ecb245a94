"""Damage helpers change exactly what they promise, on plain and encrypted files."""

import pytest
import sdfcheck
from sdfcheck import PAGE, entry, u32

import sdfwriter as w
from sdfwriter import damage

PASSWORD = "secret"


def written_file(mode=0, **options):
    rows = [(i, "text %d" % i * 20) for i in range(60)]
    blob = bytes(range(256)) * 1700  # 435200 bytes: 107 pages, through an index page
    db = w.Database([
        w.Table("T", [w.int_("Id"), w.nvarchar("Text", 400)], rows=rows, row_fragments={5: 3}, rows_per_page=10),
        w.Table("L", [w.int_("Id"), w.image("Img")], rows=[(1, blob), (2, b"x" * 9000)]),
    ])
    return w.build(db, encryption=mode, password=PASSWORD if mode else None, catalog_fragments=2, **options)


def reader(written):
    units = written.password_units
    return sdfcheck.Sdf(written.data, units, written.encryption or None)


def link_of(s, location):
    return s.slots(s.lp(location.logical_page))[location.slot][2]


@pytest.mark.parametrize("function, args, length", [
    (damage.truncate, (3,), 3 * PAGE),
    (damage.append_bytes, (5,), None),
    (damage.shorter_than_one_page, (100,), 100),
])
def test_byte_level_size_damage(function, args, length):
    written = written_file()
    result = function(written, *args)
    expected = len(written.data) + 5 if length is None else length
    assert len(result) == expected
    assert result[:min(expected, len(written.data))] == written.data[:expected]


def test_corrupt_random_spares_the_header_and_is_seeded():
    data = written_file().data
    first = damage.corrupt_random(data, 20, seed=4)
    assert first == damage.corrupt_random(data, 20, seed=4)
    changed = [i for i in range(len(data)) if data[i] != first[i]]
    assert 0 < len(changed) <= 20 and min(changed) >= PAGE


@pytest.mark.parametrize("mode", [0, w.AES128_SHA1])
def test_map_a_damage(mode):
    written = written_file(mode)
    a = written.layout.map_a_physical
    wrong = damage.set_map_a_pointer(written, a + 1)
    assert u32(wrong.data, 44) == a + 1
    assert u32(wrong.data, 0) == w.header_checksum(bytes(4) + wrong.data[4:PAGE])
    own = damage.set_map_a_own_id(written, 3)
    assert u32(own.data, a * PAGE + 4) == 0x00100003
    no_slot0 = damage.set_map_a_slot(written, 0, 0)
    assert entry(no_slot0.data[a * PAGE:(a + 1) * PAGE], 16, 0) == 0
    unmapped = damage.set_map_entry(written, written.layout.tables["T"].root_logical, 0)
    assert "T" in reader(written).tables() and written.layout.tables["T"].root_logical not in reader(unmapped).map


@pytest.mark.parametrize("mode", [0, w.AES256_SHA512])
@pytest.mark.parametrize("how, row", [("missing_slot", 5), ("missing_slot", 0), ("loop", 5), ("loop", 0)])
def test_broken_row_chains_fail_the_row_walk(mode, how, row):
    written = written_file(mode)
    broken = damage.break_row_chain(written, "T", row, how)
    s = reader(broken)
    with pytest.raises((KeyError, AssertionError)):
        s.rows("T")
    assert len(s.rows("L")) == 2  # the rest of the file still decrypts and reads


@pytest.mark.parametrize("how", ["unmapped", "past_end", "foreign_page"])
def test_row_chains_that_lead_out_of_the_table(how):
    written = written_file()
    broken = damage.break_row_chain(written, "T", 5, how)
    s = reader(broken)
    location = written.layout.tables["T"].row_fragments(5)[-1]
    target = link_of(s, location) >> 12
    if how == "unmapped":
        assert target not in s.map
    elif how == "past_end":
        slot, index = w.pages.map_slot_of(target)
        assert target not in s.map
        assert entry(s.page(written.layout.map_b_physical[slot]), 16, index) >= s.count
    else:
        assert s.lp(target)[16] != s.lp(location.logical_page)[16]


@pytest.mark.parametrize("how", ["missing_slot", "loop"])
def test_broken_catalog_chains(how):
    broken = damage.break_catalog_chain(written_file(), ("column", "T", "Text"), how)
    with pytest.raises((KeyError, AssertionError)):
        reader(broken).catalog()


def test_free_row_slot_hides_the_row():
    broken = damage.free_row_slot(written_file(w.AES128_SHA256), "T", 7)
    assert [r[0] for r in reader(broken).rows("T")] == [i for i in range(60) if i != 7]


@pytest.mark.parametrize("how, row", [("unmapped_page", 1), ("unmapped_page", 0), ("page_past_end", 1), ("index_page_kind", 0),
                                     ("index_end_marker", 0)])
def test_unresolvable_long_values(how, row):
    written = written_file()
    assert len(reader(written).rows("L")) == 2
    broken = damage.break_long_value(written, "L", row, "Img", how, position=2)
    with pytest.raises((KeyError, AssertionError)):
        reader(broken).rows("L")


def test_stored_row_count_and_page_listed_twice():
    written = written_file()
    changed = damage.list_page_twice(damage.set_stored_row_count(written, "T", 99), "T", 0)
    s = reader(changed)
    root_id = s.tables()["T"][0]
    assert u32(s.lp(root_id), 388) == 99
    pages = s.object_pages(root_id)
    assert pages[0] == pages[-1] and len(s.rows("T")) == 70
