#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora into fuzz/seeds/<target>/.

Small files from the test-file writer (testkit/sdfwriter) that between them use every layout
knob the reader has to follow: continuation chains, bitmap-form roots, Map B pages behind
several Map A slots, long values in the row, listed in the row and behind an index page, free
slots, a page listed twice, high logical ids, odd catalog records and a few damaged files. The
encrypted target gets the same shapes in each encryption mode with the password the target
uses. The real files of the shared corpus are copied in when they are present and small enough.

With --regressions it writes instead the damaged files kept in fuzz/regressions/fuzz_open_file/
that a review rather than a fuzzer found (see regression_files below).

Usage: make_seeds.py [--corpus DIR] [--out DIR] [--regressions]
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import decimal
import shutil
import struct
import sys
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "testkit"))

import sdfwriter as w  # noqa: E402
from sdfwriter import damage  # noqa: E402

# Must match kFuzzPassword in fuzz/fuzz_drivers.h.
PASSWORD = "fuzz-password"
# Seeds above this size mutate poorly; fuzz/run.sh sets -max_len to match. Most seeds are a few
# pages; a value behind a long-value index page needs 94 data pages of its own.
MAX_SEED_SIZE = 512 * 1024
MODES = (w.TRIPLE_DES_SHA1, w.AES128_SHA1, w.AES128_SHA256, w.AES256_SHA512)


def every_type_table(rows: int = 3, **knobs) -> w.Table:
    columns = [
        w.int_("Id", nullable=False), w.tinyint("T"), w.smallint("S"), w.bigint("B"),
        w.real("R"), w.float_("F"), w.money("M"), w.datetime_("D"), w.uniqueidentifier("G"),
        w.bit("Flag"), w.bit("Flag2"), w.numeric("N", 10, 2), w.nchar("NC", 4),
        w.binary("Bin", 3), w.rowversion("RV"), w.nvarchar("Name", 40), w.varbinary("VB", 20),
        w.unknown("Odd", 21, 4),
    ]
    values = []
    for i in range(rows):
        values.append((
            i, i % 256, -i, 1 << 40, 1.5, -2.25, decimal.Decimal("12.3456"),
            datetime.datetime(2024, 5, 1, 12, 0, 0, 3000), uuid.UUID(int=i + 1), i % 2 == 0, True,
            decimal.Decimal("1.25"), "ab", b"\x01\x02\x03", b"\0" * 8, "Ann" * (i + 1),
            bytes(range(i + 3)), w.Raw(b"\x01\x02\x03\x04"),
        ))
    values.append({"Id": rows})  # mostly null
    return w.Table("Every", columns, rows=values, **knobs)


def long_value_table(index_page: bool = False, **knobs) -> w.Table:
    columns = [w.int_("Id", nullable=False), w.ntext("Notes"), w.image("Img")]
    if index_page:
        # The smallest value stored behind a long-value index page: 94 data pages.
        rows = [(3, None, b"\x03" * (93 * 4080 + 1))]
    else:
        rows = [
            (1, "short", b"\x01" * 10),                  # inline
            (2, "x" * 3000, b"\x02" * 5000),              # listed in the row
            (4, w.SingleByteText("caf\xe9"), None),
        ]
    return w.Table("Lobs", columns, rows=rows, **knobs)


def small_table(name: str = "T", rows: int = 20, **knobs) -> w.Table:
    columns = [w.int_("Id", nullable=False), w.nvarchar("Name", 200)]
    return w.Table(name, columns, rows=[(i, f"row {i} " * 4 * (2 + i % 5)) for i in range(rows)],
                   **knobs)


