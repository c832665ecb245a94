"""A small, independent reading of .sdf files for checking the writer.

It shares no code with the writer: the map, slot directory, page lists,
catalog positions and value encodings are spelled out again here, as
directly as possible, so that a mistake in the writer is not simply read
back the same way.
"""

from __future__ import annotations

import datetime
import decimal
import hashlib
import struct
import uuid

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # pragma: no cover
    TripleDES = algorithms.TripleDES

PAGE = 4096


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def entry(b, base, i):
    return (u64(b, base + 8 * (i // 3)) >> (20 * (i % 3))) & 0xFFFFF


def entries_until_end(b, base, count):
    out = []
    for i in range(count):
        e = entry(b, base, i)
        if e == 0xFFFFF:
            break
        out.append(e)
    return out


# -- encryption ---------------------------------------------------------------


def key_for(mode, password_units, salt):
    material = password_units + salt
    if mode in (1, 2):
        h = hashlib.sha1(material).digest()
        x = hashlib.sha1(bytes(c ^ 0x36 for c in h) + b"\x36" * 44).digest()
        y = hashlib.sha1(bytes(c ^ 0x5C for c in h) + b"\x5c" * 44).digest()
        return (x + y)[: 24 if mode == 1 else 16]
    if mode == 3:
        return hashlib.sha256(material).digest()[:16]
    return hashlib.sha512(material).digest()[:32]


def cbc_decrypt(mode, key, data):
    algorithm = TripleDES(key) if mode == 1 else algorithms.AES(key)
    iv = bytes(8 if mode == 1 else 16)
    d = Cipher(algorithm, modes.CBC(iv)).decryptor()
    return d.update(data) + d.finalize()


def verifier_matches(header, mode, password_units):
    plain = cbc_decrypt(mode, key_for(mode, password_units, header[188:192]), header[76:172])
    return plain == password_units.ljust(96, b"\x00")


# -- the file -----------------------------------------------------------------


class Sdf:
    def __init__(self, data: bytes, password_units: bytes | None = None, mode: int | None = None):
        self.data = data
        self.count = len(data) // PAGE
        self.password_units = password_units
        self.mode = mode
        self.map = {}
        a = u32(data, 44)
        map_a = self.page(a)
        self.map[1] = a
        for m in range(1530):
            e = entry(map_a, 16, m)
            if m == 1 or e == 0 or e >= self.count:
                continue
            if m == 0:
                self.map[2] = e
            base = 1027 if m == 0 else 2554 + 1527 * (m - 2)
            map_b = self.page(e)
            for i in range(1527):
                p = entry(map_b, 16, i)
                if p and p < self.count:
                    self.map.setdefault(base + i, p)

    def raw(self, physical):
        return self.data[physical * PAGE : (physical + 1) * PAGE]

    def page(self, physical):
        raw = self.raw(physical)
        if physical == 0 or self.mode is None or ((u32(raw, 4) >> 20) & 0xF) <= 2:
            return raw
        return raw[:16] + cbc_decrypt(self.mode, key_for(self.mode, self.password_units, raw[:4]), raw[16:])

    def lp(self, logical_id):
        return self.page(self.map[logical_id])

    @staticmethod
    def slots(page):
        """slot index -> (start bit, free bit, link word, payload)"""
        out = {}
        for i in range(u32(page, 20) & 0xFFF):
            e = u32(page, 4092 - 4 * i)
            off, size = e & 0xFFF, (e >> 12) & 0xFFF
            out[i] = (bool(e >> 25 & 1), bool(e >> 24 & 1), u32(page, 24 + off), page[24 + off + 4 : 24 + off + size])
        return out

    def object_pages(self, root_id):
        root = self.lp(root_id)
        assert root[6] == 0x30
        if u32(root, 20) == 0:
            return [entry(root, 24, i) for i in range(min(u32(root, 16), 33)) if entry(root, 24, i)]
        ids = []
        for i in range(32):
            e = entry(root, 24, i)
            if not e:
                continue
            bitmap = self.lp(e)
            assert bitmap[6] == 0x80
            lo, hi = u16(bitmap, 18), u16(bitmap, 20)
            ids += [32512 * i + j for j in range(lo, hi + 1) if bitmap[32 + j // 8] >> (j % 8) & 1]
        return ids

    def records(self, root_id):
        """Joined records of an object, in page-list order (heads only)."""
        out = []
        for logical in self.object_pages(root_id):
            page = self.lp(logical)
            owner = page[16]
            for i, (start, free, link, payload) in sorted(self.slots(page).items()):
                if not start or free:
                    continue
                record = bytes(payload)
                hops = 0
                while link:
                    nxt = self.lp(link >> 12)
                    assert nxt[6] == 0x40 and nxt[16] == owner
                    _, _, link, more = self.slots(nxt)[link & 0xFFF]
                    record += more
                    hops += 1
                    assert hops <= 64
                out.append(record)
        return out

    # -- catalog: the record is an ordinary row of 38 columns ------------------
    def catalog(self):
        out = []
        for r in self.records(1027):
            nulls = int.from_bytes(r[4:9], "little")
            isnull = lambda k: nulls >> k & 1  # noqa: E731
            kind = u16(r, 11)
            offs = [u16(r, 69 + 2 * k) & 0x7FFF for k in range(10)]
            var = r[89:]

            def text(k, end=None):
                start = offs[k] if k else 0
                stop = offs[k + 1] if k < 9 else len(var)
                return var[start:stop].split(b"\x00")[0].decode("latin-1")

            out.append({
                "kind": kind,
                "owner": text(0),
                "name": text(1),
                "ordinal": u16(r, 21),
                "page_id": None if isnull(7) else u32(r, 27),
                "type": u16(r, 41),
                "size": u16(r, 43),
                "precision": r[45],
                "scale": r[46],
            })
        return out

    def tables(self):
        records = self.catalog()
        tables = {r["name"]: (r["page_id"], []) for r in records if r["kind"] == 1}
        for r in records:
            if r["kind"] == 4:
                tables[r["owner"]][1].append(r)
        for _, columns in tables.values():
            columns.sort(key=lambda c: c["ordinal"])
        return tables

    # -- rows -------------------------------------------------------------------
    FIXED = {0: 1, 1: 2, 3: 4, 16: 4, 5: 8, 13: 8, 17: 8, 18: 8, 20: 8, 14: 16, 19: 19}

    def rows(self, table):
        root, columns = self.tables()[table]
        return [self.decode_row(columns, r) for r in self.records(root)]

    def decode_row(self, columns, r):
        n = len(columns)
        nb = (n + 7) // 8
        nulls = int.from_bytes(r[4 : 4 + nb], "little")
        bits = [c for c in columns if c["type"] == 15]
        bb = (len(bits) + 7) // 8
        bit_values = int.from_bytes(r[4 + nb : 4 + nb + bb], "little")
        values = {}
        g = 4 + nb + bb
        for c in columns:
            t = c["type"]
            if t == 15 or t in (8, 9, 11, 12):
                continue
            w = self.FIXED.get(t) or c["size"] or (1 if t in (7, 10) else 4)
            if not nulls >> c["ordinal"] & 1:
                values[c["name"]] = self.fixed_value(t, r[g : g + w])
            g += w
        for k, c in enumerate(bits):
            if not nulls >> c["ordinal"] & 1:
                values[c["name"]] = bool(bit_values >> k & 1)
        var = [c for c in columns if c["type"] in (8, 9, 11, 12)]
        if var and not all(nulls >> c["ordinal"] & 1 for c in var):
            offs = [u16(r, g + 2 * k) for k in range(len(var))]
            data = r[g + 2 * len(var) :]
            for k, c in enumerate(var):
                if nulls >> c["ordinal"] & 1:
                    continue
                start = offs[k] & 0x7FFF
                end = offs[k + 1] & 0x7FFF if k + 1 < len(var) else len(data)
                values[c["name"]] = self.variable_value(c["type"], data[start:end], bool(offs[k] & 0x8000))
        return [values.get(c["name"]) for c in columns]

    @staticmethod
    def fixed_value(t, b):
        if t == 0:
            return b[0]
        if t in (1, 3, 5):
            return int.from_bytes(b, "little", signed=True)
        if t == 16:
            return struct.unpack("<f", b)[0]
        if t == 17:
            return struct.unpack("<d", b)[0]
        if t == 18:
            return int.from_bytes(b, "little", signed=True) / 10000.0
        if t == 13:
            ticks, days = struct.unpack("<Ii", b)
            ms = (ticks * 10 + 1) // 3
            return datetime.datetime(1900, 1, 1) + datetime.timedelta(days=days, milliseconds=ms)
        if t == 14:
            return uuid.UUID(bytes_le=bytes(b))
        if t == 19:
            magnitude = int.from_bytes(b[3:19], "little")
            value = decimal.Decimal(magnitude).scaleb(-b[1])
            return value if b[2] == 1 else -value
        if t == 7:
            return b.decode("utf-16-le")
        return bytes(b)

    def variable_value(self, t, b, single):
        if t == 8:
            return b.decode("latin-1") if single else b.decode("utf-16-le")
        if t == 11:
            return bytes(b)
        length = u32(b, 0)
        ref = b[8:]
        if length <= 248:
            value = bytes(ref[:length])
        else:
            n = -(-length // 4080)
            if length <= 93 * 4080:
                ids = entries_until_end(ref, 0, min(n, len(ref) // 8 * 3))
            else:
                index = self.lp(entry(ref, 0, 0))
                assert index[6] == 0x90
                ids = entries_until_end(index, 16, n)
            assert len(ids) == n
            value = b"".join(self.lp(i)[16:4096] for i in ids)[:length]
        if t == 12:
            return value
        return value.decode("latin-1") if single else value.decode("utf-16-le")
