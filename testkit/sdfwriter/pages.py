"""Page contents: data pages and the packer that fills them, object roots,
page bitmaps, map pages and long-value pages.

Builders return the page bytes from offset 0 with the common page header
(bytes 0-15) left zero; the writer stamps salt, own id, kind and sequence
number on every page once physical placement is known.
"""

from __future__ import annotations

import random
import struct
from dataclasses import dataclass
from typing import Callable, Sequence

from . import layout as L
from .encoding import pack_entries

_U16 = struct.Struct("<H")
_U32 = struct.Struct("<I")


def new_page() -> bytearray:
    return bytearray(L.PAGE_SIZE)


def stamp_page_header(page: bytearray, salt: bytes, logical_id: int, kind: int, sequence: int) -> None:
    """Bytes 0-15 of a page: salt, own-id/kind word, sequence number."""
    if logical_id >= L.LOGICAL_ID_LIMIT:
        raise ValueError(f"logical id {logical_id} does not fit in 20 bits")
    page[L.PAGE_SALT_OFFSET : L.PAGE_SALT_OFFSET + L.SALT_SIZE] = salt
    _U32.pack_into(page, L.PAGE_ID_WORD_OFFSET, (kind << 16) | (logical_id & L.LOGICAL_ID_MASK))
    struct.pack_into("<Q", page, L.PAGE_SEQUENCE_OFFSET, sequence)


# ---------------------------------------------------------------------------
# Data pages
# ---------------------------------------------------------------------------


class Fragment:
    """One record of a data page: a whole row, a row's head, or one of its
    continuation fragments.  `page` indexes the owning object's page list and
    `slot` is the directory index, both fixed by the packer."""

    __slots__ = ("payload", "start", "page", "slot", "next", "link_override")

    def __init__(self, payload: bytes, start: bool):
        self.payload = payload
        self.start = start
        self.page = -1
        self.slot = -1
        self.next: Fragment | None = None
        self.link_override: int | None = None

    def chain(self) -> list["Fragment"]:
        out = []
        fragment: Fragment | None = self
        while fragment is not None:
            out.append(fragment)
            fragment = fragment.next
        return out


FREE = None  # a free slot directory entry in a page's slot list

# A row is only split at a page's end when its head gets at least this many
# bytes; with less room left the row starts on a new page.
MIN_SPLIT_PAYLOAD = 32


class PagePacker:
    """Fills data pages with records in order, splitting records into
    continuation fragments where asked or where a page is full."""

    def __init__(
        self,
        rng: random.Random,
        rows_per_page: int | None = None,
        page_fill: int | None = None,
        free_slots: int = 0,
        split_at_page_end: bool = True,
        fragments_on_separate_pages: bool = False,
    ):
        self.rng = rng
        self.rows_per_page = rows_per_page
        self.page_fill = page_fill
        self.free_slots = free_slots
        self.split_at_page_end = split_at_page_end
        self.separate_pages = fragments_on_separate_pages
        self.pages: list[list[Fragment | None]] = []
        self._start_page()

    # capacity bookkeeping for the open page
    def _start_page(self) -> None:
        if self.pages and self.free_slots:
            self._add_free_slots(self.pages[-1])
        self.pages.append([])
        self.space = L.PAGE_SIZE - L.DATA_RECORD_AREA - L.SLOT_ENTRY_SIZE * self.free_slots
        self.filled = 0
        self.heads = 0

    def _add_free_slots(self, slots: list) -> None:
        for _ in range(self.free_slots):
            slots.insert(self.rng.randint(0, len(slots)), FREE)
        for index, fragment in enumerate(slots):
            if fragment is not None:
                fragment.slot = index

    def _room(self) -> int:
        """Largest payload that still fits on the open page."""
        room = self.space - L.SLOT_ENTRY_SIZE - L.LINK_WORD_SIZE
        if self.page_fill is not None:
            room = min(room, self.page_fill - self.filled - L.LINK_WORD_SIZE)
        return min(room, L.MAX_RECORD_SIZE - L.LINK_WORD_SIZE)

    def _put(self, payload: bytes, start: bool) -> Fragment:
        fragment = Fragment(payload, start)
        slots = self.pages[-1]
        if len(slots) + self.free_slots >= L.MAX_SLOTS:
            raise ValueError("too many slots on one page")
        fragment.page = len(self.pages) - 1
        fragment.slot = len(slots)
        slots.append(fragment)
        size = len(payload) + L.LINK_WORD_SIZE
        self.space -= size + L.SLOT_ENTRY_SIZE
        self.filled += size
        if start:
            self.heads += 1
        return fragment

    def _page_is_empty(self) -> bool:
        return not self.pages[-1]

    def _place(self, piece: bytes, start: bool, new_page: bool) -> tuple[Fragment, Fragment]:
        """Place one piece, splitting it across pages if it must; returns the
        first and last fragment it became."""
        if new_page and not self._page_is_empty():
            self._start_page()
        if start and self.rows_per_page is not None and self.heads >= self.rows_per_page:
            self._start_page()
        first: Fragment | None = None
        last: Fragment | None = None
        remaining = piece
        while True:
            room = self._room()
            if len(remaining) <= room:
                fragment = self._put(remaining, start)
                break
            can_split = room >= MIN_SPLIT_PAYLOAD and (self.split_at_page_end or self._page_is_empty())
            if not can_split:
                if self._page_is_empty():
                    raise ValueError("page_fill leaves no room for a record")
                self._start_page()
                continue
            fragment = self._put(remaining[:room], start)
            remaining = remaining[room:]
            start = False
            if first is None:
                first = fragment
            else:
                last.next = fragment
            last = fragment
            self._start_page()
        if first is None:
            return fragment, fragment
        last.next = fragment
        return first, fragment

    def add(self, data: bytes, fragments: int = 1) -> Fragment:
        """Add one row (or catalog record); returns its head fragment."""
        if fragments < 1:
            raise ValueError("a row has at least one fragment")
        if fragments > len(data):
            raise ValueError(f"a row of {len(data)} bytes cannot be split into {fragments} fragments")
        size, extra = divmod(len(data), fragments)
        head: Fragment | None = None
        tail: Fragment | None = None
        position = 0
        for index in range(fragments):
            length = size + (1 if index < extra else 0)
            piece = data[position : position + length]
            position += length
            first, last = self._place(piece, index == 0, new_page=index > 0 and self.separate_pages)
            if head is None:
                head = first
            else:
                tail.next = first
            tail = last
        return head

    def finish(self) -> list[list[Fragment | None]]:
        if self.free_slots and self.pages:
            self._add_free_slots(self.pages[-1])
        return self.pages