def plain_seeds() -> dict[str, w.WrittenFile | bytes]:
    seeds: dict[str, w.WrittenFile | bytes] = {}

    def build(database: w.Database, **options) -> w.WrittenFile:
        # Without the writer's spare free and stale pages unless a seed asks for them: smaller
        # files mutate better.
        options.setdefault("free_pages", 0)
        options.setdefault("stale_pages", 0)
        return w.build(database, **options)

    seeds["every_type"] = build(w.Database([every_type_table()]), shuffle_pages=False)
    seeds["every_type_30"] = build(w.Database([every_type_table(2)]), version=w.VERSION_30)
    seeds["every_type_35"] = build(w.Database([every_type_table(2)]), version=w.VERSION_35,
                                   text_storage="utf16", name_encoding="utf-16")
    seeds["long_values"] = build(w.Database([long_value_table()]))
    seeds["long_value_index"] = build(w.Database([long_value_table(index_page=True)]),
                                      free_pages=0, stale_pages=0)
    seeds["row_chains"] = build(w.Database([small_table(
        rows=3, row_fragments={0: 3}, fragments_on_separate_pages=True)]))
    seeds["row_chain_64_hops"] = build(w.Database([small_table(
        rows=3, row_fragments={2: 65}, split_at_page_end=False)]))
    seeds["split_at_page_end"] = build(w.Database([small_table(rows=60, page_fill=700)]))
    seeds["bitmap_root"] = build(w.Database([small_table(rows=40, rows_per_page=10,
                                                         root_form="bitmap")]),
                                 catalog_root_form="bitmap")
    seeds["free_slots_duplicates"] = build(w.Database([small_table(
        rows=30, rows_per_page=10, free_slots=3, duplicate_pages=[1], stored_row_count=7)]),
        catalog_duplicate_pages=[0])
    seeds["map_a_slots"] = build(w.Database([small_table(rows=8)]), reserve_logical_ids=3200,
                                 free_pages=0, stale_pages=0)
    seeds["high_ids"] = build(w.Database([small_table(rows=4)]), reserve_logical_ids=66000,
                              free_pages=0, stale_pages=0)
    seeds["catalog_chains"] = build(
        w.Database([small_table("A", 3), small_table("Caf\xe9", 3)]),
        catalog_fragments=3, catalog_fragments_on_separate_pages=True, catalog_order="shuffled",
        catalog_records_per_page=4)
    seeds["odd_catalog"] = build(w.Database(
        [small_table(rows=2)],
        extra_catalog_records=[
            w.CatalogRecord(16, {"SysObjectOwner": "T", "SysObjectName": "Odd"}),
            w.CatalogRecord(1, {"SysObjectOwner": "__SysObjects", "SysObjectName": "NoPage"}),
            w.CatalogRecord(1, {"SysObjectOwner": "__SysObjects", "SysObjectName": "T",
                                "SysTablePageId": 5000}),
        ]), name_encoding="utf-8")
    seeds["indexes"] = build(w.Database([w.Table(
        "Keyed", [w.int_("Id", nullable=False), w.nvarchar("Name", 10)], rows=[(1, "a")],
        indexes=[w.Index("PK", ["Id"])], constraints=[w.Constraint("PK", index="PK")])]))
    seeds["empty"] = build(w.Database([]))
    seeds["free_and_stale_pages"] = w.build(w.Database([small_table(rows=3)]))
    seeds["owner_mismatch"] = build(w.Database([small_table(rows=4, row_fragments=2,
                                                            owner_id=77)]))

    # Damaged files, as the damage helpers make them.
    base = build(w.Database([small_table(rows=6, row_fragments={1: 3, 3: 2})]))
    seeds["loop_chain"] = damage.break_row_chain(base, "T", 1, "loop")
    seeds["missing_slot_chain"] = damage.break_row_chain(base, "T", 3, "missing_slot")
    seeds["listed_twice"] = damage.list_page_twice(base, "T", 0)
    seeds["map_slot0_cleared"] = damage.set_map_a_slot(base, 0, 0)
    lobs = build(w.Database([long_value_table()]))
    seeds["lob_unmapped"] = damage.break_long_value(lobs, "Lobs", 1, "Img", "unmapped_page")
    indexed = build(w.Database([long_value_table(index_page=True)]), free_pages=0, stale_pages=0)
    seeds["lob_index_kind"] = damage.break_long_value(indexed, "Lobs", 0, "Img", "index_page_kind")
    seeds["truncated"] = damage.truncate(base, 3)
    seeds["corrupt_random"] = damage.corrupt_random(base, 40, seed=1)
    return seeds


