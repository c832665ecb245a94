"""Arrow batches and CSV / JSON Lines text made by several threads: the same rows in the same
order as one thread, batches and chunks no larger than asked for, rows that continue past a
thread's share of the pages joined once, and a damaged row or a short table reported at the same
place as one thread reports it."""

from __future__ import annotations

import io
import re
from pathlib import Path
from typing import Any

import pytest

import _tamarack as tk
import sdfwriter as w
import tamarack
from sdf_fixtures import make, save
from sdfwriter import damage

ROWS = 1500
# Two row heads a page: 750 pages, several shares of pages whichever the batch size.
COLUMNS = [w.int_("Id", nullable=False), w.nvarchar("Text", 600), w.real("R"), w.ntext("Note")]


def row(i: int) -> tuple[Any, ...]:
    return (i, f"row {i} " + "x" * (i % 450), None if i % 7 == 0 else i / 8, "n" * 2100 if i % 97 == 0 else None)


def table(**layout: Any) -> w.Table:
    return w.Table("T", COLUMNS, rows=[row(i) for i in range(ROWS)], rows_per_page=2, **layout)


@pytest.fixture(scope="module")
def spread(tmp_path_factory: pytest.TempPathFactory) -> str:
    # Rows whose last bytes continue on the next page, and rows cut into several fragments: some
    # of them continue from the last page of one share into the next.
    fragments = {i: 3 for i in range(0, ROWS, 31)}
    path, _ = make(tmp_path_factory.mktemp("threads"), table(split_at_page_end=True, row_fragments=fragments))
    return path


@pytest.mark.parametrize("batch_rows", [1, 40, 65536])
@pytest.mark.parametrize("threads", [2, 3, 8])
def test_threads_give_the_rows_of_one_thread(spread: str, threads: int, batch_rows: int) -> None:
    pyarrow = pytest.importorskip("pyarrow")
    db = tk.SqlceDatabase(spread)
    one = pyarrow.table(db.read_arrow("T", batch_rows=batch_rows, threads=1))
    assert one["Id"].to_pylist() == list(range(ROWS))
    batches = [pyarrow.record_batch(batch) for batch in db.read_arrow("T", batch_rows=batch_rows, threads=threads)]
    assert all(0 < batch.num_rows <= batch_rows for batch in batches)
    many = pyarrow.Table.from_batches(batches)
    assert many.equals(one)
    assert pyarrow.table(db.read_arrow("T", ["Note", "Id"], threads=threads)).equals(one.select(["Note", "Id"]))
    assert tamarack.read_arrow(db, "T", threads=threads).equals(one)


def test_threads_must_be_at_least_one(spread: str) -> None:
    with pytest.raises(ValueError, match="threads must be at least 1"):
        tk.SqlceDatabase(spread).read_arrow("T", threads=0)


@pytest.mark.parametrize("damaged_row", [5, 900, ROWS - 1])
def test_a_damaged_row_is_named_as_one_thread_names_it(tmp_path: Path, damaged_row: int) -> None:
    pyarrow = pytest.importorskip("pyarrow")
    written = w.build(w.Database([table(row_fragments={damaged_row: 3})]))
    db = tk.SqlceDatabase(save(tmp_path, damage.break_row_chain(written, "T", damaged_row), "damaged.sdf"))
    message = f"row continuation chain could not be fully resolved (row {damaged_row} of table T)"
    for threads in (1, 2, 4):
        delivered: list[int] = []
        with pytest.raises(tk.InvalidSdfError, match=re.escape(message)):
            for batch in db.read_arrow("T", batch_rows=100, threads=threads):
                delivered += pyarrow.record_batch(batch)["Id"].to_pylist()
        # every row before the damaged one comes first, in order, and nothing after it
        assert delivered == list(range(len(delivered))) and len(delivered) <= damaged_row
        with pytest.raises(pyarrow.ArrowInvalid, match=re.escape(message)):
            pyarrow.table(db.read_arrow("T", threads=threads))


def test_rows_missing_from_the_pages_are_reported_at_the_end(tmp_path: Path) -> None:
    pyarrow = pytest.importorskip("pyarrow")
    written = damage.set_stored_row_count(w.build(w.Database([table()])), "T", ROWS + 5)
    db = tk.SqlceDatabase(save(tmp_path, written, "short.sdf"))
    message = f"its root page stores {ROWS + 5} rows but its pages hold {ROWS}; the pages of the others are missing (row {ROWS} of table T)"
    for threads in (1, 3):
        with pytest.raises(pyarrow.ArrowInvalid, match=re.escape(message)):
            pyarrow.table(db.read_arrow("T", threads=threads))


def test_a_stream_left_half_read_or_closed_under_way(spread: str) -> None:
    pyarrow = pytest.importorskip("pyarrow")
    db = tk.SqlceDatabase(spread)
    reader = pyarrow.RecordBatchReader.from_stream(db.read_arrow("T", batch_rows=10, threads=4))
    reader.read_next_batch()
    del reader  # its threads are stopped and joined
    batches = iter(db.read_arrow("T", batch_rows=10, threads=4))
    next(batches)
    db.close()
    with pytest.raises(ValueError, match="database is closed"):
        for _ in batches:
            pass


def text_chunks(db: tk.SqlceDatabase, fmt: str, threads: int, chunk_rows: int = 1000) -> list[tuple[str, int]]:
    keys = [f'"{name}": ' for name in ("Id", "Text", "R", "Note")]
    return list(db.text_row_chunks("T", fmt, keys=keys, real_columns=[False, False, True, False],
                                   chunk_rows=chunk_rows, threads=threads))


