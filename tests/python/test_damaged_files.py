"""Damaged files made with the writer's damage helpers: the exact errors for broken sizes, maps
and chains, the chains that end quietly, what iteration does around a damaged row, and seeded
random corruption that must only ever raise the reader's own errors."""

from __future__ import annotations

import random
import re
from pathlib import Path
from typing import Callable

import pytest
from damage_sweep import strict_read

import _tamarack as tk
import sdfwriter as w
from sdf_fixtures import READER_ERRORS, describe, plain_rows, save, steps, touch_everything, walk_in_child
from sdfwriter import damage

PREFIX = "invalid .sdf structure: "
MAP_A = PREFIX + "header page Map A pointer does not reference a valid Map A page"
MAP_B = PREFIX + "Map A slot 0 does not reference a valid Map B page"
CATALOG_HOPS = PREFIX + "catalog row continuation chain exceeded maximum hop count"
CATALOG_UNRESOLVED = PREFIX + "catalog row continuation chain could not be fully resolved"
ROW_HOPS = PREFIX + "row continuation chain exceeded maximum hop count"
ROW_UNRESOLVED = PREFIX + "row continuation chain could not be fully resolved"
LOB_UNRESOLVED = PREFIX + "LOB value chain could not be fully resolved"

BIG = 379_441  # the first size listed through a long-value index page


def texts(count: int = 5) -> list[str]:
    return [f"row {i} " + "t" * (40 * i) for i in range(count)]


def blobs(count: int = 5) -> list[bytes]:
    return [bytes([i + 1]) * (1000 + 5000 * i) for i in range(count)]


def tables(row_fragments=1, blob_sizes=None) -> list[w.Table]:
    return [
        w.Table("T", [w.int_("Id"), w.nvarchar("Text", 400)], rows=list(enumerate(texts())),
                rows_per_page=2, row_fragments=row_fragments),
        w.Table("L", [w.int_("Id"), w.image("Blob")],
                rows=list(enumerate(blobs() if blob_sizes is None else [b"\x07" * n for n in blob_sizes]))),
        w.Table("Other", [w.int_("x"), w.ntext("note")], rows=[(1, "one"), (2, "two " * 200)]),
    ]


def expected_t() -> list[dict]:
    return [{"Id": i, "Text": text} for i, text in enumerate(texts())]


def expected_l() -> list[dict]:
    return [{"Id": i, "Blob": ("binary", blob)} for i, blob in enumerate(blobs())]


EXPECTED_OTHER = [{"x": 1, "note": ("text", "one")}, {"x": 2, "note": ("text", "two " * 200)}]


def build(**options) -> w.WrittenFile:
    row_fragments = options.pop("row_fragments", 1)
    blob_sizes = options.pop("blob_sizes", None)
    return w.build(w.Database(tables(row_fragments, blob_sizes)), **options)


def open_error(path: str, error: type = tk.InvalidSdfError, password: str | None = None) -> str:
    with pytest.raises(error) as caught:
        tk.SqlceDatabase(path) if password is None else tk.SqlceDatabase(path, password)
    return str(caught.value)


# -- sizes -----------------------------------------------------------------------------------


@pytest.mark.parametrize("size", [0, 100, 4095])
def test_file_smaller_than_a_page(tmp_path: Path, size: int) -> None:
    path = save(tmp_path, damage.shorter_than_one_page(build(), size) if size else b"", "short.sdf")
    message = PREFIX + "file is smaller than one page, not a valid .sdf: " + path
    assert open_error(path) == message
    for probe in (tk.SqlceDatabase.get_format_version_from_file, tk.SqlceDatabase.get_encryption_mode_from_file):
        with pytest.raises(tk.InvalidSdfError, match=re.escape(message)):
            probe(path)


@pytest.mark.parametrize("extra", [1, 904, 4095])
def test_size_not_a_multiple_of_the_page_size(tmp_path: Path, extra: int) -> None:
    path = save(tmp_path, damage.append_bytes(build(), extra), "odd.sdf")
    assert open_error(path) == PREFIX + "file size is not a multiple of page size, not a valid .sdf: " + path
    assert tk.SqlceDatabase.get_format_version_from_file(path) == tk.FormatVersion.SQLCE_40