def encrypted_seeds() -> dict[str, w.WrittenFile | bytes]:
    seeds: dict[str, w.WrittenFile | bytes] = {}
    for mode in MODES:
        seeds[f"mode{mode}_small"] = w.build(w.Database([small_table(rows=5, row_fragments={1: 2})]),
                                             encryption=mode, password=PASSWORD, free_pages=0,
                                             stale_pages=0)
    seeds["mode3_long_values"] = w.build(w.Database([long_value_table()]), free_pages=0,
                                         encryption=w.AES128_SHA256, password=PASSWORD)
    seeds["mode4_every_type"] = w.build(w.Database([every_type_table(2)]),
                                        encryption=w.AES256_SHA512, password=PASSWORD,
                                        version=w.VERSION_35_SP2)
    seeds["mode2_field_differs"] = w.build(w.Database([small_table(rows=3)]),
                                           encryption=w.AES128_SHA1, password=PASSWORD,
                                           encryption_field=3)
    seeds["mode1_bytes_password"] = w.build(w.Database([small_table(rows=3)]),
                                            encryption=w.TRIPLE_DES_SHA1, password=PASSWORD,
                                            password_encoding="bytes")
    return seeds


def decoder_seeds() -> dict[str, bytes]:
    """Inputs in the layout fuzz_decoders reads (see decode_input in fuzz/fuzz_drivers.h)."""
    page = 4096

    def lob_page(kind: int, body: bytes) -> bytes:
        data = bytearray(page)
        data[6] = kind
        data[16:16 + len(body)] = body
        return bytes(data)

    def packed(ids: list[int]) -> bytes:
        ids = ids + [0] * (-len(ids) % 3)
        out = b""
        for i in range(0, len(ids), 3):
            out += struct.pack("<Q", ids[i] | ids[i + 1] << 20 | ids[i + 2] << 40)
        return out

    # columns: type, size (u16), ordinal, precision/scale byte
    def columns(spec: list[tuple[int, int, int]]) -> bytes:
        out = bytes([len(spec)])
        for type_code, size, ordinal in spec:
            out += struct.pack("<BHBB", type_code, size, ordinal, 0)
        return out

    def with_row(cols: bytes, row: bytes, pages: bytes = b"") -> bytes:
        return cols + struct.pack("<H", len(row)) + row + pages

    seeds: dict[str, bytes] = {}
    # int, nvarchar, bit: header, null bitmap, bit values, int, offsets, text
    row = b"\0" * 4 + b"\0" + b"\x01" + struct.pack("<i", 7) + struct.pack("<H", 0) + "hi".encode(
        "utf-16-le")
    seeds["int_nvarchar_bit"] = with_row(columns([(3, 4, 0), (8, 200, 1), (15, 1, 2)]), row)
    # image: inline, listed (2 pages), index page
    inline = struct.pack("<II", 5, 0) + b"hello"
    seeds["lob_inline"] = with_row(columns([(12, 16, 0)]), b"\0" * 5 + b"\0\0" + inline)
    listed = struct.pack("<II", 5000, 0) + packed([1, 2])
    seeds["lob_listed"] = with_row(columns([(12, 16, 0)]), b"\0" * 5 + b"\0\0" + listed,
                                   lob_page(0x40, b"a" * 64) * 3)
    indexed = struct.pack("<II", 94 * 4080, 0) + packed([3])
    index = lob_page(0x90, packed([1, 2] * 47))
    seeds["lob_index"] = with_row(columns([(9, 16, 0)]), b"\0" * 5 + b"\0\0" + indexed,
                                  lob_page(0x40, b"b" * 64) * 3 + index)
    every = [(0, 1, 0), (1, 2, 1), (5, 8, 2), (16, 4, 3), (17, 8, 4), (18, 8, 5), (13, 8, 6),
             (14, 16, 7), (19, 19, 8), (7, 4, 9), (10, 3, 10), (20, 8, 11), (2, 0, 12)]
    seeds["fixed_types"] = with_row(columns(every), b"\0" * 6 + bytes(range(120)))
    # A catalog record: table kind with a name.
    record = bytearray(89)
    record[11:13] = struct.pack("<H", 1)
    record[69 + 4:69 + 6] = struct.pack("<H", 0x8000)
    record[69 + 6:69 + 8] = struct.pack("<H", 1)
    record += b"T\0"
    seeds["catalog_table"] = with_row(columns([]), bytes(record))
    return seeds


