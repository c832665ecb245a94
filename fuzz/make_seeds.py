#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora into fuzz/seeds/<target>/.

Small files from the test-file writer (testkit/sdfwriter) that between them use every layout
knob the reader has to follow: continuation chains, bitmap-form roots, Map B pages behind
several Map A slots, long values in the row, listed in the row and behind an index page, free
slots, a page listed twice, high logical ids, odd catalog records and a few damaged files. The
encrypted target gets the same shapes in each encryption mode with the password the target
uses. The real files of the shared corpus are copied in when they are present and small enough.

Usage: make_seeds.py [--corpus DIR] [--out DIR]
"""

from __future__ import annotations

import argparse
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
    build = w.build
    seeds["every_type"] = build(w.Database([every_type_table()]), shuffle_pages=False)
    seeds["every_type_30"] = build(w.Database([every_type_table(2)]), version=w.VERSION_30)
    seeds["every_type_35"] = build(w.Database([every_type_table(2)]), version=w.VERSION_35,
                                   text_storage="utf16", name_encoding="utf-16")
    seeds["long_values"] = build(w.Database([long_value_table()]))
    seeds["long_value_index"] = build(w.Database([long_value_table(index_page=True)]),
                                      free_pages=0, stale_pages=0)
    seeds["row_chains"] = build(w.Database([small_table(
        rows=3, row_fragments={0: 3}, fragments_on_separate_pages=True)]))
    seeds["row_chain_64_hops"] = build(w.Database([small_table(rows=3, row_fragments={2: 65})]))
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
    seeds["empty"] = build(w.Database([]), free_pages=0, stale_pages=0)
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
    args = parser.parse_args()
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
