"""Encrypted files made by the test-file writer: opening them in each mode, the password checks
and their errors, and the decrypted export."""

from __future__ import annotations

import datetime as dt
import errno
import gc
import struct
from decimal import Decimal
from pathlib import Path
from typing import Any

import pytest

import _tamarack as tk
import sdfwriter as w
from sdf_fixtures import make, plain_rows, save

MODES = {
    w.TRIPLE_DES_SHA1: tk.EncryptionMode.TRIPLE_DES_SHA1,
    w.AES128_SHA1: tk.EncryptionMode.AES128_SHA1,
    w.AES128_SHA256: tk.EncryptionMode.AES128_SHA256,
    w.AES256_SHA512: tk.EncryptionMode.AES256_SHA512,
}
PASSWORD = "Secret-42"
REQUIRED = "file is password-protected, password required"
FAILED = "password verification failed"
TOO_LONG = "password exceeds maximum supported length"


def tables() -> list[w.Table]:
    return [
        w.Table("Items", [w.int_("Id"), w.nvarchar("Name", 50), w.money("Price"), w.datetime_("Added"),
                          w.numeric("Rate", 9, 3), w.bit("Active")],
                rows=[(i, f"item {i} ü", Decimal(i) / 4, dt.datetime(2021, 1, 1 + i), Decimal("1.125") * i, i % 2 == 0)
                      for i in range(20)], rows_per_page=3, row_fragments={4: 3}),
        w.Table("Docs", [w.int_("Id"), w.ntext("Body"), w.image("Scan")],
                rows=[(1, "short", b"\x00\x01"), (2, "long text " * 800, bytes(range(256)) * 60),
                      (3, None, bytes(range(251)) * 1600)]),  # 401 600 bytes: through an index page
        w.Table("Empty", [w.int_("Id")]),
    ]


def contents(db: tk.SqlceDatabase) -> dict:
    return {table: ([(c.name, c.type_name, c.declared_size, c.precision, c.scale) for c in db.table_schema(table)],
                    db.row_count(table), plain_rows(db.read_table(table)))
            for table in db.list_tables()}


@pytest.fixture(scope="module")
def reference(tmp_path_factory: pytest.TempPathFactory) -> dict:
    path, _ = make(tmp_path_factory.mktemp("plain"), *tables())
    return contents(tk.SqlceDatabase(path))


def encrypted(tmp_path: Path, mode: int, password: str = PASSWORD, **options) -> tuple[str, w.WrittenFile]:
    return make(tmp_path, *tables(), name="secret.sdf", encryption=mode, password=password, **options)


@pytest.mark.parametrize("mode", list(MODES))
def test_each_mode_reads_like_the_plain_file(tmp_path: Path, mode: int, reference: dict) -> None:
    path, _ = encrypted(tmp_path, mode, version=w.VERSION_35)
    member = MODES[mode]
    for db in (tk.SqlceDatabase(path, PASSWORD), tk.SqlceDatabase(path=path, password=PASSWORD)):
        assert contents(db) == reference
        assert db.resolved_encryption_mode() == member
        assert db.get_encryption_mode() == member
        assert db.get_format_version() == tk.FormatVersion.SQLCE_35
    assert tk.SqlceDatabase.get_encryption_mode_from_file(path) == member
    assert tk.SqlceDatabase.verify_password(path, PASSWORD) is True
    for other, other_member in MODES.items():
        assert tk.SqlceDatabase.verify_password_with_mode(path, PASSWORD, other_member) is (other == mode)


@pytest.mark.parametrize("mode, field", [(w.AES128_SHA256, 7), (w.AES256_SHA512, 1), (w.TRIPLE_DES_SHA1, 1000)])
def test_encryption_field_is_reported_as_stored(tmp_path: Path, mode: int, field: int, reference: dict) -> None:
    path, _ = encrypted(tmp_path, mode, encryption_field=field)
    db = tk.SqlceDatabase(path, PASSWORD)
    stored = db.get_encryption_mode()
    assert isinstance(stored, tk.EncryptionMode) and stored == tk.EncryptionMode(field)
    assert stored.value == tk.SqlceDatabase.get_encryption_mode_from_file(path).value == field
    assert db.resolved_encryption_mode() == MODES[mode]
    assert contents(db) == reference
    with pytest.raises(tk.InvalidPasswordError, match=f"^{REQUIRED}$"):
        tk.SqlceDatabase(path)


def test_field_zero_with_a_real_encryption_opens_with_the_password(tmp_path: Path, reference: dict) -> None:
    path, _ = encrypted(tmp_path, w.AES128_SHA1, encryption_field=0)
    db = tk.SqlceDatabase(path, PASSWORD)
    assert db.get_encryption_mode() == tk.EncryptionMode.NONE
    assert db.resolved_encryption_mode() == tk.EncryptionMode.AES128_SHA1
    assert contents(db) == reference