# ---- damaged files kept as regressions ---------------------------------------------------------
#
# Files that a review, not a fuzzer, found: structures repeated so that a file of a few pages made
# the reader do work or hold memory out of all proportion to its size. Written again with
# --regressions into fuzz/regressions/fuzz_open_file/.

def _set_packed(plain: bytearray, offset: int, i: int, value: int) -> None:
    at = offset + 8 * (i // 3)
    word = struct.unpack_from("<Q", plain, at)[0]
    shift = 20 * (i % 3)
    word = (word & ~(0xFFFFF << shift)) | (value << shift)
    struct.pack_into("<Q", plain, at, word)


def _record_offset(plain: bytearray, location: w.Location) -> int:
    page = location.physical_page * 4096
    entry = struct.unpack_from("<I", plain, page + 4092 - 4 * location.slot)[0]
    return page + 24 + (entry & 0xFFF)


def _all_ones_bitmap(plain: bytearray, physical: int) -> None:
    page = physical * 4096
    struct.pack_into("<HH", plain, page + 18, 0, 0xFFFF)
    plain[page + 32:page + 4096] = b"\xff" * (4096 - 32)


def bitmap_root_damaged_map() -> w.WrittenFile:
    """A bitmap-form root whose 32 entries name one all-ones bitmap page, and a page map whose
    Map A slots all name the slot-0 Map B page, itself sending every spare entry to one data
    page: about a million logical ids resolve to one page of ten rows."""
    table = small_table(rows=40, rows_per_page=10, root_form="bitmap")
    written = w.build(w.Database([table]), free_pages=0, stale_pages=0, shuffle_pages=False)
    layout = written.layout
    t = layout.tables["T"]
    plain = bytearray(written.plain)
    map_b = layout.map_b_physical[0]
    for slot in range(2, 1530):
        _set_packed(plain, layout.map_a_physical * 4096 + 16, slot, map_b)
    used = max(i for i in range(1527) if layout.logical_to_physical.get(1027 + i)) + 1
    for i in range(used, 1527):
        _set_packed(plain, map_b * 4096 + 16, i, t.data_pages_physical[0])
    for i in range(32):
        _set_packed(plain, t.root_physical * 4096 + 24, i, t.bitmap_pages[0])
    _all_ones_bitmap(plain, layout.physical(t.bitmap_pages[0]))
    return written.with_plain(plain)


def tables_sharing_a_bitmap_root(tables: int = 200) -> w.WrittenFile:
    """Many table records naming one bitmap-form root whose entries all name one all-ones
    bitmap page: each naming cost 32512 lookups."""
    table = small_table(rows=20, rows_per_page=10, root_form="bitmap")
    probe = w.build(w.Database([table]), free_pages=0, stale_pages=0, shuffle_pages=False)
    root_id = probe.layout.tables["T"].root_logical
    extra = [w.CatalogRecord(1, {"SysObjectOwner": "__SysObjects", "SysObjectName": f"X{i}",
                                 "SysTablePageId": root_id}) for i in range(tables)]
    written = w.build(w.Database([small_table(rows=20, rows_per_page=10, root_form="bitmap")],
                                 extra_catalog_records=extra),
                      free_pages=0, stale_pages=0, shuffle_pages=False)
    t = written.layout.tables["T"]
    assert t.root_logical == root_id
    plain = bytearray(written.plain)
    for i in range(32):
        _set_packed(plain, t.root_physical * 4096 + 24, i, t.bitmap_pages[0])
    _all_ones_bitmap(plain, written.layout.physical(t.bitmap_pages[0]))
    return written.with_plain(plain)


def rows_sharing_a_chain(heads: int = 200) -> w.WrittenFile:
    """Row heads that all link into one 64-hop continuation chain of a 32 KB row."""
    columns = ([w.int_("Id", nullable=False)] + [w.nvarchar(f"C{k}", 4000) for k in range(4)]
               + [w.varbinary("Blob", 8000)])
    big = [0] + [w.Utf16Text("x" * 4000)] * 4 + [b"b"]
    rows = [big] + [{"Id": i + 1, "Blob": b"s"} for i in range(heads)]
    table = w.Table("T", columns, rows=rows, row_fragments={0: 65}, split_at_page_end=False)
    written = w.build(w.Database([table]), free_pages=0, stale_pages=0)
    t = written.layout.tables["T"]
    plain = bytearray(written.plain)
    target = t.row_fragments(0)[1]
    for i in range(1, heads + 1):
        struct.pack_into("<I", plain, _record_offset(plain, t.row_location(i)),
                         target.logical_page << 12 | target.slot)
    return written.with_plain(plain)


def catalog_records_sharing_a_chain() -> w.WrittenFile:
    """Catalog records whose first fragments all link into another record's 64-hop chain."""
    tables = [small_table(f"T{i}", 2) for i in range(12)]
    key = ("table", "T0")
    written = w.build(w.Database(tables), catalog_fragments={key: 65})
    catalog = written.layout.catalog
    plain = bytearray(written.plain)
    target = catalog.row_fragments(catalog.record_index(key))[1]
    for i in range(1, 12):
        head = catalog.row_location(catalog.record_index(("table", f"T{i}")))
        struct.pack_into("<I", plain, _record_offset(plain, head),
                         target.logical_page << 12 | target.slot)
    return written.with_plain(plain)


def long_value_naming_one_page() -> w.WrittenFile:
    """A long-value index page listing one data page 1527 times: a value of 6 MB in a file of
    ten pages. Written with its 94 data pages, then the pages after the first data page are
    moved down over the others and the file cut short."""
    written = w.build(w.Database([long_value_table(index_page=True)]), free_pages=0,
                      stale_pages=0, shuffle_pages=False)
    layout = written.layout
    value = layout.long_values[("Lobs", 0, "Img")]
    first_data = layout.physical(value.data_pages[0])
    dropped = {layout.physical(page) for page in value.data_pages[1:]}
    assert dropped == set(range(first_data + 1, first_data + 1 + len(dropped)))
    moved = {logical: physical for logical, physical in layout.logical_to_physical.items()
             if physical > max(dropped)}
    for logical, physical in moved.items():
        written = damage.set_map_entry(written, logical, physical - len(dropped))
    plain = bytearray(written.plain)
    del plain[(first_data + 1) * 4096:(max(dropped) + 1) * 4096]
    index = (layout.physical(value.index_page) - len(dropped)) * 4096
    for i in range(1527):
        _set_packed(plain, index + 16, i, value.data_pages[0])
    head = layout.tables["Lobs"].row_location(0)
    if head.physical_page > max(dropped):
        head = dataclasses.replace(head, physical_page=head.physical_page - len(dropped))
    row = _record_offset(plain, head)
    at = plain.index(struct.pack("<I", value.length), row)
    struct.pack_into("<I", plain, at, 1527 * 4080)
    return written.with_plain(plain)


def datetime_out_of_range() -> w.WrittenFile:
    """A datetime stored past 9999-12-31 (day 3,000,000) between two sound rows, its page's
    checksum stamped as the writer stamps every page: once read as a date no consumer holds."""
    table = w.Table("T", [w.int_("Id"), w.datetime_("When")],
                    rows=[(0, datetime.datetime(2024, 1, 2)), (1, w.Raw(struct.pack("<Ii", 0, 3_000_000))),
                          (2, datetime.datetime(1999, 12, 31))])
    return w.build(w.Database([table]))


def offsets_that_do_not_add_up() -> w.WrittenFile:
    """A row whose first nvarchar offset lies far past its variable data: once read as null."""
    table = w.Table("T", [w.int_("Id"), w.nvarchar("A", 10), w.nvarchar("B", 10)],
                    rows=[(0, "ab", "cd"), (1, "ef", "gh"), (2, "ij", "kl")])
    written = w.build(w.Database([table]))
    plain = bytearray(written.plain)
    record = _record_offset(plain, written.layout.tables["T"].row_fragments(1)[0])
    # The slot's link word, then the record: 4-byte header, 1 byte of null bitmap, the int, then
    # the offset array, whose second entry (B's start, so A's end) is set.
    entry = record + 4 + 4 + 1 + 4 + 2
    old = struct.unpack_from("<H", plain, entry)[0]
    struct.pack_into("<H", plain, entry, (old & 0x8000) | 0x7FFF)
    return written.with_plain(plain)


def regression_files() -> dict[str, w.WrittenFile]:
    return {
        "datetime-out-of-range": datetime_out_of_range(),
        "offsets-that-do-not-add-up": offsets_that_do_not_add_up(),
        "bitmap-root-damaged-map": bitmap_root_damaged_map(),
        "tables-sharing-a-bitmap-root": tables_sharing_a_bitmap_root(),
        "rows-sharing-a-chain": rows_sharing_a_chain(),
        "catalog-records-sharing-a-chain": catalog_records_sharing_a_chain(),
        "long-value-naming-one-page": long_value_naming_one_page(),
    }


def write_seeds(directory: Path, seeds: dict[str, w.WrittenFile | bytes]) -> int:
    directory.mkdir(parents=True, exist_ok=True)
    written = 0
    for name, seed in seeds.items():
        data = seed.data if isinstance(seed, w.WrittenFile) else seed
        if len(data) > MAX_SEED_SIZE:
            print(f"make_seeds: {name} is {len(data)} bytes, above {MAX_SEED_SIZE}; left out",
                  file=sys.stderr)
            continue
        (directory / f"{name}.sdf").write_bytes(data)
        written += 1
    return written


def copy_corpus(corpus: Path, directory: Path) -> int:
    copied = 0
    if not corpus.is_dir():
        return copied
    for path in sorted(corpus.glob("*.sdf")):
        if path.stat().st_size <= MAX_SEED_SIZE:
            shutil.copyfile(path, directory / f"corpus-{path.name}")
            copied += 1
    return copied


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=HERE.parent.parent / "shared" / "corpus")
    parser.add_argument("--out", type=Path, default=HERE / "seeds")
    parser.add_argument("--regressions", action="store_true",
                        help="write the hand-made regression files instead of the seeds")
    args = parser.parse_args()
    if args.regressions:
        count = write_seeds(HERE / "regressions" / "fuzz_open_file", regression_files())
        print(f"make_seeds: {count} regression files in {HERE / 'regressions' / 'fuzz_open_file'}")
        return
    counts = {
        "fuzz_open_file": write_seeds(args.out / "fuzz_open_file", plain_seeds()),
        "fuzz_open_encrypted": write_seeds(args.out / "fuzz_open_encrypted", encrypted_seeds()),
        "fuzz_decoders": write_seeds(args.out / "fuzz_decoders", decoder_seeds()),
    }
    # Plain corpus files seed the file target, encrypted ones the encrypted target (whose
    # password differs, so they mostly exercise the password check).
    for path_target in ("fuzz_open_file",):
        counts[path_target] += copy_corpus(args.corpus, args.out / path_target)
    for target, count in counts.items():
        print(f"make_seeds: {count} seeds in {args.out / target}")


if __name__ == "__main__":
    main()