def test_truncated_file_raises_or_reads_as_the_whole_file(tmp_path: Path) -> None:
    # a file cut short never reads as a smaller database: what it lost raises, and a cut that
    # loses nothing read (free pages at the end) reads as the whole file
    written = build()
    whole = strict_read(save(tmp_path, written.data, "whole.sdf"), None)
    for pages in range(1, written.layout.page_count):
        path = save(tmp_path, damage.truncate(written, pages), "cut.sdf")
        try:
            read = strict_read(path, None)
        except READER_ERRORS:
            continue
        assert read == whole, f"cut to {pages} pages"


# -- page map ----------------------------------------------------------------------------------


MAP_DAMAGE: dict[str, tuple[Callable[[w.WrittenFile], w.WrittenFile], str]] = {
    "pointer-to-root": (lambda f: damage.set_map_a_pointer(f, f.layout.tables["T"].root_physical), MAP_A),
    "pointer-to-header": (lambda f: damage.set_map_a_pointer(f, 0), MAP_A),
    "pointer-to-map-b": (lambda f: damage.set_map_a_pointer(f, f.layout.map_b_physical[0]), MAP_A),
    "own-id-3": (lambda f: damage.set_map_a_own_id(f, 3), MAP_A),
    "kind-of-map-a": (lambda f: damage.set_page_kind(f, f.layout.map_a_physical, 0x20), MAP_A),
    "slot-0-zero": (lambda f: damage.set_map_a_slot(f, 0, 0), MAP_B),
    "slot-0-past-end": (lambda f: damage.set_map_a_slot(f, 0, f.layout.page_count),
                        PREFIX + "Map A slot 0 names page 35, past the end of the file (35 pages); "
                        "the file is truncated or damaged"),
    "slot-0-to-data-page": (lambda f: damage.set_map_a_slot(f, 0, f.layout.tables["T"].data_pages_physical[0]), MAP_B),
    "map-b-own-id": (lambda f: damage.set_own_id(f, f.layout.map_b_physical[0], 5), MAP_B),
}


@pytest.mark.parametrize("case", list(MAP_DAMAGE))
@pytest.mark.parametrize("mode", [0, w.AES256_SHA512])
def test_broken_page_map(tmp_path: Path, case: str, mode: int) -> None:
    change, message = MAP_DAMAGE[case]
    written = build(encryption=mode, password="pw" if mode else None)
    path = save(tmp_path, change(written), "map.sdf")
    assert open_error(path, password="pw" if mode else None) == message


# -- references past the end of the file ---------------------------------------------------------


def past_the_end(what: str, page: int, pages: int) -> str:
    return (PREFIX + f"{what} names page {page}, past the end of the file ({pages} pages); "
            "the file is truncated or damaged")


@pytest.mark.parametrize("mode", [0, w.AES256_SHA512])
def test_a_map_past_the_end_fails_the_open(tmp_path: Path, mode: int) -> None:
    written = build(encryption=mode, password="pw" if mode else None)
    pages = written.layout.page_count
    for change, what, page in [
        (lambda f: damage.set_map_a_pointer(f, pages), "the header's Map A pointer", pages),
        (lambda f: damage.set_map_a_pointer(f, pages + 1000), "the header's Map A pointer", pages + 1000),
        (lambda f: damage.set_map_entry(f, f.layout.catalog.data_pages[0], pages),
         f"the page map entry of logical page {written.layout.catalog.data_pages[0]}", pages),
    ]:
        path = save(tmp_path, change(written), "map.sdf")
        assert open_error(path, password="pw" if mode else None) == past_the_end(what, page, pages)


def test_a_page_list_past_the_end_fails_the_table_when_read(tmp_path: Path) -> None:
    written = build()
    pages = written.layout.page_count
    lost = written.layout.tables["T"].data_pages[1]
    db = tk.SqlceDatabase(save(tmp_path, damage.set_map_entry(written, lost, pages + 7), "list.sdf"))
    message = past_the_end(f"the page map entry of logical page {lost}", pages + 7, pages)
    assert db.list_tables() == ["L", "Other", "T"]
    assert db.row_count("T") == 5  # the stored count, from the table's root page
    for read in (lambda: db.read_table("T"), lambda: db.iterate_table("T")):
        with pytest.raises(tk.InvalidSdfError) as caught:
            read()
        assert str(caught.value) == message
    assert plain_rows(db.read_table("Other")) == EXPECTED_OTHER


