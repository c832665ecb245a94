"""Bounded page memory, close(), paths of every kind and the streamed decrypted export."""

from __future__ import annotations

import errno
import os
import stat
import sys
import threading
from pathlib import Path
from typing import Any, Callable

import pytest

import _tamarack as tk
import sdfwriter as w
import tamarack
from sdf_fixtures import make, plain_rows
from tamarack.cli.errors import EXIT_IO, classify

PASSWORD = "storage-pw"
# Rows of ~1 KB: a few per page, so the table spans far more pages than the tiny cache holds.
ROWS = 400


def _rows() -> list[tuple[Any, ...]]:
    return [(i, f"row {i} " + "x" * (900 + i % 50), bytes([i % 251]) * (300 + 37 * i) if i % 9 == 0 else None,
             f"text {i} " * (40 if i % 7 == 0 else 1))
            for i in range(ROWS)]  # fmt: skip


def _table() -> w.Table:
    return w.Table("Big", [w.int_("id"), w.nvarchar("body", 1000), w.image("blob"), w.ntext("note")],
                   rows=_rows())  # fmt: skip


@pytest.fixture(scope="module", params=["plain", "aes"])
def big_file(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> tuple[str, str | None]:
    options: dict[str, Any] = {"encryption": 2, "password": PASSWORD} if request.param == "aes" else {}
    path, _ = make(tmp_path_factory.mktemp("storage"), _table(), **options)
    return path, options.get("password")


def _open(path: Any, password: str | None, **kw: Any) -> tk.SqlceDatabase:
    return tk.SqlceDatabase(path, password, **kw) if password else tk.SqlceDatabase(path, **kw)


def test_a_tiny_cache_reads_the_same_values(big_file: tuple[str, str | None]) -> None:
    path, password = big_file
    expected = plain_rows(_open(path, password).read_table("Big"))
    assert len(expected) == ROWS
    for cache_bytes in (0, 4096, 3 * 4096):
        db = _open(path, password, cache_bytes=cache_bytes)
        assert plain_rows(db.read_table("Big")) == expected
        assert plain_rows(list(db.iterate_table("Big"))) == expected
        # Long values read long after their rows, once their pages have left the cache.
        lobs = [row["blob"] for row in db.iterate_table("Big") if row["blob"] is not None]
        assert [lob.read() for lob in lobs] == [row["blob"][1] for row in expected if row["blob"]]
        assert [b"".join(lob.read_chunks()) for lob in lobs] == [lob.read() for lob in lobs]


def test_iterators_in_two_threads_on_one_database(big_file: tuple[str, str | None]) -> None:
    path, password = big_file
    db = _open(path, password, cache_bytes=2 * 4096)
    expected = plain_rows(_open(path, password).read_table("Big"))
    results: list[Any] = [None, None]

    def walk(slot: int) -> None:
        results[slot] = plain_rows(list(db.iterate_table("Big")))

    threads = [threading.Thread(target=walk, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected, expected]


@pytest.mark.parametrize("cache_pages", [1, 7, 8, 64, None])
def test_arrow_reads_the_same_values_through_caches_smaller_and_larger_than_a_read_ahead(
        big_file: tuple[str, str | None], cache_pages: int | None) -> None:
    # Without a cache nothing is read ahead: every page is read on its own when it is needed.
    pa = pytest.importorskip("pyarrow")
    path, password = big_file
    expected = pa.table(_open(path, password, cache_bytes=0).read_arrow("Big"))
    db = _open(path, password, cache_bytes=None if cache_pages is None else cache_pages * 4096)
    assert pa.table(db.read_arrow("Big", batch_rows=64)).equals(expected)
    assert pa.table(db.read_arrow("Big")).equals(expected)


def test_closing_during_arrow_batches_stops_the_walk(big_file: tuple[str, str | None]) -> None:
    db = _open(*big_file)
    batches = iter(db.read_arrow("Big", batch_rows=50))
    assert next(batches).num_rows == 50
    db.close()
    with pytest.raises(ValueError, match="^database is closed$"):
        next(batches)


CLOSED_CALLS: list[tuple[str, Callable[[tk.SqlceDatabase], Any]]] = [
    ("list_tables", lambda db: db.list_tables()),
    ("table_schema", lambda db: db.table_schema("Big")),
    ("read_table", lambda db: db.read_table("Big")),
    ("iterate_table", lambda db: db.iterate_table("Big")),
    ("row_count", lambda db: db.row_count("Big")),
    ("get_format_version", lambda db: db.get_format_version()),
    ("get_encryption_mode", lambda db: db.get_encryption_mode()),
    ("export_decrypted", lambda db: db.export_decrypted()),
    ("export_decrypted_into", lambda db: db.export_decrypted_into(bytearray(4096))),
]


@pytest.mark.parametrize("name,call", CLOSED_CALLS, ids=[name for name, _ in CLOSED_CALLS])
def test_every_call_after_close_raises(big_file: tuple[str, str | None], name: str,
                                       call: Callable[[tk.SqlceDatabase], Any]) -> None:
    db = _open(*big_file)
    db.close()
    with pytest.raises(ValueError, match="^database is closed$"):
        call(db)


def test_walks_and_long_values_made_before_close_refuse_after_it(big_file: tuple[str, str | None]) -> None:
    db = _open(*big_file)
    iterator = db.iterate_table("Big")
    first = next(iterator)
    rows = db.read_table("Big")
    inline_note = rows[1]["note"]      # short: held with the row
    chained_blob = rows[9]["blob"]     # long: on pages of its own
    chunks = chained_blob.read_chunks()
    assert isinstance(inline_note, tk.LazyLob) and isinstance(chained_blob, tk.LazyLob)
    db.close()
    db.close()  # closing twice is fine
    assert db.closed
    assert first["id"] == 0
    for action in (lambda: next(iterator), inline_note.read, chained_blob.read,
                   chained_blob.read_chunks, lambda: next(chunks)):
        with pytest.raises(ValueError, match="^database is closed$"):
            action()


def test_a_long_value_outlives_its_database_object(big_file: tuple[str, str | None]) -> None:
    path, password = big_file
    lob = _open(path, password, cache_bytes=0).read_table("Big")[9]["blob"]
    iterator = _open(path, password).iterate_table("Big")
    assert lob.read() == bytes([9]) * (300 + 37 * 9)
    assert len(list(iterator)) == ROWS


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
def test_close_and_the_context_manager_release_the_file(big_file: tuple[str, str | None]) -> None:
    path, password = big_file

    def descriptors_on_file() -> int:
        target = os.path.realpath(path)
        count = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                count += os.path.realpath(os.readlink(f"/proc/self/fd/{fd}")) == target
            except OSError:
                pass
        return count

    databases = [_open(path, password) for _ in range(5)]
    lob = databases[0].read_table("Big")[9]["blob"]
    assert descriptors_on_file() == 5
    for db in databases:
        db.close()
    assert descriptors_on_file() == 0
    with _open(path, password) as db:
        assert db.list_tables() == ["Big"]
        assert descriptors_on_file() == 1
    assert descriptors_on_file() == 0 and db.closed
    with tamarack.open(path, password) as db:
        assert db.row_count("Big") == ROWS
    assert descriptors_on_file() == 0
    del lob


def test_paths_of_every_kind(tmp_path: Path) -> None:
    name = "t\udcff-é.sdf" if sys.platform != "win32" else "t-é.sdf"
    try:
        os.fsencode(name)
    except UnicodeEncodeError:
        pytest.skip("the file system encoding cannot hold the name")
    target = tmp_path / name
    w.write(w.Database([w.Table("T", [w.int_("id")], rows=[(1,), (2,)])]), target)
    for path in (target, str(target), os.fsencode(str(target))):
        db = tk.SqlceDatabase(path)
        assert db.read_table("T") == [{"id": 1}, {"id": 2}]
        assert tk.SqlceDatabase.get_format_version_from_file(path) == db.get_format_version()
        assert tk.SqlceDatabase.get_encryption_mode_from_file(path) == tk.EncryptionMode.NONE
        db.close()
    with pytest.raises(TypeError):
        tk.SqlceDatabase(12)  # type: ignore[call-overload]
    with pytest.raises(ValueError):
        tk.SqlceDatabase("a\0b")


def test_export_decrypted_to_writes_a_private_copy(big_file: tuple[str, str | None], tmp_path: Path) -> None:
    path, password = big_file
    db = _open(path, password, cache_bytes=4096)
    out = tmp_path / "copy.sdf"
    out.write_bytes(b"old")
    db.export_decrypted_to(out)
    data = out.read_bytes()
    assert data == db.export_decrypted()
    assert stat.S_IMODE(out.stat().st_mode) == 0o600 or sys.platform == "win32"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["copy.sdf"]
    copy = tk.SqlceDatabase(out)
    assert copy.get_encryption_mode() == tk.EncryptionMode.NONE
    assert plain_rows(copy.read_table("Big")) == plain_rows(db.read_table("Big"))


def test_a_failed_export_leaves_nothing_behind(big_file: tuple[str, str | None], tmp_path: Path) -> None:
    db = _open(*big_file)
    with pytest.raises(tk.SdfIOError, match="cannot create file") as refused:
        db.export_decrypted_to(tmp_path / "missing-dir" / "copy.sdf")
    assert refused.value.errno == errno.ENOENT
    assert refused.value.filename == str(tmp_path / "missing-dir" / "copy.sdf")
    db.close()
    with pytest.raises(ValueError, match="^database is closed$"):
        db.export_decrypted_to(tmp_path / "copy.sdf")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(sys.platform == "win32", reason="Windows does not shorten a file another handle has open")
def test_a_file_cut_short_after_open_raises_sdf_io_error(big_file: tuple[str, str | None], tmp_path: Path) -> None:
    path, password = big_file
    shrinking = tmp_path / "shrinking.sdf"
    shrinking.write_bytes(Path(path).read_bytes())
    db = _open(shrinking, password, cache_bytes=0)
    os.truncate(shrinking, 3 * 4096)
    with pytest.raises(tamarack.SdfIOError) as caught:
        db.read_table("Big")
    error = caught.value
    assert isinstance(error, OSError) and not isinstance(error, (ValueError, RuntimeError))
    assert error.filename == str(shrinking)
    assert error.errno == errno.EIO
    assert error.strerror is not None and error.strerror.startswith("failed to read page ")
    # The command line reports it as a file that could not be read, with the exit status of
    # I/O errors (not that of a damaged file: the file's bytes are not in question).
    assert classify(error, str(shrinking)) == (EXIT_IO, f"{shrinking} could not be read: {error.strerror}")
    # Through the Arrow C stream the failed read arrives as EIO, which pyarrow raises as an
    # OSError (a damaged file would be ArrowInvalid).
    pyarrow = pytest.importorskip("pyarrow")
    with pytest.raises(OSError, match="failed to read page ") as through_arrow:
        pyarrow.RecordBatchReader.from_stream(db.read_arrow("Big", threads=1)).read_all()
    assert not isinstance(through_arrow.value, pyarrow.ArrowInvalid)
    db.close()
