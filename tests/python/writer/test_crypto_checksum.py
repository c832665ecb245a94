"""Header checksum and page encryption, checked against known answers."""

import struct
from pathlib import Path

import pytest
import sdfcheck
from sdfcheck import PAGE, u32

import sdfwriter as w
from sdfwriter import crypto

CORPUS = Path(__file__).resolve().parents[3].parent / "shared" / "corpus"
needs_corpus = pytest.mark.skipif(not CORPUS.is_dir(), reason=f"real .sdf files not found at {CORPUS}")

MODES = [w.TRIPLE_DES_SHA1, w.AES128_SHA1, w.AES128_SHA256, w.AES256_SHA512]


@pytest.mark.parametrize(
    "data, expected",
    [
        (bytes(4096), 0),
        (b"\xff" * 4096, 0xFFDF),  # s2 wraps between folds
        (b"\x01\x02\x03", 0x204 * 0xFFFF + 0x405),  # odd length: the last byte is added alone
        (b"", 0),
    ],
)
def test_header_checksum_known_answers(data, expected):
    assert w.header_checksum(data) == expected


@needs_corpus
def test_header_checksum_matches_the_engines_files():
    files = sorted(CORPUS.glob("*.sdf"))
    assert files
    for path in files:
        header = path.read_bytes()[:PAGE]
        assert w.header_checksum(bytes(4) + header[4:]) == u32(header, 0), path.name


def small_database():
    return w.Database([w.Table("T", [w.int_("Id"), w.nvarchar("Name", 20), w.ntext("Long")],
                               rows=[(i, f"name {i}", "L" * 3000 if i == 0 else None) for i in range(50)])])


@pytest.mark.parametrize("password_encoding, password, units", [
    ("utf16", "pässwörd", "pässwörd".encode("utf-16-le")),
    ("bytes", "pä", b"p\x00\xc3\x00\xa4\x00"),
])
@pytest.mark.parametrize("mode", MODES)
def test_encrypted_file_opens_under_its_own_mode_only(mode, password_encoding, password, units):
    written = w.build(small_database(), encryption=mode, password=password, password_encoding=password_encoding, seed=mode)
    data, plain = written.data, written.plain
    assert written.password_units == units
    assert u32(data, 184) == mode
    assert [m for m in MODES if sdfcheck.verifier_matches(data, m, units)] == [mode]
    assert not sdfcheck.verifier_matches(data, mode, "wrong".encode("utf-16-le"))

    encrypted = 0
    for physical in range(1, len(data) // PAGE):
        stored, clear = data[physical * PAGE:(physical + 1) * PAGE], plain[physical * PAGE:(physical + 1) * PAGE]
        assert stored[:16] == clear[:16]
        if (u32(clear, 4) >> 20) & 0xF <= 2:
            assert stored == clear  # free pages and the maps stay plain
        else:
            assert stored[16:] != clear[16:]
            encrypted += 1
    assert encrypted > 3
    assert data[:PAGE] == plain[:PAGE]
    assert u32(data, 0) == w.header_checksum(bytes(4) + data[4:PAGE])

    s = sdfcheck.Sdf(data, units, mode)
    assert [r[0] for r in s.rows("T")] == list(range(50))
    assert s.rows("T")[0][2] == "L" * 3000


def test_encryption_field_is_independent_of_the_mode():
    written = w.build(small_database(), encryption=w.AES128_SHA1, password="x", encryption_field=9)
    assert u32(written.data, 184) == 9
    assert sdfcheck.verifier_matches(written.data, w.AES128_SHA1, "x".encode("utf-16-le"))
    unencrypted = w.build(small_database(), encryption_field=3)
    assert u32(unencrypted.data, 184) == 3 and unencrypted.data == unencrypted.plain


def test_page_salts_are_seeded_and_vary():
    first = w.build(small_database(), encryption=w.AES256_SHA512, password="pw", seed=1)
    again = w.build(small_database(), encryption=w.AES256_SHA512, password="pw", seed=1)
    other = w.build(small_database(), encryption=w.AES256_SHA512, password="pw", seed=2)
    assert first.data == again.data and first.data != other.data
    salts = {first.data[p * PAGE:p * PAGE + 4] for p in range(1, len(first.data) // PAGE)} - {bytes(4)}
    assert len(salts) == len(first.data) // PAGE - 1 - len(first.layout.free_pages)


@pytest.mark.parametrize("password, ok", [("a" * 40, True), ("a" * 41, False), ("日" * 40, True)])
def test_password_length_limit(password, ok):
    if ok:
        w.build(small_database(), encryption=w.AES128_SHA256, password=password)
    else:
        with pytest.raises(ValueError, match="40"):
            w.build(small_database(), encryption=w.AES128_SHA256, password=password)


@needs_corpus
@pytest.mark.parametrize("name, password, mode", [
    ("ksr-35-encrypted.sdf", "12341234", w.AES128_SHA1),
    ("dentist-40-encrypted.sdf", "database32", w.AES128_SHA256),
])
def test_writer_crypto_decrypts_the_engines_files(name, password, mode):
    data = (CORPUS / name).read_bytes()
    units = crypto.encode_password(password)
    key = crypto.derive_key(mode, units, data[188:192])
    assert crypto.decrypt(mode, key, data[76:172]) == units.ljust(96, b"\0")
    assert crypto.verifier_block(mode, units, data[188:192]) == data[76:172]
    # the first data page decrypts to a slot directory whose records fit
    for physical in range(1, len(data) // PAGE):
        page = data[physical * PAGE:(physical + 1) * PAGE]
        if page[6] == 0x40:
            body = crypto.decrypt(mode, crypto.derive_key(mode, units, page[:4]), page[16:])
            count = struct.unpack_from("<I", body, 4)[0] & 0xFFF
            assert 0 < count < 1024
            entry = struct.unpack_from("<I", body, 4092 - 16)[0]
            assert 24 + (entry & 0xFFF) + ((entry >> 12) & 0xFFF) <= PAGE
            break