def test_a_file_cut_short_never_reads_as_a_smaller_database(tmp_path: Path) -> None:
    """Cut after each page in turn: the open fails, or a table read fails, or everything that the
    whole file holds comes back; never fewer rows without an error."""
    written = build()
    whole = tk.SqlceDatabase(save(tmp_path, written, "whole.sdf"))
    expected = {t: plain_rows(whole.read_table(t)) for t in whole.list_tables()}
    outcomes = set()
    for pages in range(1, written.layout.page_count):
        path = save(tmp_path, damage.truncate(written, pages), "cut.sdf")
        try:
            db = tk.SqlceDatabase(path)
        except tk.InvalidSdfError as error:
            outcomes.add("open")
            assert "past the end of the file" in str(error) or "not reference a valid" in str(error)
            continue
        assert db.list_tables() == sorted(expected)
        for table, rows in expected.items():
            try:
                got = plain_rows(db.read_table(table))
            except tk.InvalidSdfError:
                outcomes.add("read")
                continue
            assert got == rows, f"cut to {pages} pages: {table} read as a smaller table"
    assert outcomes == {"open", "read"}


# -- catalog chains ----------------------------------------------------------------------------


@pytest.mark.parametrize("options, change, message", [
    ({"catalog_fragments": 2}, lambda f: damage.break_catalog_chain(f, ("table", "T"), "loop"), CATALOG_HOPS),
    ({"catalog_fragments": 3}, lambda f: damage.break_catalog_chain(f, ("column", "L", "Blob"), "loop"), CATALOG_HOPS),
    ({"catalog_fragments": {("table", "L"): 66}}, None, CATALOG_HOPS),
    ({"catalog_fragments": 2}, lambda f: damage.break_catalog_chain(f, ("table", "T"), "missing_slot"),
     CATALOG_UNRESOLVED),
    ({}, lambda f: damage.break_catalog_chain(f, ("column", "T", "Id"), "missing_slot"), CATALOG_UNRESOLVED),
], ids=["loop", "loop-3", "66-fragments", "missing-slot", "missing-slot-single"])
def test_broken_catalog_chain(tmp_path: Path, options: dict, change, message: str) -> None:
    written = build(**options)
    path = save(tmp_path, change(written) if change else written, "catalog.sdf")
    assert open_error(path) == message


@pytest.mark.parametrize("options, change", [
    ({"catalog_fragments": {("table", "L"): 65}}, None),
    ({"catalog_fragments": 65, "catalog_fragments_on_separate_pages": True}, None),
    ({"catalog_fragments": 2}, lambda f: damage.break_catalog_chain(f, ("table", "T"), "unmapped")),
    ({"catalog_fragments": 2}, lambda f: damage.break_catalog_chain(f, ("column", "T", "Text"), "foreign_page")),
], ids=["65-fragments", "65-separate", "unmapped", "foreign-page"])
def test_catalog_chains_that_read(tmp_path: Path, options: dict, change) -> None:
    written = build(**options)
    db = tk.SqlceDatabase(save(tmp_path, change(written) if change else written, "catalog.sdf"))
    assert db.list_tables() == ["L", "Other", "T"]
    assert db.read_table("T") == expected_t()
    assert plain_rows(db.read_table("L")) == expected_l()


# -- row chains --------------------------------------------------------------------------------