@pytest.mark.parametrize("chunk_rows", [1, 40, 100000])
@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_threads_write_the_text_of_one_thread(spread: str, fmt: str, chunk_rows: int) -> None:
    db = tk.SqlceDatabase(spread)
    one = text_chunks(db, fmt, 1, chunk_rows)
    text = "".join(chunk for chunk, _ in one)
    assert sum(rows for _, rows in one) == ROWS and text.count("\n") == ROWS
    for threads in (2, 5):
        many = text_chunks(db, fmt, threads, chunk_rows)
        assert all(0 < rows <= chunk_rows for _, rows in many)
        assert sum(rows for _, rows in many) == ROWS
        assert "".join(chunk for chunk, _ in many) == text
        # each chunk holds whole rows
        assert all(chunk.count("\n") == rows for chunk, rows in many)


def test_a_dump_with_threads_is_the_dump_of_one_thread(spread: str) -> None:
    db = tk.SqlceDatabase(spread)
    for fmt in ("csv", "jsonl"):
        dumps, calls = {}, {}
        for threads in (1, 4):
            out, seen = io.StringIO(newline=""), []
            assert tamarack.dump_table(db, "T", out, fmt, threads=threads, progress=seen.append) == ROWS  # type: ignore[arg-type]
            dumps[threads], calls[threads] = out.getvalue(), seen
        assert dumps[4] == dumps[1]
        # a call for each thousand rows passed, and one at the end, however the chunks fall
        assert [count // 1000 for count in calls[4]] == [count // 1000 for count in calls[1]] == [1, 1]
        assert calls[4][-1] == calls[1][-1] == ROWS


def test_text_threads_must_be_at_least_one(spread: str) -> None:
    with pytest.raises(ValueError, match="threads must be at least 1"):
        text_chunks(tk.SqlceDatabase(spread), "csv", 0)


@pytest.mark.parametrize("damaged_row", [5, 900, ROWS - 1])
def test_a_damaged_row_ends_the_text_where_one_thread_ends_it(tmp_path: Path, damaged_row: int) -> None:
    written = w.build(w.Database([table(row_fragments={damaged_row: 3})]))
    db = tk.SqlceDatabase(save(tmp_path, damage.break_row_chain(written, "T", damaged_row), "damaged.sdf"))
    message = f"row continuation chain could not be fully resolved (row {damaged_row} of table T)"
    delivered = {}
    for threads in (1, 2, 4):
        text = []
        chunks = iter(db.text_row_chunks("T", "csv", real_columns=[False, False, True, False],
                                         chunk_rows=100, threads=threads))
        with pytest.raises(tk.InvalidSdfError, match=re.escape(message)):
            for chunk, _ in chunks:
                text.append(chunk)
        # the same error again on the next call
        with pytest.raises(tk.InvalidSdfError, match=re.escape(message)):
            next(chunks)
        delivered[threads] = "".join(text)
    # every row before the damaged one, and nothing after it
    assert delivered[1].count("\r\n") == damaged_row
    assert delivered[2] == delivered[4] == delivered[1]


def test_rows_missing_from_the_pages_end_the_text(tmp_path: Path) -> None:
    written = damage.set_stored_row_count(w.build(w.Database([table()])), "T", ROWS + 5)
    db = tk.SqlceDatabase(save(tmp_path, written, "short.sdf"))
    message = f"its root page stores {ROWS + 5} rows but its pages hold {ROWS}; the pages of the others are missing (row {ROWS} of table T)"
    for threads in (1, 3):
        with pytest.raises(tk.InvalidSdfError, match=re.escape(message)):
            text_chunks(db, "jsonl", threads)


def test_text_left_half_read_or_closed_under_way(spread: str) -> None:
    db = tk.SqlceDatabase(spread)
    chunks = iter(db.text_row_chunks("T", "csv", real_columns=[False] * 4, chunk_rows=10, threads=4))
    next(chunks)
    del chunks  # its threads are stopped and joined
    chunks = iter(db.text_row_chunks("T", "csv", real_columns=[False] * 4, chunk_rows=10, threads=4))
    next(chunks)
    db.close()
    with pytest.raises(ValueError, match="database is closed"):
        for _ in chunks:
            pass


def test_a_chunk_of_long_values_ends_at_its_byte_bound(tmp_path: Path) -> None:
    # 24 images of 200 KB: 400 KB of hex text a row, so a chunk passes 8 MB after its 21st row.
    images = [bytes([i]) * 200_000 for i in range(24)]
    written = w.build(w.Database([w.Table("P", [w.int_("Id"), w.image("Photo")], rows=[(i, b) for i, b in enumerate(images)])]))
    db = tk.SqlceDatabase(save(tmp_path, written, "photos.sdf"))
    bound = 8 << 20
    texts = {}
    for threads in (1, 3):
        chunks = list(db.text_row_chunks("P", "csv", bytes_format="hex", real_columns=[False, False],
                                         chunk_rows=1000, threads=threads))
        assert [rows for _, rows in chunks] == [21, 3]
        assert all(len(text.encode()) < bound + 410_000 for text, _ in chunks)  # the bound and one row
        texts[threads] = "".join(text for text, _ in chunks)
    assert texts[1] == texts[3]
    assert texts[1].count("\r\n") == 24 and f'"{images[23].hex()}"' in texts[1]