def test_wrong_missing_and_unexpected_passwords(tmp_path: Path) -> None:
    path, _ = encrypted(tmp_path, w.AES128_SHA256)
    plain_path, _ = make(tmp_path, *tables(), name="plain.sdf")
    cases = [
        ((path,), REQUIRED), ((path, ""), REQUIRED), ((path, "secret-42"), FAILED), ((path, PASSWORD + " "), FAILED),
        ((plain_path, PASSWORD), FAILED), ((plain_path, "x"), FAILED),
    ]
    for arguments, message in cases:
        with pytest.raises(tk.InvalidPasswordError) as caught:
            tk.SqlceDatabase(*arguments)
        assert str(caught.value) == message, arguments
    assert tk.SqlceDatabase(plain_path, "").list_tables() == ["Docs", "Empty", "Items"]


@pytest.mark.parametrize("password", ["a" * 41, "ä" * 41, "😀" * 20 + "a", "x" * 200])
def test_password_longer_than_40_code_units(tmp_path: Path, password: str) -> None:
    path, _ = encrypted(tmp_path, w.AES128_SHA1)
    calls = [
        lambda: tk.SqlceDatabase(path, password),
        lambda: tk.SqlceDatabase.verify_password(path, password),
        lambda: tk.SqlceDatabase.verify_password_with_mode(path, password, tk.EncryptionMode.AES128_SHA1),
    ]
    for call in calls:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == TOO_LONG
        assert not isinstance(caught.value, (tk.InvalidPasswordError, tk.InvalidSdfError))


@pytest.mark.parametrize("password", ["a" * 40, "ä" * 40, "Ключ" * 10, "😀" * 20])
@pytest.mark.parametrize("mode", [w.TRIPLE_DES_SHA1, w.AES256_SHA512])
def test_password_of_40_code_units(tmp_path: Path, password: str, mode: int, reference: dict) -> None:
    assert len(password.encode("utf-16-le")) == 80
    path, _ = encrypted(tmp_path, mode, password=password)
    assert contents(tk.SqlceDatabase(path, password)) == reference
    assert tk.SqlceDatabase.verify_password(path, password)
    assert not tk.SqlceDatabase.verify_password(path, password[:-1])


@pytest.mark.parametrize("encoding", ["utf16", "bytes"])
@pytest.mark.parametrize("mode", list(MODES))
def test_non_ascii_password_in_both_encodings(tmp_path: Path, encoding: str, mode: int, reference: dict) -> None:
    password = "pässwörd"
    path, _ = encrypted(tmp_path, mode, password=password, password_encoding=encoding)
    db = tk.SqlceDatabase(path, password)
    assert db.resolved_encryption_mode() == MODES[mode]
    assert contents(db) == reference
    assert tk.SqlceDatabase.verify_password(path, password)
    assert tk.SqlceDatabase.verify_password_with_mode(path, password, MODES[mode])
    assert not tk.SqlceDatabase.verify_password(path, "passwort")
    with pytest.raises(tk.InvalidPasswordError, match=f"^{FAILED}$"):
        tk.SqlceDatabase(path, "pässword")


def test_password_checks(tmp_path: Path) -> None:
    path, _ = encrypted(tmp_path, w.AES128_SHA1)
    plain_path, _ = make(tmp_path, *tables(), name="plain.sdf")
    verify, with_mode = tk.SqlceDatabase.verify_password, tk.SqlceDatabase.verify_password_with_mode
    assert verify(path, PASSWORD) is True
    assert verify(path=path, password=PASSWORD) is True
    assert verify(path, "wrong") is False and verify(path, "") is False
    assert verify(plain_path, PASSWORD) is False and verify(plain_path, "") is False
    assert with_mode(path=path, password=PASSWORD, mode=tk.EncryptionMode.AES128_SHA1) is True
    assert with_mode(path, "wrong", tk.EncryptionMode.AES128_SHA1) is False
    assert with_mode(plain_path, PASSWORD, tk.EncryptionMode.AES128_SHA256) is False
    for target in (path, plain_path):
        with pytest.raises(tk.UnsupportedEncryptionModeError) as caught:
            with_mode(target, PASSWORD, tk.EncryptionMode.NONE)
        assert str(caught.value) == "unsupported .sdf encryption mode: 0"
    with pytest.raises(TypeError):
        with_mode(path, PASSWORD, 2)  # type: ignore[arg-type]

    missing = str(tmp_path / "missing.sdf")
    short = save(tmp_path, b"\x01" * 100, "short.sdf")
    for call in (lambda p: verify(p, PASSWORD), lambda p: with_mode(p, PASSWORD, tk.EncryptionMode.AES128_SHA1)):
        with pytest.raises(tk.SdfIOError) as caught:
            call(missing)
        assert str(caught.value) == "cannot open file: " + missing
        assert caught.value.errno == errno.ENOENT and caught.value.filename == missing
        with pytest.raises(tk.InvalidSdfError) as caught:
            call(short)
        assert str(caught.value) == f"invalid .sdf structure: file is smaller than one page, not a valid .sdf: {short}"


ZEROED = [(0, 4), (76, 172), (184, 192), (196, 320), (508, 512)]


@pytest.mark.parametrize("mode, encoding", [(w.TRIPLE_DES_SHA1, "utf16"), (w.AES128_SHA1, "bytes"),
                                            (w.AES128_SHA256, "utf16"), (w.AES256_SHA512, "utf16")])
