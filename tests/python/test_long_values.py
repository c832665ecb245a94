"""Long ntext and image values: their sizes at every storage boundary, chunked reading,
comparison, and reading after the database object is gone."""

from __future__ import annotations

import gc
from pathlib import Path

import pytest

import _tamarack as tk
import sdfwriter as w
from sdf_fixtures import make

CHUNK = 4080
LIMIT = 1527 * CHUNK  # the most pages a long-value index page lists


def image_bytes(size: int) -> bytes:
    pattern = bytes(range(251))  # a prime length, so no two chunks look alike
    return (pattern * (size // len(pattern) + 1))[:size]


def ntext_text(size: int) -> str:
    pattern = "".join(chr(0x3B1 + i) for i in range(24)) + "abc-ÿ"  # Greek, ASCII and Latin-1 letters
    chars = size // 2
    return (pattern * (chars // len(pattern) + 1))[:chars]


def expected_chunks(size: int) -> list[int]:
    if size == 0:
        return []
    if size <= 248:
        return [size]
    pages = -(-size // CHUNK)
    return [CHUNK] * (pages - 1) + [size - CHUNK * (pages - 1)]


SIZES = [0, 1, 248, 249, 4080, 4081, 3 * 4080, 379_440, 379_441, LIMIT - 1, LIMIT]
CASES = [("binary", size) for size in SIZES] + [("text", size) for size in SIZES if size % 2 == 0] + [
    ("text", 2), ("text", 250), ("text", 4082), ("text", 379_442)]


@pytest.mark.parametrize("kind, size", CASES, ids=[f"{k}-{s}" for k, s in CASES])
def test_long_value_at_size_boundary(tmp_path: Path, kind: str, size: int) -> None:
    value = ntext_text(size) if kind == "text" else image_bytes(size)
    stored = value.encode("utf-16-le") if kind == "text" else value
    assert len(stored) == size
    column = w.ntext("v") if kind == "text" else w.image("v")
    path, written = make(tmp_path, w.Table("T", [w.int_("id"), column], rows=[(1, value), (2, None)]))
    layout = written.layout.long_values.get(("T", 0, "v"))
    assert (layout is not None) == (size > 248)
    if layout is not None:
        assert len(layout.data_pages) == len(expected_chunks(size))
        assert (layout.index_page is not None) == (size > 379_440)

    db = tk.SqlceDatabase(path)
    rows = db.read_table("T")
    lob = rows[0]["v"]
    assert isinstance(lob, tk.LazyLob) and rows[1]["v"] is None
    assert repr(lob) == f"<LazyLob {kind} length={size}>"
    assert type(lob.read()) is type(value) and lob.read() == value
    chunks = lob.read_chunks()
    assert len(chunks) == len(expected_chunks(size))
    pieces = list(chunks)
    assert [len(piece) for piece in pieces] == expected_chunks(size)
    assert b"".join(pieces) == stored
    assert len(chunks) == len(expected_chunks(size))  # unchanged after iterating
    assert lob == value
    again = next(db.iterate_table("T"))["v"]
    assert again == lob and again is not lob


@pytest.fixture
def lobs(tmp_path: Path) -> dict[str, tk.LazyLob]:
    text = "Grüße " * 1000
    table = w.Table("T", [w.ntext("text"), w.image("blob"), w.ntext("same_text"), w.image("other")],
                    rows=[(text, text.encode("utf-16-le"), text, b"different")])
    path, _ = make(tmp_path, table)
    return tk.SqlceDatabase(path).read_table("T")[0]


def test_equality(lobs: dict[str, tk.LazyLob]) -> None:
    text, blob = lobs["text"], lobs["blob"]
    content = "Grüße " * 1000

    class Text(str):
        pass

    assert text == content and content == text and text == Text(content)
    assert text != content + "!" and text != content[:-1]
    assert text == lobs["same_text"] and lobs["same_text"] == text
    assert blob == content.encode("utf-16-le") and blob != lobs["other"]
    # the same stored bytes, but text and binary never compare equal
    assert text != blob and blob != text
    assert text != content.encode("utf-16-le") and blob != content
    assert text.__eq__(5) is NotImplemented
    assert (text == 5) is False and (text != 5) is True and (blob == None) is False  # noqa: E711
    with pytest.raises(TypeError):
        hash(text)
    assert tk.LazyLob.__hash__ is None


def test_chunk_iterators(lobs: dict[str, tk.LazyLob]) -> None:
    chunks = lobs["blob"].read_chunks()
    assert iter(chunks) is chunks and len(chunks) == 3
    first = next(chunks)
    assert len(first) == CHUNK
    rest = [piece for piece in chunks]  # a for loop continues where the iterator stands
    assert b"".join([first, *rest]) == ("Grüße " * 1000).encode("utf-16-le")
    assert list(chunks) == [] and len(chunks) == 3
    with pytest.raises(StopIteration):
        next(chunks)
    independent = lobs["blob"].read_chunks()
    assert next(independent) == first


def test_long_values_outlive_their_database(tmp_path: Path) -> None:
    blob = image_bytes(50_000)
    table = w.Table("T", [w.int_("id"), w.image("blob"), w.ntext("short")],
                    rows=[(i, blob[i:], "short %d" % i) for i in range(3)])
    path, _ = make(tmp_path, table)
    db = tk.SqlceDatabase(path)
    rows = db.read_table("T")
    chunks = rows[0]["blob"].read_chunks()
    assert next(chunks) == blob[:CHUNK]
    iterator = db.iterate_table("T")
    iterated = next(iterator)
    del db, iterator
    gc.collect()
    assert b"".join(chunks) == blob[CHUNK:]
    assert [row["blob"].read() for row in rows] == [blob[i:] for i in range(3)]
    assert [row["short"].read() for row in rows] == ["short %d" % i for i in range(3)]
    assert iterated["blob"] == blob and iterated["short"] == "short 0"
    lob = rows[1]["blob"]
    del rows, iterated
    gc.collect()
    assert lob.read() == blob[1:] and len(lob.read_chunks()) == 13


@pytest.mark.parametrize("length", [1, 5, 248, 249, 5000])
def test_single_byte_ntext(tmp_path: Path, length: int) -> None:
    text = ("héllo wörld ÿ " * 400)[:length]
    path, _ = make(tmp_path, w.Table("T", [w.ntext("v")], rows=[(w.SingleByteText(text),)]))
    lob = tk.SqlceDatabase(path).read_table("T")[0]["v"]
    assert repr(lob) == f"<LazyLob text length={length}>"
    assert lob.read() == text and lob == text
    chunks = lob.read_chunks()
    assert len(chunks) == len(expected_chunks(length))
    assert b"".join(chunks) == text.encode("latin-1")
