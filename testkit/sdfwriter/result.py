"""What the writer hands back: the file's bytes and a map of where it put
things, so that tests can aim at a page, a slot or a long value."""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass, field
from pathlib import Path

from . import layout as L
from .checksum import stamp_page_checksums
from .crypto import PageEncryptor
from .pages import Fragment


@dataclass(frozen=True)
class Location:
    """One record of a data page."""

    logical_page: int
    physical_page: int
    slot: int


@dataclass
class LongValueLayout:
    """A long value stored in a page chain (inline values have none)."""

    length: int
    data_pages: list[int]  # logical ids, in value order
    index_page: int | None  # logical id of the 0x90 page, when there is one


@dataclass
class ObjectLayout:
    """Pages of a table or of the catalog.

    `data_pages` are logical ids in the order of the object's page list
    (without the duplicates a test asked for); `physical` resolves them.
    Row i of a table (catalog record i of the catalog) starts at
    `row_location(i)`; `row_fragments(i)` gives its whole chain.
    """

    name: str
    root_logical: int
    form: str  # "direct" or "bitmap"
    data_pages: list[int]
    bitmap_pages: list[int]
    owner: int
    row_count: int
    stored_row_count: int
    heads: list[Fragment] = field(repr=False, default_factory=list)
    logical_to_physical: dict[int, int] = field(repr=False, default_factory=dict)

    @property
    def root_physical(self) -> int:
        return self.logical_to_physical[self.root_logical]

    @property
    def data_pages_physical(self) -> list[int]:
        return [self.logical_to_physical[p] for p in self.data_pages]

    def _location(self, fragment: Fragment) -> Location:
        logical = self.data_pages[fragment.page]
        return Location(logical, self.logical_to_physical[logical], fragment.slot)

    def row_location(self, row_index: int) -> Location:
        return self._location(self.heads[row_index])

    def row_fragments(self, row_index: int) -> list[Location]:
        return [self._location(f) for f in self.heads[row_index].chain()]


@dataclass
class CatalogLayout(ObjectLayout):
    """The catalog's pages, plus the key of every record in storage order:
    ('table', T), ('column', T, C), ('index', T, I), ('constraint', T, K),
    ('extra', n) for `Database.extra_catalog_records[n]`."""

    record_keys: list[tuple] = field(default_factory=list)

    def record_index(self, key: tuple | int) -> int:
        if isinstance(key, int):
            return key
        return self.record_keys.index(tuple(key))


@dataclass
class FileLayout:
    page_count: int
    map_a_physical: int
    map_b_physical: dict[int, int]  # Map A slot -> physical page
    logical_to_physical: dict[int, int]
    catalog: CatalogLayout
    tables: dict[str, ObjectLayout]
    long_values: dict[tuple[str, int, str], LongValueLayout]  # (table, row, column)
    index_pages: dict[tuple[str, str], int]  # (table, index) -> logical id
    stale_pages: list[tuple[int, int]]  # (physical page, logical id it copies)
    free_pages: list[int]

    def physical(self, logical_id: int) -> int:
        return self.logical_to_physical[logical_id]

    def unused_logical_id(self) -> int:
        """A logical id above 1026 that the map does not resolve."""
        candidate = L.FIRST_FREE_LOGICAL_ID
        while candidate in self.logical_to_physical:
            candidate += 1
        return candidate


@dataclass
class WrittenFile:
    """A written database.

    `data` is the file as stored; `plain` the same file before page
    encryption (equal to `data` for a file without encryption).  Both are
    bytes; `layout` says where everything is.
    """

    data: bytes
    plain: bytes
    layout: FileLayout
    version: int
    encryption: int
    password_units: bytes | None

    def save(self, path: str | os.PathLike) -> Path:
        path = Path(path)
        path.write_bytes(self.data)
        return path

    def plain_page(self, physical: int) -> bytes:
        return self.plain[physical * L.PAGE_SIZE : (physical + 1) * L.PAGE_SIZE]

    def with_plain(self, plain: bytes | bytearray, stamp_checksum: bool = True) -> "WrittenFile":
        """A copy of this file whose plain pages are `plain` (same length in
        whole pages): the header checksum is recomputed and the pages are
        encrypted again with the salts they carry."""
        plain_bytes, stored = finish_image(bytearray(plain), self.encryption, self.password_units, stamp_checksum)
        return WrittenFile(stored, plain_bytes, self.layout, self.version, self.encryption, self.password_units)


def finish_image(
    plain: bytearray, encryption: int, password_units: bytes | None, stamp_checksum: bool = True
) -> tuple[bytes, bytes]:
    """Stamp the header checksum and encrypt; returns (plain, stored)."""
    if stamp_checksum and len(plain) >= L.PAGE_SIZE:
        stamp_page_checksums(plain)
    plain_bytes = bytes(plain)
    if not encryption:
        return plain_bytes, plain_bytes
    encryptor = PageEncryptor(encryption, password_units)
    pieces = [plain_bytes[: L.PAGE_SIZE]]
    for start in range(L.PAGE_SIZE, len(plain_bytes), L.PAGE_SIZE):
        pieces.append(encryptor.encrypt_page(plain_bytes[start : start + L.PAGE_SIZE]))
    return plain_bytes, b"".join(pieces)


def read_u32(data: bytes | bytearray, offset: int) -> int:
    return struct.unpack_from("<I", data, offset)[0]
