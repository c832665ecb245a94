"""Arrow batches decoded by several threads: the same rows in the same order as one thread,
batches no larger than asked for, rows that continue past a thread's share of the pages joined
once, and a damaged row or a short table reported at the same place as one thread reports it."""

from __future__ import annotations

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
