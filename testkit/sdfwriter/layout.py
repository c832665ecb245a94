"""Byte layout of an .sdf file: every offset and size the writer uses, declared once.

All numbers in the file are little-endian.  A file is a sequence of 4096-byte
pages; page 0 is the header page, every other page starts with the same
16-byte page header.

Pages refer to each other by *logical* page id.  The Map A / Map B pages
translate logical ids into *physical* page numbers (the position in the file),
so the engine can move a page by rewriting one map entry.  Nothing is found by
scanning the file for page kinds: only the header's Map A pointer and the map
built from it count.
"""

PAGE_SIZE = 4096

# ---------------------------------------------------------------------------
# Header page (physical page 0)
#
#   0    4  header checksum over the 4096 header bytes with bytes 0-3 as zero
#   16   4  format version (3004180, 3505053, 3505625, 4000000)
#   44   4  physical page number of the Map A page
#   76  96  password verifier block: CBC ciphertext (all-zero IV) of the
#           password in UTF-16LE, zero-padded to 96 bytes
#   184  4  encryption field: 0 = no encryption, else the mode number
#   188  4  verifier salt, appended to the password when the verifier key
#           is derived
#
# The other header bytes are not interpreted by a reader.  The engine writes a
# few small numbers there; we copy the ones it always writes so the header
# does not look emptier than a real one (see HEADER_ENGINE_CONSTANTS).
# ---------------------------------------------------------------------------
HEADER_CHECKSUM_OFFSET = 0
HEADER_VERSION_OFFSET = 16
HEADER_MAP_A_OFFSET = 44
HEADER_VERIFIER_OFFSET = 76
VERIFIER_SIZE = 96
HEADER_ENCRYPTION_OFFSET = 184
HEADER_SALT_OFFSET = 188
SALT_SIZE = 4

# (offset, u32 value) pairs found in every header of the engine's files.
# 40 holds 0x409, the locale id of en-US; the others are flags and counters
# whose meaning is not needed to read a file.
HEADER_ENGINE_CONSTANTS = (
    (8, 1),
    (20, 1),
    (32, 1),
    (40, 0x409),
    (172, 0x00060101),
    (176, 1),
    (192, 1),
)

VERSION_30 = 3004180
VERSION_35 = 3505053
VERSION_35_SP2 = 3505625
VERSION_40 = 4000000
FORMAT_VERSIONS = (VERSION_30, VERSION_35, VERSION_35_SP2, VERSION_40)

# ---------------------------------------------------------------------------
# Common page header (every page but the header page)
#
#   0   4  bytes that vary from page to page; in an encrypted file they are
#          the page salt, which enters the page key
#   4   4  word: bits 0-19 the page's own logical id, bits 16-23 = byte 6 the
#          page kind; so bits 20-23 (the kind's upper nibble) are the page type
#          that decides whether an encrypted file stores the page in plain
#   8   8  a per-page sequence number in the engine's files (not interpreted)
#   16     content that depends on the page kind
#
# The own id's bits 16-19 and the kind share byte 6: a page whose logical id
# is 65536 or more carries those id bits in the kind byte's lower nibble, as
# the engine's large files do.  Logical ids are 20 bits wide.
# ---------------------------------------------------------------------------
PAGE_SALT_OFFSET = 0
PAGE_ID_WORD_OFFSET = 4
PAGE_KIND_OFFSET = 6
PAGE_SEQUENCE_OFFSET = 8
PAGE_HEADER_SIZE = 16
LOGICAL_ID_MASK = 0xFFFFF
LOGICAL_ID_LIMIT = 0x100000
PAGE_TYPE_SHIFT = 20
PLAIN_PAGE_TYPES = (0, 1, 2)  # free pages, Map A, Map B stay plain

KIND_FREE = 0x00
KIND_MAP_A = 0x10
KIND_MAP_B = 0x20
KIND_OBJECT_ROOT = 0x30
KIND_DATA = 0x40
KIND_LONG_VALUE_DATA = 0x50
KIND_INDEX = 0x60  # index B-tree pages: a reader never needs them
KIND_BITMAP = 0x80
KIND_LONG_VALUE_INDEX = 0x90

