"""The header checksum (header offset 0).

Two running sums over the page's little-endian 16-bit words, in unsigned
32-bit arithmetic that wraps: s1 adds each word, s2 adds s1 after each word.
Either sum is folded (high half added into the low half until it fits 16
bits, then 0xFFFF taken as 0) only when it has climbed above 0xFFFF0000, and
once more at the end.  Because s2 is allowed to wrap between folds, 4096
bytes of 0xFF give 0xFFDF rather than what a sum folded at every step gives.
The checksum is s1 * 0xFFFF + s2, modulo 2**32.  It is computed with bytes
0-3 (the checksum itself) as zero.
"""

from __future__ import annotations

import operator
import struct

from . import layout as L

_MASK32 = 0xFFFFFFFF
_WEIGHTS = tuple(range(L.PAGE_SIZE // 2, 0, -1))
try:  # only for speed where it is installed: the sums are the same
    import numpy as _numpy

    _NUMPY_WEIGHTS = _numpy.array(_WEIGHTS, dtype=_numpy.int64)
except ImportError:  # pragma: no cover
    _numpy = None


def _fold(value: int) -> int:
    while value > 0xFFFF:
        value = (value & 0xFFFF) + (value >> 16)
    return 0 if value == 0xFFFF else value


def header_checksum(data: bytes) -> int:
    """Checksum of `data` (normally the 4096 header bytes with bytes 0-3 zero)."""
    length = len(data)
    words = struct.unpack_from("<%dH" % (length // 2), data)
    s1 = 0
    s2 = 0
    threshold = L.CHECKSUM_FOLD_THRESHOLD
    for word in words:
        s1 = (s1 + word) & _MASK32
        s2 = (s2 + s1) & _MASK32
        if s1 > threshold:
            s1 = _fold(s1)
        if s2 > threshold:
            s2 = _fold(s2)
    if length % 2:
        s1 = (s1 + data[-1]) & _MASK32
        s2 = (s2 + s1) & _MASK32
    s1 = _fold(s1)
    s2 = _fold(s2)
    return (s1 * 0xFFFF + s2) & _MASK32


def page_checksum(page: bytes | bytearray) -> int:
    """The checksum every page stores in bytes 0-3, over its 4096 bytes with
    bytes 0-3 taken as zero: the same two sums reduced exactly modulo 65535
    (no 32-bit wrap), s1 * 0xFFFF + s2 modulo 2**32.  On a header page it
    equals `header_checksum`; on a full data page the two differ."""
    if _numpy is not None:
        array = _numpy.frombuffer(bytes(page[: L.PAGE_SIZE]), dtype="<u2").astype(_numpy.int64)
        array[:2] = 0
        return ((int(array.sum()) % 0xFFFF) * 0xFFFF + (int(array @ _NUMPY_WEIGHTS) % 0xFFFF)) & _MASK32
    words = struct.unpack_from("<%dH" % (L.PAGE_SIZE // 2), page)
    count = len(words)
    # s2 = sum of the running values of s1 = sum of (count - k) * word k
    s1 = sum(words) - words[0] - words[1]
    s2 = sum(map(operator.mul, _WEIGHTS, words)) - count * words[0] - (count - 1) * words[1]
    return ((s1 % 0xFFFF) * 0xFFFF + (s2 % 0xFFFF)) & _MASK32


def stamp_page_checksums(image: bytearray) -> None:
    """Store each page's checksum in its bytes 0-3, the header page's too (in
    an encrypted file these bytes are also the page salt, so this comes
    before encryption)."""
    stamp_header_checksum(image)
    for start in range(L.PAGE_SIZE, len(image) - L.PAGE_SIZE + 1, L.PAGE_SIZE):
        struct.pack_into("<I", image, start, page_checksum(image[start : start + L.PAGE_SIZE]))


def stamp_header_checksum(header: bytearray) -> int:
    """Zero bytes 0-3 of a header page, compute its checksum and store it."""
    struct.pack_into("<I", header, L.HEADER_CHECKSUM_OFFSET, 0)
    value = header_checksum(bytes(header[: L.PAGE_SIZE]))
    struct.pack_into("<I", header, L.HEADER_CHECKSUM_OFFSET, value)
    return value