def test_export_decrypted(tmp_path: Path, mode: int, encoding: str, reference: dict) -> None:
    password = "Geheimnis-ß"
    path, written = encrypted(tmp_path, mode, password=password, password_encoding=encoding, encryption_field=mode)
    copy = tk.SqlceDatabase(path, password).export_decrypted()
    assert isinstance(copy, bytes) and len(copy) == len(written.data)

    expected_header = bytearray(written.plain[:4096])
    for start, end in ZEROED:
        expected_header[start:end] = bytes(end - start)
    struct.pack_into("<I", expected_header, 0, w.header_checksum(bytes(expected_header)))
    assert copy[:4096] == expected_header
    assert struct.unpack_from("<I", copy, 0)[0] == w.header_checksum(bytes(4) + copy[4:4096])
    for start, end in ZEROED[1:]:
        assert copy[start:end] == bytes(end - start)
    assert copy[4096:] == written.plain[4096:]  # every other page in plain, its first 16 bytes as stored

    assert password.encode("utf-16-le") not in copy
    assert written.password_units not in copy
    assert written.data[76:172] not in copy  # the verifier block as stored

    exported = save(tmp_path, copy, "exported.sdf")
    assert tk.SqlceDatabase.get_encryption_mode_from_file(exported) == tk.EncryptionMode.NONE
    db = tk.SqlceDatabase(exported)
    assert contents(db) == reference
    assert db.export_decrypted() == copy


def test_export_of_a_plain_file_is_the_file(tmp_path: Path) -> None:
    path, written = make(tmp_path, *tables(), free_pages=3, stale_pages=4)
    assert tk.SqlceDatabase(path).export_decrypted() == written.data == Path(path).read_bytes()
    assert tk.SqlceDatabase(path, "").export_decrypted() == written.data


@pytest.mark.parametrize("mode", [w.TRIPLE_DES_SHA1, w.AES256_SHA512])
def test_encrypted_long_values_outlive_their_database(tmp_path: Path, mode: int) -> None:
    path, _ = encrypted(tmp_path, mode)
    db = tk.SqlceDatabase(path, PASSWORD)
    rows = db.read_table("Docs")
    iterator = db.iterate_table("Docs")
    chunks = rows[2]["Scan"].read_chunks()
    del db
    gc.collect()
    assert rows[1]["Body"].read() == "long text " * 800
    assert rows[2]["Scan"] == bytes(range(251)) * 1600
    assert b"".join(chunks) == bytes(range(251)) * 1600 and len(chunks) == 99
    assert [row["Id"] for row in iterator] == [1, 2, 3]


@pytest.mark.parametrize("mode", [w.AES128_SHA1, w.AES256_SHA512])
def test_a_file_of_many_export_chunks_decrypts_whole(tmp_path: Path, mode: int) -> None:
    # About 1,400 pages: more than one chunk of the export to a file, and enough pages that
    # the decryption is shared out between threads; every page must come out exactly once.
    table = w.Table("Pages", [w.int_("Id"), w.nvarchar("Body", 2000)],
                    rows=[(i, f"{i:06d}" * 300) for i in range(1400)], rows_per_page=1)
    path, written = make(tmp_path, table, name="many.sdf", encryption=mode, password=PASSWORD)
    pages = len(written.data) // 4096
    assert pages > 1300
    db = tk.SqlceDatabase(path, PASSWORD)
    copy = db.export_decrypted()
    assert copy[4096:] == written.plain[4096:]
    out = tmp_path / "plain.sdf"
    db.export_decrypted_to(out)
    assert out.read_bytes() == copy
    # Into memory the caller has: twice into the same buffer, which holds stale bytes the
    # second time, and into a writable memoryview over a larger one.
    reused = bytearray(b"\xAA" * len(copy))
    for _ in range(2):
        db.export_decrypted_into(reused)
        assert reused == copy
    larger = bytearray(len(copy) + 10)
    db.export_decrypted_into(memoryview(larger)[5:-5])
    assert larger[5:-5] == copy and larger[:5] == larger[-5:] == bytes(5)
    exported = tk.SqlceDatabase(out)
    assert [row["Id"] for row in exported.iterate_table("Pages")] == list(range(1400))


@pytest.mark.parametrize("buffer,error,message", [
    (bytearray(4096), ValueError, "^buffer holds 4096 bytes; the file has "),
    (bytes(3 * 4096), BufferError, "not writable"),
    (memoryview(bytearray(2 * 3 * 4096))[::2], BufferError, "C-contiguous"),
])
def test_export_decrypted_into_refuses_buffers_it_cannot_fill(
        tmp_path: Path, buffer: Any, error: type[Exception], message: str) -> None:
    table = w.Table("T", [w.int_("Id")], rows=[(1,)])
    path, written = make(tmp_path, table, encryption=w.AES128_SHA256, password=PASSWORD)
    assert len(written.data) != 4096
    with pytest.raises(error, match=message):
        tk.SqlceDatabase(path, PASSWORD).export_decrypted_into(buffer)