# ---------------------------------------------------------------------------
# Packed 20-bit entry lists (Map A, Map B, object roots, long-value index
# pages, page-id lists in rows)
#
#   word k (8 bytes, u64):  bits 0-19 entry 3k | bits 20-39 entry 3k+1 |
#                           bits 40-59 entry 3k+2 | bits 60-63 unused
# ---------------------------------------------------------------------------
PACKED_WORD_SIZE = 8
PACKED_ENTRIES_PER_WORD = 3
PACKED_ENTRY_BITS = 20
PACKED_END_MARKER = 0xFFFFF

# ---------------------------------------------------------------------------
# Logical ids
#
#   1            Map A page
#   2            Map B page of Map A slot 0
#   3 .. 1026    never mapped by a reader; we give the Map B pages of the
#                other slots the id 2 + slot (a guess: the engine's own files
#                never need a second slot)
#   1027         the catalog's object root page
#   1028 ...     everything else
# ---------------------------------------------------------------------------
MAP_A_LOGICAL_ID = 1
FIRST_MAP_B_LOGICAL_ID = 2
CATALOG_ROOT_LOGICAL_ID = 1027
FIRST_FREE_LOGICAL_ID = 1028

# ---------------------------------------------------------------------------
# Map A page (kind 0x10, own id 1)
#
#   16   packed list, one entry per Map A slot m = 0..1529: the physical page
#        of the Map B page covering that slot's logical ids (0 = none).
#        slot 0 covers 1027..2553, slot 1 is never read, slot m >= 2 covers
#        2554 + 1527*(m-2) .. +1526.
#   4088 the engine's last word holds the value 1 (read as slots 1527-1529 it
#        names physical page 1 for logical ids above two million)
# ---------------------------------------------------------------------------
MAP_LIST_OFFSET = 16
MAP_A_SLOTS = 1530
MAP_A_TAIL_OFFSET = 4088
MAP_A_ENGINE_TAIL = 1
MAP_B_ENTRIES = 1527
MAP_SLOT0_BASE = 1027
MAP_SLOT2_BASE = 2554

# ---------------------------------------------------------------------------
# Map B page (kind 0x20)
#
#   16   packed list of 1527 entries: physical page of logical id base + i
#   4088 the engine writes the number of entries in use here
# ---------------------------------------------------------------------------
MAP_B_TAIL_OFFSET = 4088

# ---------------------------------------------------------------------------
# Object root page (kind 0x30): the page list of a table or of the catalog
#
#   16   u32 entry count (the engine writes the number of data pages)
#   20   u32 form: 0 direct, 1 bitmap
#   24   packed list, entries 0..32 (88 bytes up to offset 112):
#          direct form: logical ids of the data pages
#          bitmap form: entry i = logical id of the page bitmap page that
#                       selects logical ids 32512*i .. 32512*i + 32511
#   112  the engine keeps a second, one-entry list here (count 1, form 0,
#        the id of the page it inserts into next); a reader stops at 112
#   388  u32 stored row count (the engine repeats it at 392 and 396)
# ---------------------------------------------------------------------------
ROOT_COUNT_OFFSET = 16
ROOT_FORM_OFFSET = 20
ROOT_LIST_OFFSET = 24
ROOT_LIST_END = 112
ROOT_DIRECT_MAX = 33
ROOT_BITMAP_MAX = 32
ROOT_FORM_DIRECT = 0
ROOT_FORM_BITMAP = 1
ROOT_INSERT_LIST_OFFSET = 112
ROOT_ROW_COUNT_OFFSET = 388
# next identity value, seed, increment, lowest and highest value of the column's type (i64 each)
ROOT_IDENTITY_OFFSET = 312
ROOT_ROW_COUNT_COPIES = (392, 396)

# ---------------------------------------------------------------------------
# Page bitmap page (kind 0x80)
#
#   16   u16 number of set bits
#   18   u16 lo: first bit to examine
#   20   u16 hi: last bit to examine (inclusive)
#   32   bitmap: bit j (bit j%8 of byte 32 + j//8) selects logical id
#        32512*i + j, i being this page's entry in the root list
# ---------------------------------------------------------------------------
BITMAP_COUNT_OFFSET = 16
BITMAP_LO_OFFSET = 18
BITMAP_HI_OFFSET = 20
BITMAP_BITS_OFFSET = 32
BITMAP_SPAN = (PAGE_SIZE - BITMAP_BITS_OFFSET) * 8  # 32512 ids per bitmap page

