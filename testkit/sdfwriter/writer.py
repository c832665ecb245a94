"""Writes a `Database` description as a complete .sdf file.

The steps follow the file's own structure:

1. Give every object a logical page id: the catalog root is 1027, then
   table roots and index roots, then catalog data pages, then (after any
   reserved gap) each table's data pages, page bitmaps and long-value pages.
2. Encode catalog records and rows, and pack them into data pages.
3. Place all pages, stale copies and free pages at physical positions
   (shuffled: physical order is not logical order in real files).
4. Write Map A and Map B pages, which translate logical ids into those
   positions, then the header page that points at Map A.
5. Stamp each page's header, the header checksum, and encrypt.
"""

from __future__ import annotations

import os
import random
import struct
from dataclasses import dataclass
from typing import Any, Mapping, Sequence

from . import layout as L
from . import pages as P
from .catalog import CatalogBuilder
from .crypto import MODES, encode_password, verifier_block
from .encoding import RowEncoder, pack_entries
from .result import CatalogLayout, FileLayout, LongValueLayout, ObjectLayout, WrittenFile, finish_image
from .schema import IDENTITY_RANGES, INT, Database, Table

_U32 = struct.Struct("<I")

ROOT_FORMS = ("auto", "direct", "bitmap")


class IdAllocator:
    """Hands out logical page ids in increasing order."""

    def __init__(self, first: int):
        self.next_id = first

    def take(self, count: int = 1) -> list[int]:
        ids = list(range(self.next_id, self.next_id + count))
        self.next_id += count
        if self.next_id > L.LOGICAL_ID_LIMIT:
            raise ValueError(
                "the file needs logical ids of 2^20 or more, which a 20-bit page id cannot name"
            )
        return ids

    def take_one(self) -> int:
        return self.take(1)[0]

    def skip(self, count: int) -> None:
        self.take(count)