@pytest.mark.parametrize("fragments, change, message", [
    (66, None, ROW_HOPS),
    (65, lambda f: damage.break_row_chain(f, "T", 2, "loop"), ROW_HOPS),
    (1, lambda f: damage.break_row_chain(f, "T", 2, "loop"), ROW_HOPS),
    (3, lambda f: damage.break_row_chain(f, "T", 2, "missing_slot"), ROW_UNRESOLVED),
    (1, lambda f: damage.break_row_chain(f, "T", 2, "missing_slot"), ROW_UNRESOLVED),
], ids=["66-fragments", "loop-65", "loop-1", "missing-slot-3", "missing-slot-1"])
def test_broken_row_chain(tmp_path: Path, fragments: int, change, message: str) -> None:
    written = build(row_fragments={2: fragments})
    db = tk.SqlceDatabase(save(tmp_path, change(written) if change else written, "rows.sdf"))
    with pytest.raises(tk.InvalidSdfError) as caught:
        db.read_table("T")
    assert str(caught.value) == message
    assert db.row_count("T") == 5
    assert db.read_table("Other") == [{"x": 1, "note": "one"}, {"x": 2, "note": "two " * 200}]


@pytest.mark.parametrize("fragments, change", [
    (65, None),
    (4, lambda f: damage.break_row_chain(f, "T", 2, "foreign_page")),
    (1, lambda f: damage.break_row_chain(f, "T", 2, "foreign_page")),
], ids=["65-fragments", "foreign-4", "foreign-1"])
def test_row_chains_that_end_quietly(tmp_path: Path, fragments: int, change) -> None:
    written = build(row_fragments={2: fragments})
    db = tk.SqlceDatabase(save(tmp_path, change(written) if change else written, "rows.sdf"))
    assert db.read_table("T") == list(db.iterate_table("T")) == expected_t()


@pytest.mark.parametrize("fragments, how, lost", [
    (3, "unmapped", "which the page map does not place in the file"),
    (1, "unmapped", "which the page map does not place in the file"),
    (3, "past_end", "past the end of the file"),
    (1, "past_end", "past the end of the file"),
], ids=["unmapped-3", "unmapped-1", "past-end-3", "past-end-1"])
def test_a_row_chain_leading_out_of_the_file_raises_naming_the_row(tmp_path: Path, fragments: int, how: str,
                                                                    lost: str) -> None:
    written = build(row_fragments={2: fragments})
    db = tk.SqlceDatabase(save(tmp_path, damage.break_row_chain(written, "T", 2, how), "rows.sdf"))
    head = written.layout.tables["T"].row_location(2)
    with pytest.raises(tk.InvalidSdfError) as caught:
        db.read_table("T")
    message = str(caught.value)
    assert message.startswith(f"{PREFIX}row at page {head.physical_page}, slot {head.slot}: ") and lost in message
    # the walk steps past the row it lost and reads the rest
    walked = list(steps(db.iterate_table("T")))
    assert walked == [*expected_t()[:2], (tk.InvalidSdfError, message), *expected_t()[3:]]


def test_a_listed_page_of_another_owner_raises_naming_it(tmp_path: Path) -> None:
    # the second fragment of row 1 lies on a page of T's list whose owner field names another
    # object: that page is not T's, and reading it as T's would be a silent change
    table = w.Table("T", [w.int_("Id"), w.nvarchar("Text", 400)], rows=list(enumerate(texts(3))),
                    row_fragments={1: 2}, fragments_on_separate_pages=True)
    written = w.build(w.Database([table, w.Table("U", [w.int_("x")], rows=[(1,)])]))
    head, second = written.layout.tables["T"].row_fragments(1)
    assert head.physical_page != second.physical_page
    owner = written.layout.tables["U"].root_logical
    moved = damage.set_owner(written, second.physical_page, owner)
    db = tk.SqlceDatabase(save(tmp_path, moved, "owner.sdf"))
    with pytest.raises(tk.InvalidSdfError) as caught:
        db.read_table("T")
    assert f"page {second.physical_page} (logical " in str(caught.value)
    assert f"of table T: owner {owner} found" in str(caught.value)


# -- long values -------------------------------------------------------------------------------