# ---------------------------------------------------------------------------
# Data page (kind 0x40)
#
#   16   u32: bits 0-19 the owner, the logical id of the object root page of
#        the table the page belongs to (a reader compares byte 16 only);
#        bits 20-31 free bytes (capped at 4095)
#   20   u32: bits 0-11 slot count N; bits 12-31 end of the used record area
#   24   record area, records addressed from here
#   ...
#   4092 - 4*i   slot directory entry i (grows downwards from the page end):
#          bits 0-11  record offset (from page offset 24)
#          bits 12-23 record size including the 4-byte link word
#          bit 24     free slot (the engine writes 0x01000000)
#          bit 25     record start: the first fragment of a row
#
# Record: u32 link word (0, or next fragment: bits 0-11 slot, bits 12-31
# logical page id), then the fragment's payload.
# ---------------------------------------------------------------------------
DATA_OWNER_OFFSET = 16
DATA_OWNER_FREE_SHIFT = 20
DATA_SLOT_WORD_OFFSET = 20
DATA_SLOT_COUNT_MASK = 0xFFF
DATA_RECORD_END_SHIFT = 12
DATA_RECORD_AREA = 24
SLOT_ENTRY_SIZE = 4
SLOT_OFFSET_MASK = 0xFFF
SLOT_SIZE_SHIFT = 12
SLOT_SIZE_MASK = 0xFFF
SLOT_FREE_BIT = 1 << 24
SLOT_START_BIT = 1 << 25
FREE_SLOT_ENTRY = SLOT_FREE_BIT
LINK_WORD_SIZE = 4
LINK_SLOT_MASK = 0xFFF
LINK_PAGE_SHIFT = 12
MAX_RECORD_SIZE = 0xFFF
MAX_SLOTS = 1024
MAX_CONTINUATION_HOPS = 64  # a reader joins at most 64 continuation fragments


def slot_entry_offset(slot_index: int) -> int:
    """Page offset of slot directory entry `slot_index`."""
    return PAGE_SIZE - SLOT_ENTRY_SIZE * (slot_index + 1)


# ---------------------------------------------------------------------------
# Long values (ntext, image)
#
# Column bytes in the row: u32 length, u32 0, then the reference:
#   length <= 248          the value itself
#   length <= 93 pages     packed list (base 0) of the data pages' logical
#                          ids, 8 * ceil(n/3) bytes as the engine writes it
#   longer                 one packed entry: the long-value index page
# Long-value index page (kind 0x90): packed list at 16, up to 1527 ids.
# Long-value data page (kind 0x50): value bytes from offset 16, 4080 a page.
# ---------------------------------------------------------------------------
LONG_VALUE_HEADER_SIZE = 8
LONG_VALUE_INLINE_MAX = 248
LONG_VALUE_CHUNK = PAGE_SIZE - PAGE_HEADER_SIZE  # 4080
LONG_VALUE_ROW_LIST_MAX = 93
LONG_VALUE_INDEX_MAX = 1527
LONG_VALUE_INDEX_LIST_OFFSET = 16
LONG_VALUE_DATA_OFFSET = 16

# ---------------------------------------------------------------------------
# Row layout (user rows and catalog records alike)
#
#   0         u32 number of columns (the engine's row header)
#   4         null bitmap, ceil(N/8) bytes: bit o = column with ordinal o is
#             null; the engine sets the unused high bits of the last byte
#   ...       bit values, ceil(B/8) bytes, one bit per bit column in order
#   ...       fixed part: every fixed-width column at its width, null or not
#   ...       offset array: u16 per variable column: bits 0-14 start in the
#             variable data, bit 15 = text stored one byte per character;
#             the engine leaves the array out when every variable column is
#             null
#   ...       variable data
# ---------------------------------------------------------------------------
ROW_HEADER_SIZE = 4
ROW_NULL_BITMAP_OFFSET = 4
VAR_OFFSET_MASK = 0x7FFF
VAR_SINGLE_BYTE_FLAG = 0x8000

# ---------------------------------------------------------------------------
# Header checksum folding
# ---------------------------------------------------------------------------
CHECKSUM_FOLD_THRESHOLD = 0xFFFF0000
