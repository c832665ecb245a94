"""The module frame: its names, enumerations, exceptions and the header probe."""

from __future__ import annotations

import pickle
import struct
from pathlib import Path

import pytest

import _tamarack as tk
import tamarack

FORMAT_VERSION_OFFSET = 16
ENCRYPTION_FIELD_OFFSET = 184
PAGE = 4096


def header_file(tmp_path: Path, *, version: int = 0, encryption: int = 0, size: int = PAGE) -> str:
    data = bytearray(size)
    if size >= PAGE:
        struct.pack_into("<I", data, FORMAT_VERSION_OFFSET, version)
        struct.pack_into("<I", data, ENCRYPTION_FIELD_OFFSET, encryption)
    path = tmp_path / "header.sdf"
    path.write_bytes(bytes(data))
    return str(path)


def test_module_surface() -> None:
    assert tk.__doc__ == "Native reader for SQL Server Compact (.sdf) database files."
    for name in (
        "UnsupportedEncryptionModeError", "InvalidPasswordError", "InvalidSdfError",
        "EncryptionMode", "FormatVersion", "LazyLobChunkIterator", "LazyLob",
        "TableRowIterator", "ColumnSchema", "SqlceDatabase",
    ):
        assert hasattr(tk, name), name
    for absent in ("NONE", "SQLCE_40", "get_encryption_mode_from_file", "verify_password"):
        assert not hasattr(tk, absent), absent
    assert tamarack.SqlceDatabase is tk.SqlceDatabase


@pytest.mark.parametrize("error", [tk.InvalidSdfError, tk.InvalidPasswordError, tk.UnsupportedEncryptionModeError])
def test_exceptions_are_value_errors_named_in_the_module(error: type) -> None:
    assert error.__bases__ == (ValueError,)
    assert error.__module__ == "_tamarack"


def test_classes_cannot_be_built_from_python() -> None:
    for cls in (tk.LazyLob, tk.LazyLobChunkIterator, tk.TableRowIterator, tk.ColumnSchema):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
    with pytest.raises(TypeError):
        tk.SqlceDatabase()


def test_encryption_mode_behaves_as_a_classic_enum() -> None:
    mode = tk.EncryptionMode.AES128_SHA1
    assert mode != 2 and int(mode) == 2 and mode.value == 2 and mode.name == "AES128_SHA1"
    assert tk.EncryptionMode(2) == mode
    assert repr(mode) == "<EncryptionMode.AES128_SHA1: 2>"
    assert str(mode) == "EncryptionMode.AES128_SHA1"
    assert list(tk.EncryptionMode.__members__) == [
        "NONE", "TRIPLE_DES_SHA1", "AES128_SHA1", "AES128_SHA256", "AES256_SHA512"]
    assert pickle.loads(pickle.dumps(mode)) == mode
    assert len({mode, tk.EncryptionMode(2)}) == 1
    stray = tk.EncryptionMode(9)
    assert stray.value == 9 and all(stray != m for m in tk.EncryptionMode.__members__.values())
    assert [m.value for m in tk.FormatVersion.__members__.values()] == [0, 3004180, 3505053, 3505625, 4000000]


@pytest.mark.parametrize(
    ("stored", "expected"),
    [
        (0, tk.FormatVersion.UNKNOWN),
        (3004180, tk.FormatVersion.SQLCE_30),
        (3505053, tk.FormatVersion.SQLCE_35),
        (3505625, tk.FormatVersion.SQLCE_35_SP2),
        (3505626, tk.FormatVersion.UNKNOWN),
        (4000000, tk.FormatVersion.SQLCE_40),
        (0xFFFFFFFF, tk.FormatVersion.UNKNOWN),
    ],
)
def test_format_version_mapping(tmp_path: Path, stored: int, expected: tk.FormatVersion) -> None:
    assert tk.SqlceDatabase.get_format_version_from_file(header_file(tmp_path, version=stored)) == expected


@pytest.mark.parametrize("field", [0, 2, 9, 0x7FFFFFFF])
def test_encryption_field_is_reported_unchanged(tmp_path: Path, field: int) -> None:
    path = header_file(tmp_path, version=4000000, encryption=field)
    mode = tk.SqlceDatabase.get_encryption_mode_from_file(path=path)
    assert isinstance(mode, tk.EncryptionMode) and mode.value == field
    # a header of no known version has no encryption field to read
    with pytest.raises(tk.NotAnSdfError):
        tk.SqlceDatabase.get_encryption_mode_from_file(path=header_file(tmp_path, encryption=field))


@pytest.mark.parametrize("size", [0, 100, PAGE - 1])
def test_short_files_are_invalid(tmp_path: Path, size: int) -> None:
    path = header_file(tmp_path, size=size)
    for probe in (tk.SqlceDatabase.get_format_version_from_file, tk.SqlceDatabase, tk.SqlceDatabase.verify_password):
        args = (path, "pw") if probe is tk.SqlceDatabase.verify_password else (path,)
        with pytest.raises(tk.InvalidSdfError) as raised:
            probe(*args)
        assert str(raised.value) == (
            f"invalid .sdf structure: file is smaller than one page, not a valid .sdf: {path}")


def test_missing_path_is_a_runtime_error(tmp_path: Path) -> None:
    missing = str(tmp_path / "nope.sdf")
    for probe in (tk.SqlceDatabase.get_encryption_mode_from_file, tk.SqlceDatabase):
        with pytest.raises(tk.SdfIOError) as raised:
            probe(missing)
        assert isinstance(raised.value, OSError)
        assert str(raised.value) == f"cannot open file: {missing}"
        assert raised.value.filename == missing


def test_probe_accepts_a_size_the_open_refuses(tmp_path: Path) -> None:
    path = header_file(tmp_path, version=4000000, size=5000)
    assert tk.SqlceDatabase.get_format_version_from_file(path) == tk.FormatVersion.SQLCE_40
    with pytest.raises(tk.InvalidSdfError, match="file size is not a multiple of page size"):
        tk.SqlceDatabase(path)


def test_encrypted_file_needs_a_password(tmp_path: Path) -> None:
    path = header_file(tmp_path, version=4000000, encryption=3, size=2 * PAGE)
    with pytest.raises(tk.PasswordRequiredError) as raised:
        tk.SqlceDatabase(path)
    assert str(raised.value) == "file is password-protected, password required"
    with pytest.raises(tk.InvalidPasswordError, match="file is password-protected"):
        tk.SqlceDatabase(path, "")
