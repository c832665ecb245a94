"""Files that are no database of this kind are refused as such, never read as an empty database
and never taken for an encrypted one; paths of every form reach the file, and their errors are
the operating system's."""

from __future__ import annotations

import json
import os
import random
import sqlite3
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import _tamarack as tk
import sdfwriter as w
import tamarack
from sdf_fixtures import make

PAGE = 4096
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def sqlite_file(path: Path) -> bytes:
    connection = sqlite3.connect(path)
    connection.execute("CREATE TABLE t (x)")
    connection.execute("INSERT INTO t VALUES (1)")
    connection.commit()
    connection.close()
    return path.read_bytes()


def png_bytes() -> bytes:
    chunk = struct.pack(">I", 13) + b"IHDR" + struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0) + bytes(4)
    return (PNG_SIGNATURE + chunk).ljust(2 * PAGE, b"\x00")


def random_bytes(seed: int) -> bytes:
    data = bytearray(random.Random(seed).randbytes(3 * PAGE))
    struct.pack_into("<I", data, 184, 7)  # an encryption field that is not zero
    return bytes(data)


NOT_DATABASES = {
    "zeros": lambda _: bytes(2 * PAGE),
    "random": lambda _: random_bytes(1),
    "random-other": lambda _: random_bytes(2),
    "png": lambda _: png_bytes(),
    "empty": lambda _: b"",
    "shorter-than-a-page": lambda _: b"\x01" * 100,
    "sqlite": sqlite_file,
}


@pytest.mark.parametrize("kind", sorted(NOT_DATABASES))
def test_files_that_are_no_database_are_refused(tmp_path: Path, kind: str) -> None:
    path = tmp_path / "input.sdf"
    data = NOT_DATABASES[kind](tmp_path / "made.sqlite")
    path.write_bytes(data)
    for attempt in (
        lambda: tk.SqlceDatabase(str(path)),
        lambda: tk.SqlceDatabase(str(path), "some password"),
        lambda: tamarack.open(path),
        lambda: tamarack.open(path, password="some password"),
        lambda: tk.SqlceDatabase.verify_password(str(path), "some password"),
        # its bytes have no encryption field to read: never taken for an encrypted file
        lambda: tamarack.is_encrypted(path),
        lambda: tk.SqlceDatabase.get_encryption_mode_from_file(str(path)),
    ):
        with pytest.raises(tk.NotAnSdfError, match=r"^invalid \.sdf structure: .*(not a SQL Server Compact|smaller than one page)"):
            attempt()


def test_a_known_version_with_a_damaged_rest_is_damage_not_identity(tmp_path: Path) -> None:
    data = bytearray(2 * PAGE)
    struct.pack_into("<I", data, 16, w.VERSION_40)
    path = tmp_path / "damaged.sdf"
    path.write_bytes(bytes(data))
    with pytest.raises(tk.InvalidSdfError) as raised:
        tk.SqlceDatabase(str(path))
    assert not isinstance(raised.value, tk.NotAnSdfError)


def test_typed_errors_for_password_and_table(tmp_path: Path) -> None:
    table = w.Table("T", [w.int_("Id")], rows=[(1,)])
    path, _ = make(tmp_path, table, encryption=w.AES128_SHA256, password="secret")
    with pytest.raises(tk.PasswordRequiredError):
        tamarack.open(path)
    with pytest.raises(tk.InvalidPasswordError) as wrong:
        tamarack.open(path, password="nope")
    assert not isinstance(wrong.value, tk.PasswordRequiredError)
    with pytest.raises(tk.PasswordTooLongError):
        tamarack.open(path, password="x" * 200)
    db = tamarack.open(path, password="secret")
    with pytest.raises(tk.NoSuchTableError, match="^no such table: Nope$"):
        db.read_table("Nope")
    assert issubclass(tk.NoSuchTableError, IndexError) and issubclass(tk.PasswordTooLongError, ValueError)


