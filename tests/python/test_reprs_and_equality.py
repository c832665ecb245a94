"""What a user sees of the objects at a prompt: readable reprs, schema entries that compare and
hash by value, and the facts of a long value without reading it."""

from __future__ import annotations

from pathlib import Path

import pytest
import sdfwriter as w

import tamarack
from sdf_fixtures import make


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> str:
    table = w.Table(
        "Pets",
        [w.int_("Id", nullable=False), w.nvarchar("Name", 30), w.numeric("Weight", 8, 2), w.ntext("Notes"),
         w.image("Photo")],
        rows=[(1, "Rex", None, "good dog", bytes(5000)), (2, "Tom", None, w.SingleByteText("cat"), b"")],
    )  # fmt: skip
    path, _ = make(tmp_path_factory.mktemp("reprs"), table, w.Table("Other", [w.int_("Id", nullable=False)]))
    return path


def test_database_repr_names_path_format_and_state(sample: str) -> None:
    db = tamarack.open(sample)
    assert repr(db) == f"<SqlceDatabase {sample!r} format=SQLCE_40 open>"


def test_column_schema_shows_its_fields_and_compares_by_value(sample: str) -> None:
    first = tamarack.open(sample).table_schema("Pets")
    again = tamarack.open(sample).table_schema("Pets")
    weight = first[2]
    assert repr(weight) == (
        "ColumnSchema(ordinal=3, name='Weight', type_name='numeric', declared_size=None, precision=8, scale=2, "
        "nullable=True, default=None, identity=False, rowguid=False, identity_seed=None, identity_increment=None)"
    )
    assert first == again and first[0] is not again[0]
    assert {*first, *again} == set(first) and len(set(first)) == 5
    assert hash(first[1]) == hash(again[1])
    assert first[0] != first[1]
    other_table_id = tamarack.open(sample).table_schema("Other")[0]
    assert other_table_id == first[0]  # the same column description, whichever table it is in
    assert first[0].__eq__(("Id",)) is NotImplemented and first[0] != 1


def test_iterator_reprs_follow_the_walk(sample: str) -> None:
    rows = tamarack.open(sample).iterate_table("Pets")
    assert repr(rows) == "<TableRowIterator table='Pets' rows_read=0>"
    photo = next(rows)["Photo"]
    assert repr(rows) == "<TableRowIterator table='Pets' rows_read=1>"
    assert list(rows) and repr(rows) == "<TableRowIterator table='Pets' rows_read=2 exhausted>"

    assert isinstance(photo, tamarack.LazyLob)
    chunks = photo.read_chunks()
    assert repr(chunks) == "<LazyLobChunkIterator chunk 0 of 2>"
    next(chunks)
    assert repr(chunks) == "<LazyLobChunkIterator chunk 1 of 2>"


@pytest.mark.parametrize(
    ("row", "column", "is_text", "size"),
    [
        (0, "Notes", True, 16),  # UTF-16LE: bytes, not characters
        (1, "Notes", True, 3),  # stored one byte per character
        (0, "Photo", False, 5000),
        (1, "Photo", False, 0),
    ],
)
def test_long_value_size_and_kind_without_reading(sample: str, row: int, column: str, is_text: bool, size: int) -> None:
    lob = tamarack.open(sample).read_table("Pets")[row][column]
    assert isinstance(lob, tamarack.LazyLob)
    assert (lob.is_text, lob.size) == (is_text, size)
    assert repr(lob) == f"<LazyLob {'text' if is_text else 'binary'} length={size}>"
    with pytest.raises(AttributeError):
        lob.size = 1  # type: ignore[misc]
