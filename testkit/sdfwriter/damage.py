"""Malformed variants of a written file, for tests of a reader's error paths.

Two families:

* Byte-level helpers take the file's bytes (or a `WrittenFile`) and return
  bytes: `truncate`, `append_bytes`, `shorter_than_one_page`,
  `corrupt_random`.  They do not keep the file well-formed in any sense.
* Structural helpers take a `WrittenFile` and return a new `WrittenFile`.
  They find their target through the writer's layout (which is what the
  page map says), change the plain page bytes, then recompute the header
  checksum and encrypt the pages again with their own salts, so they work
  the same on encrypted files.  They can be chained.

Row and record positions: `row_index` counts a table's rows in the order
they were given; catalog records are named by their key, e.g.
("table", "Orders") or ("column", "Orders", "Id"), or by position.
"""

from __future__ import annotations

import random
import struct
from typing import Callable

from . import layout as L
from .encoding import pack_entries
from .pages import map_slot_of
from .result import Location, ObjectLayout, WrittenFile

_U32 = struct.Struct("<I")
_U64 = struct.Struct("<Q")

CHAIN_DAMAGE = ("missing_slot", "loop", "unmapped", "past_end", "foreign_page")
LONG_VALUE_DAMAGE = ("unmapped_page", "page_past_end", "index_page_kind", "index_end_marker")


# ---------------------------------------------------------------------------
# Byte-level damage
# ---------------------------------------------------------------------------


def _data(file: bytes | WrittenFile) -> bytes:
    return file.data if isinstance(file, WrittenFile) else bytes(file)


def truncate(file: bytes | WrittenFile, pages: int) -> bytes:
    """The first `pages` whole pages: a file whose map or rows point past its end."""
    return _data(file)[: pages * L.PAGE_SIZE]


def append_bytes(file: bytes | WrittenFile, count: int = 1) -> bytes:
    """The file with `count` zero bytes appended: its size is no longer a
    multiple of the page size (for count not a multiple of 4096)."""
    return _data(file) + bytes(count)


def shorter_than_one_page(file: bytes | WrittenFile, size: int = 100) -> bytes:
    """The first `size` bytes (< 4096): not even a header page."""
    if size >= L.PAGE_SIZE:
        raise ValueError("size must be below one page")
    return _data(file)[:size]


def corrupt_random(file: bytes | WrittenFile, count: int, seed: int = 0, start: int = L.PAGE_SIZE) -> bytes:
    """`count` bytes at seeded random positions from `start` on, each XORed
    with a non-zero value.  The header page is spared by default."""
    data = bytearray(_data(file))
    rng = random.Random(seed)
    for _ in range(count):
        position = rng.randrange(start, len(data))
        data[position] ^= rng.randrange(1, 256)
    return bytes(data)


# ---------------------------------------------------------------------------
# Structural damage
# ---------------------------------------------------------------------------


def _edit(written: WrittenFile, change: Callable[[bytearray], None]) -> WrittenFile:
    plain = bytearray(written.plain)
    change(plain)
    return written.with_plain(plain)


def _page_offset(physical: int) -> int:
    return physical * L.PAGE_SIZE


def set_header_u32(written: WrittenFile, offset: int, value: int) -> WrittenFile:
    """Any u32 header field (the checksum is recomputed afterwards)."""
    return _edit(written, lambda plain: _U32.pack_into(plain, offset, value))


def set_map_a_pointer(written: WrittenFile, physical: int) -> WrittenFile:
    """Header offset 44: make it name another page (or one past the end)."""
    return set_header_u32(written, L.HEADER_MAP_A_OFFSET, physical)


def set_own_id(written: WrittenFile, physical: int, logical_id: int) -> WrittenFile:
    """Rewrite the own-id bits (0-19) of the word at offset 4 of a page."""

    def change(plain: bytearray) -> None:
        at = _page_offset(physical) + L.PAGE_ID_WORD_OFFSET
        word = _U32.unpack_from(plain, at)[0]
        _U32.pack_into(plain, at, (word & ~L.LOGICAL_ID_MASK) | (logical_id & L.LOGICAL_ID_MASK))

    return _edit(written, change)


def set_page_sequence(written: WrittenFile, physical: int, sequence: int) -> WrittenFile:
    """The write sequence (u64 at offset 8) of a page."""

    def change(plain: bytearray) -> None:
        struct.pack_into("<Q", plain, _page_offset(physical) + L.PAGE_SEQUENCE_OFFSET, sequence)

    return _edit(written, change)


def page_sequence(written: WrittenFile, physical: int) -> int:
    return struct.unpack_from("<Q", written.plain, _page_offset(physical) + L.PAGE_SEQUENCE_OFFSET)[0]


def set_map_a_own_id(written: WrittenFile, logical_id: int) -> WrittenFile:
    return set_own_id(written, written.layout.map_a_physical, logical_id)