@pytest.mark.parametrize("sizes, how, position", [
    (None, "unmapped_page", 0),
    (None, "unmapped_page", 2),
    ([300, 300, BIG, 300, 300], "unmapped_page", 93),
    ([300, 300, BIG, 300, 300], "index_page_kind", 0),
    ([300, 300, BIG, 300, 300], "index_end_marker", 0),
    ([300, 300, BIG, 300, 300], "index_end_marker", 93),
], ids=["first-page", "third-page", "indexed-last-page", "index-kind", "end-marker-0", "end-marker-93"])
def test_unresolvable_long_value(tmp_path: Path, sizes, how: str, position: int) -> None:
    written = build(blob_sizes=sizes)
    broken = damage.break_long_value(written, "L", 2, "Blob", how, position)
    db = tk.SqlceDatabase(save(tmp_path, broken, "lob.sdf"))
    with pytest.raises(tk.InvalidSdfError) as caught:
        db.read_table("L")
    if how == "index_page_kind":
        assert "of a long value's index: kind 0x40 found, 0x90 expected" in str(caught.value)
    else:
        assert str(caught.value) == LOB_UNRESOLVED + " (row 2 of table L)"
    assert db.row_count("L") == 5
    assert db.read_table("T") == expected_t()


DAMAGES = {
    "missing-slot": ("T", lambda f, row: damage.break_row_chain(f, "T", row, "missing_slot"), ROW_UNRESOLVED),
    "loop": ("T", lambda f, row: damage.break_row_chain(f, "T", row, "loop"), ROW_HOPS),
    # A long value is resolved as its row's values are decoded, and the error names the row.
    "long-value": ("L", lambda f, row: damage.break_long_value(f, "L", row, "Blob", "unmapped_page"),
                   LOB_UNRESOLVED + " (row {row} of table L)"),
}


def damaged_file(tmp_path: Path, kind: str, damaged: tuple[int, ...]) -> tuple[str, str, str]:
    table, change, message = DAMAGES[kind]
    written = build(row_fragments={1: 3, 2: 2, 3: 4})
    for row in damaged:
        written = change(written, row)
    return save(tmp_path, written, "damaged.sdf"), table, message


DAMAGED_ROWS = [(2,), (0,), (4,), (1, 2), (0, 4), (0, 1, 2, 3, 4)]


@pytest.mark.parametrize("kind", list(DAMAGES))
@pytest.mark.parametrize("damaged", DAMAGED_ROWS)
def test_damaged_rows_fail_read_table_only(tmp_path: Path, kind: str, damaged: tuple[int, ...]) -> None:
    path, table, message = damaged_file(tmp_path, kind, damaged)
    db = tk.SqlceDatabase(path)
    iterator = db.iterate_table(table)  # never raises, not even for a damaged first row
    good = expected_t() if table == "T" else expected_l()
    with pytest.raises(tk.InvalidSdfError) as caught:
        db.read_table(table)
    assert str(caught.value) == message.format(row=min(damaged))
    assert db.row_count(table) == 5
    other = "L" if table == "T" else "T"
    assert plain_rows(db.read_table(other)) == (expected_l() if other == "L" else expected_t())
    assert plain_rows(db.read_table("Other")) == EXPECTED_OTHER
    if 0 in damaged:
        with pytest.raises(tk.InvalidSdfError, match=re.escape(message.format(row=0))):
            next(iterator)
    else:
        assert plain_rows([next(iterator)]) == good[:1]


@pytest.mark.parametrize("kind", list(DAMAGES))
@pytest.mark.parametrize("damaged", DAMAGED_ROWS)
def test_iteration_around_damaged_rows(tmp_path: Path, kind: str, damaged: tuple[int, ...]) -> None:
    # each readable row once, each damaged row one error, in storage order, then the end for good;
    # walked in a child interpreter, so that a crash fails this test instead of ending the run
    path, table, message = damaged_file(tmp_path, kind, damaged)
    good = expected_t() if table == "T" else expected_l()
    expected = [describe((tk.InvalidSdfError, message.format(row=i))) if i in damaged else describe(good[i])
                for i in range(5)]
    code, lines = walk_in_child(path, table)
    assert (code, lines) == (0, [*expected, "end", "end", "end"])


# -- random corruption -------------------------------------------------------------------------