@pytest.mark.skipif(sys.platform == "win32", reason="file names are not bytes on Windows")
def test_paths_of_every_form(tmp_path: Path) -> None:
    table = w.Table("T", [w.int_("Id")], rows=[(1,), (2,)])
    raw_name = os.fsencode(tmp_path) + b"/caf\xe9-\xff.sdf"  # not valid UTF-8
    w.write(w.Database([table]), os.fsdecode(raw_name))
    for path in (raw_name, os.fsdecode(raw_name), Path(os.fsdecode(raw_name))):
        assert tamarack.open(path).read_table("T") == [{"Id": 1}, {"Id": 2}]
        assert tamarack.is_encrypted(path) is False
    missing = os.fsencode(tmp_path) + b"/gone-\xff.sdf"
    with pytest.raises(tk.SdfIOError) as raised:
        tk.SqlceDatabase(missing)
    assert os.fsencode(str(raised.value)).endswith(b"gone-\xff.sdf")  # no UnicodeDecodeError


def test_open_raises_the_operating_system_errors(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError):
        tamarack.open(tmp_path / "missing.sdf")
    with pytest.raises(IsADirectoryError):
        tamarack.open(tmp_path)
    if hasattr(os, "geteuid") and os.geteuid() != 0:
        locked = tmp_path / "locked.sdf"
        locked.write_bytes(bytes(PAGE))
        locked.chmod(0)
        with pytest.raises(PermissionError):
            tamarack.open(locked)


def tamarack_cli(*args: str | bytes) -> subprocess.CompletedProcess[bytes]:
    environment = {k: v for k, v in os.environ.items() if k != "TAMARACK_PASSWORD"}
    return subprocess.run(
        [sys.executable, "-m", "tamarack", *args],
        capture_output=True, stdin=subprocess.DEVNULL, env=environment, timeout=600,
    )


@pytest.mark.parametrize("kind", ["random", "sqlite", "png", "zeros"])
@pytest.mark.parametrize("command", ["info", "tables", "check-password", "export"])
def test_the_command_exits_4_for_files_that_are_no_database(tmp_path: Path, kind: str, command: str) -> None:
    path = tmp_path / "input.sdf"
    path.write_bytes(NOT_DATABASES[kind](tmp_path / "made.sqlite"))
    extra = [str(tmp_path / "out.sqlite")] if command == "export" else []
    result = tamarack_cli(command, str(path), *extra)
    assert result.returncode == 4, result.stderr
    assert b"is not a SQL Server Compact database" in result.stderr
    assert result.stderr.count(b"SQL Server Compact database") == 1, result.stderr  # said once
    assert b"password" not in result.stdout + result.stderr
    assert not (tmp_path / "out.sqlite").exists()


@pytest.mark.skipif(sys.platform == "win32", reason="file names are not bytes on Windows")
def test_file_names_that_are_not_utf8_through_the_command(tmp_path: Path) -> None:
    table = w.Table("T", [w.int_("Id"), w.nvarchar("Name", 10)], rows=[(1, "a"), (2, "b")])
    folder = os.fsencode(tmp_path)
    source = folder + b"/donn\xe9es-\xff.sdf"
    w.write(w.Database([table]), os.fsdecode(source))
    output = folder + b"/sortie-\xfe.sqlite"

    assert tamarack_cli("tables", source).stdout.splitlines() == [b"T"]
    assert json.loads(tamarack_cli("dump", source, "T", "--format", "jsonl").stdout.splitlines()[1]) == {"Id": 2, "Name": "b"}
    exported = tamarack_cli("export", source, output)
    assert exported.returncode == 0, exported.stderr
    with sqlite3.connect(os.fsdecode(output)) as connection:
        assert connection.execute('SELECT "Id", "Name" FROM "T" ORDER BY 1').fetchall() == [(1, "a"), (2, "b")]
    missing = tamarack_cli("tables", folder + b"/absent-\xff.sdf")
    assert missing.returncode == 3 and b"absent-" in missing.stderr
