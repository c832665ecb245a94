"""The package beside the raw module: ``tamarack.open``, ``dump_table``, ``read_dataframe`` and
the names it exports."""

from __future__ import annotations

import base64
import io
import math
import re
import sys
from pathlib import Path
from typing import Any

import pytest

import _tamarack as tk
import tamarack
from tamarack.formats import encode_chunks
from test_cli import PASSWORD, make_files, plain


@pytest.fixture(scope="module")
def made(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    return make_files(tmp_path_factory.mktemp("made"))


def test_exports_keep_the_module_and_add_the_tools() -> None:
    for name in ("SqlceDatabase", "ColumnSchema", "LazyLob", "LazyLobChunkIterator", "TableRowIterator",
                 "EncryptionMode", "FormatVersion", "InvalidSdfError", "InvalidPasswordError",
                 "UnsupportedEncryptionModeError"):  # fmt: skip
        assert getattr(tamarack, name) is getattr(tk, name), name
    for name in ("open", "to_sqlite", "read_dataframe", "dump_table", "page_count", "is_encrypted"):
        assert name in tamarack.__all__ and callable(getattr(tamarack, name)), name


def test_open_with_and_without_password(made: dict[str, Path]) -> None:
    plain_file, secret = made["kitchen"], made["secret"]
    db = tamarack.open(plain_file)  # a Path is fine
    assert isinstance(db, tk.SqlceDatabase) and "Kitchen" in db.list_tables()
    assert (
        tamarack.open(str(plain_file), password="ignored for a file without encryption").row_count("Colours")
        == 3
    )
    opened = tamarack.open(secret, PASSWORD)
    assert opened.resolved_encryption_mode() == tk.EncryptionMode.AES128_SHA256
    with pytest.raises(tk.InvalidPasswordError, match="password required"):
        tamarack.open(secret)
    with pytest.raises(tk.InvalidPasswordError, match="password verification failed"):
        tamarack.open(secret, "wrong")
    with pytest.raises(FileNotFoundError):
        tamarack.open(plain_file.parent / "missing.sdf")
    assert tamarack.is_encrypted(secret) and not tamarack.is_encrypted(plain_file)
    assert tamarack.page_count(plain_file) == plain_file.stat().st_size // 4096


def test_dump_table_writes_nothing_for_an_unknown_table(made: dict[str, Path]) -> None:
    db = tamarack.open(made["kitchen"])
    out = io.StringIO(newline="")
    assert tamarack.dump_table(db, "Colours", out, "csv") == 3
    assert out.getvalue() == '"Id","Name"\r\n"1","red"\r\n"2","green"\r\n"3","blue"\r\n'
    empty = io.StringIO()
    with pytest.raises(IndexError, match="no such table: colours"):
        tamarack.dump_table(db, "colours", empty)
    assert empty.getvalue() == ""


def test_read_dataframe_without_pandas(made: dict[str, Path], monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "pandas", None)  # import pandas now fails
    with pytest.raises(ImportError, match=r"^read_dataframe needs pandas: pip install 'tamarack\[pandas\]'$"):
        tamarack.read_dataframe(made["kitchen"], "Colours")


@pytest.mark.parametrize(
    ("library", "call", "message"),
    [
        ("pyarrow", lambda path: tamarack.to_parquet(path, path.parent / "out"), "to_parquet needs pyarrow: pip install 'tamarack[arrow]'"),
        ("pyarrow", lambda path: __import__("tamarack.dask").dask.read_table(path, "Colours"), None),
        ("dask", lambda path: __import__("tamarack.dask").dask.export(path, path.parent / "out"), "tamarack.dask.export needs Dask: pip install 'tamarack[dask]'"),
    ],
)
def test_a_missing_library_names_its_one_extra(
    made: dict[str, Path], monkeypatch: pytest.MonkeyPatch, library: str, call: Any, message: str | None
) -> None:
    """Every optional import says which extra brings the library, the same extra wherever it is
    needed, and that extra lists the library in pyproject.toml."""
    monkeypatch.setitem(sys.modules, library, None)  # importing it now fails
    with pytest.raises(ImportError) as raised:
        call(made["kitchen"])
    text = str(raised.value)
    if message is not None:
        assert text == message
    extra = re.fullmatch(r".* needs \S+: pip install 'tamarack\[(\w+)\]'", text)
    assert extra is not None, text
    pyproject = (Path(__file__).parents[2] / "pyproject.toml").read_text(encoding="utf-8")
    listed = re.search(rf"^{extra[1]} = \[(.*)\]$", pyproject, re.MULTILINE)
    assert listed is not None and library in listed[1], (extra[1], library)


def test_read_dataframe_with_pandas(made: dict[str, Path]) -> None:
    pandas = pytest.importorskip("pandas")
    frame = tamarack.read_dataframe(made["secret"], "Kitchen", password=PASSWORD)
    db = tamarack.open(made["secret"], PASSWORD)
    schema = db.table_schema("Kitchen")
    assert list(frame.columns) == [c.name for c in schema]
    dtypes = {c.name: str(frame[c.name].dtype) for c in schema}
    assert dtypes["Big"] == "Int64" and dtypes["Flag"] == "boolean" and dtypes["F"] == "Float64"
    assert dtypes["When"] == "datetime64[ms]" and dtypes["N"] == "object"
    rows = db.read_table("Kitchen", money_as_decimal=True)
    assert len(frame) == len(rows)
    for index, row in enumerate(rows):
        for column in schema:
            expected = plain(row[column.name])
            actual = frame[column.name].iloc[index]
            where = f"[{index}].{column.name}"
            if expected is None:
                assert pandas.isna(actual), where
            elif isinstance(expected, float) and math.isnan(expected):
                assert pandas.isna(actual), where  # pandas' nullable floats take NaN as missing
            elif column.type_name == "datetime":
                assert actual.to_pydatetime() == expected, where
            elif isinstance(expected, str):  # Arrow strings hold U+FFFD for a lone surrogate
                assert actual == re.sub("[\ud800-\udfff]", "\ufffd", expected), where
            else:
                assert actual == expected and not isinstance(actual, tk.LazyLob), where
    assert list(tamarack.read_dataframe(made["kitchen"], "Empty").columns) == ["Id", "Notes"]


@pytest.mark.parametrize("sizes", [(7,), (1, 2, 4), (4080, 4080, 1), (2, 2, 2, 2, 2), (5, 0, 1)])
def test_binary_text_streamed_in_pieces_equals_the_whole(sizes: tuple[int, ...]) -> None:
    data = bytes(range(256)) * 40
    chunks, start = [], 0
    for size in sizes:
        chunks.append(data[start : start + size])
        start += size
    whole = b"".join(chunks)
    assert "".join(encode_chunks(chunks, "base64")) == base64.b64encode(whole).decode()
    assert "".join(encode_chunks(chunks, "hex")) == whole.hex()


def test_read_dataframe_from_an_open_database_and_chosen_columns(made: dict[str, Path]) -> None:
    pytest.importorskip("pandas")
    db = tamarack.open(made["kitchen"])
    frame = tamarack.read_dataframe(db, "Colours", columns=["Name", "Id"])
    assert list(frame.columns) == ["Name", "Id"]
    assert frame.to_dict("list") == {"Name": ["red", "green", "blue"], "Id": [1, 2, 3]}
    with pytest.raises(KeyError, match="^'Nope'$"):
        tamarack.read_dataframe(db, "Colours", columns=["Id", "Nope"])


@pytest.mark.parametrize(
    ("stored", "text"),
    [(0.15, "0.15"), (1.0, "1.0"), (-2.5, "-2.5"), (1e20, "1e+20"), (3.4028234663852886e38, "3.4028235e+38"),
     (1.401298464324817e-45, "1e-45"), (0.0, "0.0"), (-0.0, "-0.0"), (float("inf"), "inf"), (float("nan"), "nan")],
)
def test_float32_text_is_the_shortest_text_of_the_stored_single(stored: float, text: str) -> None:
    import struct

    from tamarack.formats import float32_text

    single = struct.unpack("<f", struct.pack("<f", stored))[0]
    assert float32_text(single) == text
    assert struct.unpack("<f", struct.pack("<f", float(text)))[0] == single or text == "nan"


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_dumps_print_real_and_float_values_in_their_shortest_text(tmp_path: Path, fmt: str) -> None:
    import sdfwriter as w

    path = tmp_path / "floats.sdf"
    values = [(0.15, 0.15), (1e20, 0.1 + 0.2), (-2.5, -0.0), (3.4028234663852886e38, 5e-324), (None, float("nan"))]
    w.write(w.Database([w.Table("T", [w.real("R"), w.float_("F")], rows=values)]), path)
    out = io.StringIO(newline="")
    db = tamarack.open(path)
    tamarack.dump_table(db, "T", out, fmt)
    texts = [("0.15", "0.15"), ("1e+20", "0.30000000000000004"), ("-2.5", "-0.0"), ("3.4028235e+38", "5e-324")]
    if fmt == "csv":
        expected = '"R","F"\r\n' + "".join(f'"{r}","{f}"\r\n' for r, f in texts) + ',"nan"\r\n'
    else:
        expected = "".join(f'{{"R": {r}, "F": {f}}}\n' for r, f in texts) + '{"R": null, "F": null}\n'
    assert out.getvalue() == expected
    # the dict path still gives the float64 that holds the stored single
    assert db.read_table("T")[0]["R"] == 0.15000000596046448