def build_data_page(
    slots: Sequence[Fragment | None],
    owner: int,
    link_of: Callable[[Fragment], int],
    rng: random.Random | None,
) -> bytearray:
    """A data page holding `slots` (None = a free directory entry).

    Records are laid out in the record area in a shuffled order when `rng`
    is given: the engine reuses space, so record offsets do not follow slot
    order in its files.
    """
    page = new_page()
    order = [i for i, fragment in enumerate(slots) if fragment is not None]
    if rng is not None:
        rng.shuffle(order)
    offset = 0
    entries = [L.FREE_SLOT_ENTRY] * len(slots)
    for index in order:
        fragment = slots[index]
        size = L.LINK_WORD_SIZE + len(fragment.payload)
        start = L.DATA_RECORD_AREA + offset
        link = fragment.link_override if fragment.link_override is not None else link_of(fragment)
        _U32.pack_into(page, start, link)
        page[start + L.LINK_WORD_SIZE : start + size] = fragment.payload
        entries[index] = offset | (size << L.SLOT_SIZE_SHIFT) | (L.SLOT_START_BIT if fragment.start else 0)
        offset += size
    count = len(slots)
    struct.pack_into("<%dI" % count, page, L.PAGE_SIZE - L.SLOT_ENTRY_SIZE * count, *reversed(entries))
    free = L.PAGE_SIZE - L.DATA_RECORD_AREA - offset - L.SLOT_ENTRY_SIZE * count
    _U32.pack_into(page, L.DATA_OWNER_OFFSET, (owner & L.LOGICAL_ID_MASK) | (min(free, 0xFFF) << L.DATA_OWNER_FREE_SHIFT))
    _U32.pack_into(page, L.DATA_SLOT_WORD_OFFSET, count | (offset << L.DATA_RECORD_END_SHIFT))
    return page


def link_word(logical_page: int, slot: int) -> int:
    return (logical_page << L.LINK_PAGE_SHIFT) | (slot & L.LINK_SLOT_MASK)


# ---------------------------------------------------------------------------
# Object roots and page bitmaps
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class IdentityState:
    """The identity counters of a table's root page (all i64): the value the
    next row gets, the seed, the increment, and the range of the column's type."""

    next_value: int
    seed: int
    increment: int
    low: int
    high: int