class LongValueStore:
    """Puts long values on long-value data pages (kind 0x50), with an index
    page (kind 0x90) for values of more than 93 pages, and returns the
    reference that goes into the row."""

    def __init__(self, ids: IdAllocator):
        self.ids = ids
        self.pages: list[tuple[int, int, Any]] = []  # (logical id, kind, content)
        self.layouts: dict[tuple[str, int, str], LongValueLayout] = {}
        self.context: tuple[str, int] = ("", -1)
        self.column_names: Sequence[str] = ()

    def store(self, column_index: int, data: bytes) -> bytes:
        chunk = L.LONG_VALUE_CHUNK
        count = -(-len(data) // chunk)
        if count > L.LONG_VALUE_INDEX_MAX:
            raise ValueError(
                f"a long value of {len(data)} bytes needs {count} pages; at most "
                f"{L.LONG_VALUE_INDEX_MAX} pages ({L.LONG_VALUE_INDEX_MAX * chunk} bytes) can be listed"
            )
        view = memoryview(data)
        data_ids = self.ids.take(count)
        for k, logical_id in enumerate(data_ids):
            self.pages.append((logical_id, L.KIND_LONG_VALUE_DATA, view[k * chunk : (k + 1) * chunk]))
        index_id = None
        if count <= L.LONG_VALUE_ROW_LIST_MAX:
            reference = pack_entries(data_ids)
        else:
            index_id = self.ids.take_one()
            self.pages.append((index_id, L.KIND_LONG_VALUE_INDEX, data_ids))
            reference = pack_entries([index_id])
        table, row = self.context
        column = self.column_names[column_index] if self.column_names else str(column_index)
        self.layouts[(table, row, column)] = LongValueLayout(len(data), data_ids, index_id)
        return reference

    def build_pages(self):
        for logical_id, kind, content in self.pages:
            if kind == L.KIND_LONG_VALUE_DATA:
                yield logical_id, kind, P.build_long_value_data_page(bytes(content))
            else:
                yield logical_id, kind, P.build_long_value_index_page(content)


@dataclass
class _PackedObject:
    """An object (table or catalog) after its records were packed."""

    layout: ObjectLayout
    slots: list  # per page: list of Fragment | None
    duplicate_pages: Sequence[int]
    entry_count: int | None
    identity: P.IdentityState | None = None


def _fragments_for(requested: int | Mapping, key, default: int = 1) -> int:
    if isinstance(requested, int):
        return requested
    return requested.get(key, default)


def _choose_form(requested: str, page_count: int, duplicates: Sequence[int]) -> str:
    if requested not in ROOT_FORMS:
        raise ValueError(f"root_form must be one of {ROOT_FORMS}")
    entries = page_count + len(duplicates)
    if requested == "auto":
        return "direct" if entries <= L.ROOT_DIRECT_MAX else "bitmap"
    if requested == "direct" and entries > L.ROOT_DIRECT_MAX:
        raise ValueError(f"a direct-form root lists at most {L.ROOT_DIRECT_MAX} pages, this object has {entries}")
    if requested == "bitmap" and duplicates:
        raise ValueError("a bitmap cannot name a page twice; use the direct form for duplicate_pages")
    return requested


def build(
    database: Database,
    *,
    version: int = L.VERSION_40,
    seed: int = 0,
    encryption: int = 0,
    password: str | None = None,
    password_encoding: str = "utf16",
    encryption_field: int | None = None,
    text_storage: str = "engine",
    name_encoding: str = "engine",
    omit_empty_offsets: bool = True,
    shuffle_pages: bool = True,
    shuffle_records: bool = True,
    free_pages: int = 2,
    free_pages_at_end: bool = True,
    stale_pages: int = 3,
    reserve_logical_ids: int = 0,
    catalog_fragments: int | Mapping[tuple, int] = 1,
    catalog_records_per_page: int | None = None,
    catalog_fragments_on_separate_pages: bool = False,
    catalog_order: str = "engine",
    catalog_root_form: str = "auto",
    catalog_duplicate_pages: Sequence[int] = (),
    catalog_stored_row_count: int | None = None,
    map_a_tail: int = L.MAP_A_ENGINE_TAIL,
) -> WrittenFile:
    """Build the file for `database`; see the package README for the options."""
    if encryption and encryption not in MODES:
        raise ValueError(f"encryption must be 0 or one of {MODES}")
    if encryption and password is None:
        raise ValueError("an encrypted file needs a password")
    if password is not None and not encryption:
        raise ValueError("a password needs an encryption mode")
    if catalog_order not in ("engine", "shuffled"):
        raise ValueError("catalog_order must be 'engine' or 'shuffled'")
    names = [t.name for t in database.tables]
    if len(set(names)) != len(names):
        raise ValueError("table names must be unique (add a second table record with extra_catalog_records)")

    rng = random.Random(seed)
    ids = IdAllocator(L.FIRST_FREE_LOGICAL_ID)
    long_values = LongValueStore(ids)
    built: dict[int, tuple[int, bytearray]] = {}  # logical id -> (kind, page)

    # 1. roots of tables and indexes, and the encoders that fix each table's layout
    roots: dict[str, int] = {}
    index_roots: dict[str, list[int]] = {}
    encoders: dict[str, RowEncoder] = {}
    index_pages: dict[tuple[str, str], int] = {}
    for table in database.tables:
        roots[table.name] = ids.take_one()
        index_roots[table.name] = ids.take(len(table.indexes))
        for index, logical_id in zip(table.indexes, index_roots[table.name]):
            built[logical_id] = (L.KIND_INDEX, P.build_index_page())
            index_pages[(table.name, index.name)] = logical_id
        encoders[table.name] = RowEncoder(table.columns, long_values.store, text_storage, omit_empty_offsets)

    # 2. the catalog
    catalog = CatalogBuilder(name_encoding, long_values.store)
    for table in database.tables:
        catalog.add_table(table, roots[table.name], encoders[table.name], index_roots[table.name])
    for number, record in enumerate(database.extra_catalog_records):
        catalog.add_raw(number, record.kind, dict(record.values))
    entries = list(catalog.entries)
    if catalog_order == "shuffled":
        rng.shuffle(entries)
    packer = P.PagePacker(
        rng,
        rows_per_page=catalog_records_per_page,
        fragments_on_separate_pages=catalog_fragments_on_separate_pages,
    )
    heads = []
    for position, entry in enumerate(entries):
        long_values.context = ("__catalog__", position)
        heads.append(packer.add(catalog.encode(entry), _fragments_for(catalog_fragments, entry.key)))
    catalog_slots = packer.finish() if entries else []
    catalog_pages = ids.take(len(catalog_slots))
    catalog_form = _choose_form(catalog_root_form, len(catalog_pages), catalog_duplicate_pages)
    catalog_layout = CatalogLayout(
        name="__catalog__",
        root_logical=L.CATALOG_ROOT_LOGICAL_ID,
        form=catalog_form,
        data_pages=catalog_pages,
        bitmap_pages=[],
        owner=L.CATALOG_ROOT_LOGICAL_ID,
        row_count=len(entries),
        stored_row_count=len(entries) if catalog_stored_row_count is None else catalog_stored_row_count,
        heads=heads,
        record_keys=[e.key for e in entries],
    )
    objects = [_PackedObject(catalog_layout, catalog_slots, catalog_duplicate_pages, None)]

    # 3. the tables' rows
    ids.skip(reserve_logical_ids)
    for table in database.tables:
        objects.append(_pack_table(table, roots[table.name], encoders[table.name], ids, long_values, rng))

    # 4. data pages, bitmaps and roots of every object
    for packed in objects:
        _build_object_pages(packed, ids, built, rng if shuffle_records else None)
    for logical_id, kind, page in long_values.build_pages():
        built[logical_id] = (kind, page)

    # 5. physical placement
    map_slots = sorted({P.map_slot_of(logical_id)[0] for logical_id in built})
    map_ids = [L.MAP_A_LOGICAL_ID] + [P.map_b_logical_id(slot) for slot in map_slots]
    candidates = _stale_candidates(objects, rng)
    stale_sources = [candidates[k % len(candidates)] for k in range(stale_pages)]
    for table in database.tables:
        layout_pages = next(p.layout.data_pages for p in objects[1:] if p.layout.name == table.name)
        stale_sources += [layout_pages[index] for index in table.stale_copy_pages]
    items = [("page", logical_id) for logical_id in map_ids + sorted(built)]
    items += [("stale", n) for n in range(len(stale_sources))]
    if shuffle_pages:
        rng.shuffle(items)
    free_items = [("free", n) for n in range(free_pages)]
    if free_pages_at_end:
        items += free_items
    else:
        for item in free_items:
            items.insert(rng.randint(0, len(items)), item)
    if len(items) + 1 > L.LOGICAL_ID_MASK:
        raise ValueError("too many pages: physical page numbers must fit 20 bits")
    logical_to_physical: dict[int, int] = {}
    stale_physical: list[tuple[int, int]] = []
    free_physical: list[int] = []
    for physical, (what, value) in enumerate(items, start=1):
        if what == "page":
            logical_to_physical[value] = physical
        elif what == "stale":
            stale_physical.append((physical, stale_sources[value]))
        else:
            free_physical.append(physical)

    # 6. the page map
    map_b_physical = {slot: logical_to_physical[P.map_b_logical_id(slot)] for slot in map_slots}
    map_b_entries = {slot: [0] * L.MAP_B_ENTRIES for slot in map_slots}
    for logical_id in built:
        slot, index = P.map_slot_of(logical_id)
        map_b_entries[slot][index] = logical_to_physical[logical_id]
    for slot, entries_b in map_b_entries.items():
        built[P.map_b_logical_id(slot)] = (L.KIND_MAP_B, P.build_map_b_page(entries_b))
    built[L.MAP_A_LOGICAL_ID] = (L.KIND_MAP_A, P.build_map_a_page(map_b_physical, map_a_tail))

    # 7. assemble: header page, then every physical page with its header stamped
    page_count = len(items) + 1
    image = bytearray(page_count * L.PAGE_SIZE)
    sequence = rng.randrange(1, 4096)
    sequences = {}
    for logical_id, physical in logical_to_physical.items():
        kind, page = built[logical_id]
        sequence += rng.randrange(1, 8)
        sequences[logical_id] = sequence
        P.stamp_page_header(page, rng.randbytes(L.SALT_SIZE), logical_id, kind, sequence)
        image[physical * L.PAGE_SIZE : (physical + 1) * L.PAGE_SIZE] = page
    for physical, logical_id in stale_physical:
        kind, page = built[logical_id]
        copy = bytearray(page)
        # an older version of the page: same id and kind, an earlier sequence (the engine raises
        # a page's sequence each time it writes it anew)
        P.stamp_page_header(copy, rng.randbytes(L.SALT_SIZE), logical_id, kind, rng.randrange(0, sequences[logical_id]))
        image[physical * L.PAGE_SIZE : (physical + 1) * L.PAGE_SIZE] = copy

    password_units = encode_password(password, password_encoding) if encryption else None
    header = image  # the header page is the first 4096 bytes of the image
    _U32.pack_into(header, L.HEADER_VERSION_OFFSET, version)
    for offset, value in L.HEADER_ENGINE_CONSTANTS:
        _U32.pack_into(header, offset, value)
    _U32.pack_into(header, L.HEADER_MAP_A_OFFSET, logical_to_physical[L.MAP_A_LOGICAL_ID])
    if encryption:
        salt = rng.randbytes(L.SALT_SIZE)
        header[L.HEADER_SALT_OFFSET : L.HEADER_SALT_OFFSET + L.SALT_SIZE] = salt
        header[L.HEADER_VERIFIER_OFFSET : L.HEADER_VERIFIER_OFFSET + L.VERIFIER_SIZE] = verifier_block(
            encryption, password_units, salt
        )
    field = encryption if encryption_field is None else encryption_field
    _U32.pack_into(header, L.HEADER_ENCRYPTION_OFFSET, field)

    plain, stored = finish_image(image, encryption, password_units)

    tables = {}
    for packed in objects[1:]:
        packed.layout.logical_to_physical = logical_to_physical
        tables[packed.layout.name] = packed.layout
    catalog_layout.logical_to_physical = logical_to_physical
    file_layout = FileLayout(
        page_count=page_count,
        map_a_physical=logical_to_physical[L.MAP_A_LOGICAL_ID],
        map_b_physical=map_b_physical,
        logical_to_physical=logical_to_physical,
        catalog=catalog_layout,
        tables=tables,
        long_values=long_values.layouts,
        index_pages=index_pages,
        stale_pages=stale_physical,
        free_pages=free_physical,
    )
    return WrittenFile(stored, plain, file_layout, version, encryption, password_units)


def write(database: Database, path: str | os.PathLike, **options) -> WrittenFile:
    """Build the file and save it at `path`."""
    written = build(database, **options)
    written.save(path)
    return written


def _pack_table(
    table: Table,
    root_id: int,
    encoder: RowEncoder,
    ids: IdAllocator,
    long_values: LongValueStore,
    rng: random.Random,
) -> _PackedObject:
    packer = P.PagePacker(
        rng,
        rows_per_page=table.rows_per_page,
        page_fill=table.page_fill,
        free_slots=table.free_slots,
        split_at_page_end=table.split_at_page_end,
        fragments_on_separate_pages=table.fragments_on_separate_pages,
    )
    long_values.column_names = [c.name for c in table.columns]
    heads = []
    fragments = table.row_fragments
    uniform = fragments if isinstance(fragments, int) else None
    add = packer.add
    encode = encoder.encode
    row_index = -1
    for row_index, row in enumerate(table.rows):
        long_values.context = (table.name, row_index)
        count = uniform if uniform is not None else fragments.get(row_index, 1)
        heads.append(add(encode(row), count))
    slots = packer.finish() if heads else []
    data_pages = ids.take(len(slots))
    form = _choose_form(table.root_form, len(data_pages), table.duplicate_pages)
    layout = ObjectLayout(
        name=table.name,
        root_logical=root_id,
        form=form,
        data_pages=data_pages,
        bitmap_pages=[],
        owner=root_id if table.owner_id is None else table.owner_id,
        row_count=len(heads),
        stored_row_count=len(heads) if table.stored_row_count is None else table.stored_row_count,
        heads=heads,
    )
    return _PackedObject(layout, slots, table.duplicate_pages, table.root_entry_count, _identity_state(table, len(heads)))


def _identity_state(table: Table, row_count: int) -> P.IdentityState | None:
    """The identity counters the engine keeps in a table's root page; the next value assumes
    the rows took the values seed, seed + increment, ..."""
    for column in table.columns:
        if column.identity is not None:
            seed, increment = column.identity
            low, high = IDENTITY_RANGES.get(column.type_code, IDENTITY_RANGES[INT])
            return P.IdentityState(seed + increment * row_count, seed, increment, low, high)
    return None


def _build_object_pages(packed: _PackedObject, ids: IdAllocator, built: dict, rng: random.Random | None) -> None:
    layout = packed.layout
    page_ids = layout.data_pages

    def link_of(fragment: P.Fragment) -> int:
        nxt = fragment.next
        return 0 if nxt is None else P.link_word(page_ids[nxt.page], nxt.slot)

    for logical_id, slots in zip(page_ids, packed.slots):
        built[logical_id] = (L.KIND_DATA, P.build_data_page(slots, layout.owner, link_of, rng))

    if layout.form == "direct":
        entries = []
        for index, logical_id in enumerate(page_ids):
            entries.append(logical_id)
            entries.extend([logical_id] * list(packed.duplicate_pages).count(index))
        count = len(entries) if packed.entry_count is None else packed.entry_count
        root = P.build_root_page(L.ROOT_FORM_DIRECT, entries, count, layout.stored_row_count, page_ids[-1] if page_ids else 0, packed.identity)
    elif not page_ids:
        root = P.build_root_page(L.ROOT_FORM_BITMAP, [], packed.entry_count or 0, layout.stored_row_count, 0, packed.identity)
    else:
        spans = P.bitmap_spans(page_ids)
        if max(spans) >= L.ROOT_BITMAP_MAX:
            raise ValueError("bitmap-form roots reach logical ids below 32 * 32512 only")
        entries = [0] * (max(spans) + 1)
        for span in sorted(spans):
            bitmap_id = ids.take_one()
            layout.bitmap_pages.append(bitmap_id)
            entries[span] = bitmap_id
            built[bitmap_id] = (L.KIND_BITMAP, P.build_bitmap_page(spans[span]))
        count = len(page_ids) if packed.entry_count is None else packed.entry_count
        root = P.build_root_page(L.ROOT_FORM_BITMAP, entries, count, layout.stored_row_count, page_ids[-1], packed.identity)
    built[layout.root_logical] = (L.KIND_OBJECT_ROOT, root)


def _stale_candidates(objects: list[_PackedObject], rng: random.Random) -> list[int]:
    """Pages of which the engine would have left older copies behind: the
    maps, object roots and data pages."""
    candidates = [L.MAP_A_LOGICAL_ID, L.FIRST_MAP_B_LOGICAL_ID]
    for packed in objects:
        candidates.append(packed.layout.root_logical)
        candidates.extend(packed.layout.data_pages[:1])
    head, rest = candidates[:3], candidates[3:]
    rng.shuffle(rest)
    return head + rest