def corruption_base(mode: int = 0) -> w.WrittenFile:
    small = [
        w.Table("T", [w.int_("Id"), w.nvarchar("Text", 200), w.bit("Flag"), w.datetime_("When"),
                      w.numeric("N", 12, 3), w.uniqueidentifier("G")],
                rows=[(i, "text %d" % i * 5, i % 2 == 0, None, None, None) for i in range(12)],
                rows_per_page=4, row_fragments={3: 3}),
        w.Table("L", [w.ntext("Note"), w.image("Blob")],
                rows=[("x" * 200, bytes(9000)), ("", b"\x01" * 100), (None, b"\x02" * BIG)]),
        w.Table("B", [w.int_("Id")], rows=[(i,) for i in range(34)], rows_per_page=1),  # a bitmap root
    ]
    return w.build(w.Database(small), encryption=mode, password="pw" if mode else None,
                   stale_pages=1, free_pages=1, catalog_fragments={("table", "L"): 2})


def structural_pages(written: w.WrittenFile) -> list[int]:
    """Physical numbers of the maps, roots, bitmaps, data pages and long-value index pages."""
    layout = written.layout
    pages = [layout.map_a_physical, *layout.map_b_physical.values()]
    for owner in [layout.catalog, *layout.tables.values()]:
        pages += [owner.root_physical, *owner.data_pages_physical, *map(layout.physical, owner.bitmap_pages)]
    for value in layout.long_values.values():
        pages.append(layout.physical(value.data_pages[0] if value.index_page is None else value.index_page))
    return sorted(set(pages))


def corrupt_structure(written: w.WrittenFile, seed: int) -> bytes:
    """XOR 1 to 8 bytes of page headers, root lists, slot directories or first records of the
    structural pages, in the plain image; the file is encrypted again afterwards."""
    rng = random.Random(seed)
    plain = bytearray(written.plain)
    pages = structural_pages(written)
    for _ in range(rng.randint(1, 8)):
        start, end = rng.choice([(4, 128), (4096 - 64, 4096), (24, 600)])
        plain[rng.choice(pages) * 4096 + rng.randrange(start, end)] ^= rng.randrange(1, 256)
    return written.with_plain(plain).data


def exercise(path: str, password: str | None) -> bool:
    """Open and read everything; True when the file opened. Only the reader's errors may come."""
    try:
        tk.SqlceDatabase.get_format_version_from_file(path)
        tk.SqlceDatabase.get_encryption_mode_from_file(path)
        tk.SqlceDatabase.verify_password(path, "pw")
    except READER_ERRORS:
        pass
    try:
        db = tk.SqlceDatabase(path) if password is None else tk.SqlceDatabase(path, password)
    except READER_ERRORS:
        return False
    touch_everything(db)
    return True


@pytest.mark.parametrize("block", range(8))
def test_random_corruption_raises_or_reads_as_the_intact_file(tmp_path: Path, block: int) -> None:
    written = corruption_base()
    whole = strict_read(save(tmp_path, written.data, "whole.sdf"), None)
    for seed in range(25 * block, 25 * block + 25):
        data = damage.corrupt_random(written, 1 + seed % 12, seed=seed, start=0 if seed % 5 == 0 else 4096)
        assert data != written.data
        path = save(tmp_path, data, f"random-{seed}.sdf")
        exercise(path, None)
        # bytes changed at random never change a read in silence: every page carries its checksum
        try:
            read = strict_read(path, None)
        except READER_ERRORS:
            continue
        assert read == whole, f"seed {seed}"


@pytest.mark.parametrize("mode, variants", [(0, 200), (w.AES128_SHA256, 100)])
def test_structural_corruption_never_crashes(tmp_path: Path, mode: int, variants: int) -> None:
    written = corruption_base(mode)
    password = "pw" if mode else None
    opened = sum(exercise(save(tmp_path, corrupt_structure(written, seed), f"structure-{seed}.sdf"), password)
                 for seed in range(variants))
    assert opened > variants // 2  # most damage leaves a readable file behind


@pytest.mark.parametrize("mode", [w.TRIPLE_DES_SHA1, w.AES256_SHA512])
def test_random_corruption_of_encrypted_files_never_crashes(tmp_path: Path, mode: int) -> None:
    written = corruption_base(mode)
    for seed in range(30):
        exercise(save(tmp_path, damage.corrupt_random(written, 1 + seed % 8, seed=seed), f"random-{seed}.sdf"), "pw")