def build_root_page(
    form: int,
    entries: Sequence[int],
    entry_count: int,
    row_count: int,
    insert_page: int,
    identity: IdentityState | None = None,
) -> bytearray:
    """An object root page.  `entries` are data page ids (direct form) or
    bitmap page ids by bitmap index (bitmap form, 0 where there is none).
    A table with an identity column keeps its counters at offset 312; a table
    without one has zeros there."""
    limit = L.ROOT_DIRECT_MAX if form == L.ROOT_FORM_DIRECT else L.ROOT_BITMAP_MAX
    if len(entries) > limit:
        raise ValueError(f"an object root lists at most {limit} entries in this form")
    page = new_page()
    _U32.pack_into(page, L.ROOT_COUNT_OFFSET, entry_count)
    _U32.pack_into(page, L.ROOT_FORM_OFFSET, form)
    packed = pack_entries(list(entries))
    page[L.ROOT_LIST_OFFSET : L.ROOT_LIST_OFFSET + len(packed)] = packed
    # the engine's second list: one entry, the page it inserts into next
    _U32.pack_into(page, L.ROOT_INSERT_LIST_OFFSET, 1 if insert_page else 0)
    page[L.ROOT_INSERT_LIST_OFFSET + 8 : L.ROOT_INSERT_LIST_OFFSET + 16] = pack_entries([insert_page])
    for offset in (L.ROOT_ROW_COUNT_OFFSET, *L.ROOT_ROW_COUNT_COPIES):
        _U32.pack_into(page, offset, row_count & 0xFFFFFFFF)
    if identity is not None:
        struct.pack_into(
            "<5q", page, L.ROOT_IDENTITY_OFFSET,
            identity.next_value, identity.seed, identity.increment, identity.low, identity.high,
        )
    return page


def bitmap_spans(logical_ids: Sequence[int]) -> dict[int, list[int]]:
    """Group logical ids by the bitmap page (root entry index) that selects them."""
    spans: dict[int, list[int]] = {}
    for logical_id in logical_ids:
        spans.setdefault(logical_id // L.BITMAP_SPAN, []).append(logical_id % L.BITMAP_SPAN)
    return spans


def build_bitmap_page(bits: Sequence[int]) -> bytearray:
    """A page bitmap page with bit j set for every j in `bits`."""
    page = new_page()
    for j in bits:
        page[L.BITMAP_BITS_OFFSET + j // 8] |= 1 << (j % 8)
    _U16.pack_into(page, L.BITMAP_COUNT_OFFSET, len(set(bits)) & 0xFFFF)
    _U16.pack_into(page, L.BITMAP_LO_OFFSET, min(bits))
    _U16.pack_into(page, L.BITMAP_HI_OFFSET, max(bits))
    return page


# ---------------------------------------------------------------------------
# Map pages
# ---------------------------------------------------------------------------


def map_slot_of(logical_id: int) -> tuple[int, int]:
    """(Map A slot, entry index in its Map B page) of a logical id >= 1027."""
    if logical_id < L.MAP_SLOT0_BASE:
        raise ValueError(f"logical id {logical_id} is not mapped through Map B")
    if logical_id < L.MAP_SLOT2_BASE:
        return 0, logical_id - L.MAP_SLOT0_BASE
    slot, index = divmod(logical_id - L.MAP_SLOT2_BASE, L.MAP_B_ENTRIES)
    return slot + 2, index


def map_b_logical_id(slot: int) -> int:
    return L.FIRST_MAP_B_LOGICAL_ID + slot


def build_map_a_page(map_b_pages: dict[int, int], tail: int) -> bytearray:
    page = new_page()
    entries = [0] * L.MAP_A_SLOTS
    for slot, physical in map_b_pages.items():
        entries[slot] = physical
    packed = pack_entries(entries)
    page[L.MAP_LIST_OFFSET : L.MAP_LIST_OFFSET + len(packed)] = packed
    if tail:
        _U32.pack_into(page, L.MAP_A_TAIL_OFFSET, tail)
    return page


def build_map_b_page(entries: Sequence[int]) -> bytearray:
    """Map B page: entry i = physical page of logical id base + i (0 = none)."""
    page = new_page()
    packed = pack_entries(list(entries))
    page[L.MAP_LIST_OFFSET : L.MAP_LIST_OFFSET + len(packed)] = packed
    _U32.pack_into(page, L.MAP_B_TAIL_OFFSET, sum(1 for e in entries if e))
    return page


# ---------------------------------------------------------------------------
# Long values
# ---------------------------------------------------------------------------


def build_long_value_data_page(chunk: bytes) -> bytearray:
    page = new_page()
    page[L.LONG_VALUE_DATA_OFFSET : L.LONG_VALUE_DATA_OFFSET + len(chunk)] = chunk
    return page


def build_long_value_index_page(ids: Sequence[int]) -> bytearray:
    if len(ids) > L.LONG_VALUE_INDEX_MAX:
        raise ValueError(f"a long-value index page lists at most {L.LONG_VALUE_INDEX_MAX} pages")
    page = new_page()
    packed = pack_entries(list(ids))
    page[L.LONG_VALUE_INDEX_LIST_OFFSET : L.LONG_VALUE_INDEX_LIST_OFFSET + len(packed)] = packed
    return page


def build_index_page() -> bytearray:
    """Root of an index B-tree (kind 0x60).  A reader never opens it; it is
    here so that the catalog's index records name a real page."""
    return new_page()