def set_page_kind(written: WrittenFile, physical: int, kind: int) -> WrittenFile:
    """Byte 6 of a page.  Note that this also changes the page type nibble,
    and with it whether an encrypted file stores the page in plain."""

    def change(plain: bytearray) -> None:
        plain[_page_offset(physical) + L.PAGE_KIND_OFFSET] = kind

    return _edit(written, change)


def _set_packed_entry(plain: bytearray, page_start: int, base: int, index: int, value: int) -> None:
    at = page_start + base + L.PACKED_WORD_SIZE * (index // L.PACKED_ENTRIES_PER_WORD)
    shift = L.PACKED_ENTRY_BITS * (index % L.PACKED_ENTRIES_PER_WORD)
    word = _U64.unpack_from(plain, at)[0]
    word = (word & ~(L.LOGICAL_ID_MASK << shift)) | ((value & L.LOGICAL_ID_MASK) << shift)
    _U64.pack_into(plain, at, word)


def set_map_a_slot(written: WrittenFile, slot: int, physical: int) -> WrittenFile:
    """Map A slot `slot` (0 makes slot 0 name no Map B page)."""

    def change(plain: bytearray) -> None:
        _set_packed_entry(plain, _page_offset(written.layout.map_a_physical), L.MAP_LIST_OFFSET, slot, physical)

    return _edit(written, change)


def set_map_entry(written: WrittenFile, logical_id: int, physical: int) -> WrittenFile:
    """The Map B entry of `logical_id` (0 unmaps it)."""
    slot, index = map_slot_of(logical_id)
    map_b = written.layout.map_b_physical[slot]

    def change(plain: bytearray) -> None:
        _set_packed_entry(plain, _page_offset(map_b), L.MAP_LIST_OFFSET, index, physical)

    return _edit(written, change)


def set_stored_row_count(written: WrittenFile, table: str, count: int) -> WrittenFile:
    root = _object(written, table).root_physical

    def change(plain: bytearray) -> None:
        _U32.pack_into(plain, _page_offset(root) + L.ROOT_ROW_COUNT_OFFSET, count)

    return _edit(written, change)


# -- slots and links ---------------------------------------------------------


def _object(written: WrittenFile, table: str | None) -> ObjectLayout:
    return written.layout.catalog if table is None else written.layout.tables[table]


def _slot_entry_at(location: Location) -> int:
    return _page_offset(location.physical_page) + L.slot_entry_offset(location.slot)


def _record_at(plain: bytes | bytearray, location: Location) -> int:
    """File offset of the record (its link word) of a slot."""
    entry = _U32.unpack_from(plain, _slot_entry_at(location))[0]
    return _page_offset(location.physical_page) + L.DATA_RECORD_AREA + (entry & L.SLOT_OFFSET_MASK)


def slot_count(written: WrittenFile, physical: int) -> int:
    return _U32.unpack_from(written.plain, _page_offset(physical) + L.DATA_SLOT_WORD_OFFSET)[0] & L.DATA_SLOT_COUNT_MASK


def set_link(written: WrittenFile, location: Location, logical_page: int, slot: int) -> WrittenFile:
    """Point the link word of the record at `location` to (page, slot);
    (0, 0) ends the chain there."""

    def change(plain: bytearray) -> None:
        _U32.pack_into(plain, _record_at(plain, location), (logical_page << L.LINK_PAGE_SHIFT) | slot)

    return _edit(written, change)


def set_slot_entry(written: WrittenFile, location: Location, entry: int) -> WrittenFile:
    """Replace a raw slot directory entry."""

    def change(plain: bytearray) -> None:
        _U32.pack_into(plain, _slot_entry_at(location), entry)

    return _edit(written, change)


def free_slot(written: WrittenFile, location: Location) -> WrittenFile:
    """Set the free bit (24) of a slot: its record no longer counts."""

    def change(plain: bytearray) -> None:
        at = _slot_entry_at(location)
        _U32.pack_into(plain, at, _U32.unpack_from(plain, at)[0] | L.SLOT_FREE_BIT)

    return _edit(written, change)


def free_row_slot(written: WrittenFile, table: str, row_index: int) -> WrittenFile:
    """Mark the head slot of a row free: a reader no longer sees the row."""
    return free_slot(written, written.layout.tables[table].row_location(row_index))


def _break_chain(written: WrittenFile, layout: ObjectLayout, row_index: int, how: str) -> WrittenFile:
    fragments = layout.row_fragments(row_index)
    last = fragments[-1]
    if how == "missing_slot":
        # the slot index one past the page's directory: no such slot
        return set_link(written, last, last.logical_page, slot_count(written, last.physical_page))
    if how == "loop":
        # the last fragment leads back into the chain, which then never ends:
        # to the head for a row of one fragment, else to the first
        # continuation fragment (a catalog scan skips records that are some
        # slot's continuation, so a looped catalog head would just vanish)
        target = fragments[1] if len(fragments) > 1 else fragments[0]
        return set_link(written, last, target.logical_page, target.slot)
    if how == "unmapped":
        return set_link(written, last, written.layout.unused_logical_id(), 0)
    if how == "past_end":
        # a logical id the map places past the end of the file, as a file cut short leaves it
        target = written.layout.unused_logical_id()
        past = len(written.data) // L.PAGE_SIZE + 5
        return set_link(set_map_entry(written, target, past), last, target, 0)
    if how == "foreign_page":
        # a page of another object: a reader ends the row there without error
        other = _foreign_data_page(written, layout)
        return set_link(written, last, other, 0)
    raise ValueError(f"how must be one of {CHAIN_DAMAGE}")


def _foreign_data_page(written: WrittenFile, layout: ObjectLayout) -> int:
    objects = [written.layout.catalog, *written.layout.tables.values()]
    for other in objects:
        if other is not layout and other.data_pages:
            return other.data_pages[0]
    raise ValueError("the file has no data page of another object")


def break_row_chain(written: WrittenFile, table: str, row_index: int, how: str = "missing_slot") -> WrittenFile:
    """Damage the continuation chain of a row (a row of one fragment gets a
    link from its only record):

      missing_slot  the last fragment links to a slot its page does not have
      loop          the last fragment links back into the chain (to the
                    head for a one-fragment row, else to fragment 1)
      unmapped      the last fragment links to a logical id the map lacks
      past_end      the last fragment links to a logical id the map places
                    past the end of the file
      foreign_page  the last fragment links to a data page of another object
    """
    return _break_chain(written, written.layout.tables[table], row_index, how)


def break_catalog_chain(written: WrittenFile, record: tuple | int, how: str = "missing_slot") -> WrittenFile:
    """Like `break_row_chain`, for a catalog record."""
    catalog = written.layout.catalog
    return _break_chain(written, catalog, catalog.record_index(record), how)


def set_owner(written: WrittenFile, physical: int, owner: int) -> WrittenFile:
    """The owner field (bytes 16-19, low 20 bits) of a data page."""

    def change(plain: bytearray) -> None:
        at = _page_offset(physical) + L.DATA_OWNER_OFFSET
        word = _U32.unpack_from(plain, at)[0]
        _U32.pack_into(plain, at, (word & ~L.LOGICAL_ID_MASK) | (owner & L.LOGICAL_ID_MASK))

    return _edit(written, change)


# -- long values -------------------------------------------------------------


def break_long_value(
    written: WrittenFile, table: str, row_index: int, column: str, how: str = "unmapped_page", position: int = 0
) -> WrittenFile:
    """Make a long value's page chain unresolvable:

      unmapped_page     unmap data page `position` of the value
      page_past_end     map data page `position` of the value past the end of
                        the file, as a file cut short leaves it
      index_page_kind   give the value's index page another kind (0x40)
      index_end_marker  put the end marker 0xFFFFF at entry `position` of
                        the value's index page
    """
    value = written.layout.long_values[(table, row_index, column)]
    if how == "unmapped_page":
        return set_map_entry(written, value.data_pages[position], 0)
    if how == "page_past_end":
        return set_map_entry(written, value.data_pages[position], len(written.data) // L.PAGE_SIZE + 5)
    if value.index_page is None:
        raise ValueError("this long value is listed in its row, it has no index page")
    index_physical = written.layout.physical(value.index_page)
    if how == "index_page_kind":
        return set_page_kind(written, index_physical, L.KIND_DATA)
    if how == "index_end_marker":

        def change(plain: bytearray) -> None:
            _set_packed_entry(
                plain, _page_offset(index_physical), L.LONG_VALUE_INDEX_LIST_OFFSET, position, L.PACKED_END_MARKER
            )

        return _edit(written, change)
    raise ValueError(f"how must be one of {LONG_VALUE_DAMAGE}")


def list_page_twice(written: WrittenFile, table: str | None, page_index: int) -> WrittenFile:
    """Rewrite a direct-form root so that its page list names data page
    `page_index` twice (appended at the end of the list)."""
    layout = _object(written, table)
    if layout.form != "direct":
        raise ValueError("only a direct-form root has a list to extend")
    entries = list(layout.data_pages) + [layout.data_pages[page_index]]
    if len(entries) > L.ROOT_DIRECT_MAX:
        raise ValueError("the direct list is full")
    root = layout.root_physical

    def change(plain: bytearray) -> None:
        start = _page_offset(root)
        packed = pack_entries(entries)
        plain[start + L.ROOT_LIST_OFFSET : start + L.ROOT_LIST_OFFSET + len(packed)] = packed
        _U32.pack_into(plain, start + L.ROOT_COUNT_OFFSET, len(entries))

    return _edit(written, change)
