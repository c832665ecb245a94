"""The Arrow read path: SqlceDatabase.read_arrow as a PyCapsule stream, typed from the declared
schema, into every consumer; tamarack.read_arrow, read_dataframe and to_parquet on top; exact
money on the dict path when asked for."""

from __future__ import annotations

import datetime
import decimal
import gc
import os
import re
import uuid
from pathlib import Path
from typing import Any

import pytest

import _tamarack as tk
import sdfwriter as w
import tamarack
from arrow_consumers import CONSUMERS, same_value
from conftest import corpus_files, load_expected
from expected_values import LongValue, decode, long_value_digest
from sdf_fixtures import make, save
from sdfwriter import damage

D = decimal.Decimal
GUID = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
IMAGE = bytes(range(256)) * 20  # five long-value pages

COLUMNS = [
    w.tinyint("ti"), w.smallint("si"), w.int_("i"), w.bigint("bi"), w.bit("b"), w.real("r"),
    w.float_("f"), w.money("m"), w.numeric("n", 38, 6), w.numeric("n2", 10, 2), w.datetime_("dt"),
    w.uniqueidentifier("g"), w.nchar("nc", 3), w.nvarchar("nv", 20), w.ntext("nt"), w.binary("bn", 2),
    w.varbinary("vb", 10), w.image("im"), w.rowversion("rv"), w.unknown("u", 21, 3),
]

# (written value, value expected from Arrow) per column, for the rows of table T; a missing
# column is NULL.
ROWS: list[dict[str, tuple[Any, Any]]] = [
    {
        "ti": (255, 255), "si": (-32768, -32768), "i": (2**31 - 1, 2**31 - 1), "bi": (-(2**63), -(2**63)),
        "b": (True, True), "r": (1.5, 1.5), "f": (2.25, 2.25),
        "m": (D("922337203685477.5807"), D("922337203685477.5807")),
        "n": (D("99999999999999999999999999999999.999999"), D("99999999999999999999999999999999.999999")),
        "n2": (D("12345678.90"), D("12345678.90")),
        "dt": (datetime.datetime(9999, 12, 31, 23, 59, 59, 997000),) * 2,
        "g": (GUID, GUID), "nc": ("ab", "ab "), "nv": ("x\ud800y", "x\ufffdy"), "nt": ("t" * 3000,) * 2,
        "bn": (b"\x01\x02", b"\x01\x02"), "vb": (b"\x03", b"\x03"), "im": (IMAGE, IMAGE),
        "rv": (b"12345678", b"12345678"), "u": (w.Raw(b"abc"), b"abc"),
    },
    {},
    {
        "ti": (0, 0), "si": (0, 0), "i": (-1, -1), "bi": (2**63 - 1, 2**63 - 1), "b": (False, False),
        "r": (-2.5, -2.5), "f": (float("nan"), float("nan")),
        "m": (D("-922337203685477.5808"), D("-922337203685477.5808")),
        "n": (D("-0.000001"), D("-0.000001")), "n2": (D("-0.05"), D("-0.05")),
        "dt": (datetime.datetime(1753, 1, 1),) * 2, "g": (uuid.UUID(int=1), uuid.UUID(int=1)),
        "nc": ("é€x", "é€x"), "nv": ("", ""), "nt": ("\udc00 ntext", "\ufffd ntext"), "bn": (b"\0\0", b"\0\0"),
        "vb": (b"", b""), "im": (b"", b""), "u": (w.Raw(b"\0\0\0"), b"\0\0\0"),
    },
    {"dt": (datetime.datetime(2001, 2, 3, 4, 5, 6, 7000),) * 2, "m": (D("-0.0001"), D("-0.0001"))},
]
NAMES = [column.name for column in COLUMNS]
EXPECTED = [{name: row[name][1] if name in row else None for name in NAMES} for row in ROWS]

TYPES = {
    "ti": "uint8", "si": "int16", "i": "int32", "bi": "int64", "b": "bool", "r": "float", "f": "double",
    "m": "decimal128(19, 4)", "n": "decimal128(38, 6)", "n2": "decimal128(10, 2)", "dt": "timestamp[ms]",
    "g": "extension<arrow.uuid>", "nc": "string", "nv": "string", "nt": "large_string", "bn": "binary",
    "vb": "binary", "im": "large_binary", "rv": "binary", "u": "binary",
}


def same_table(a: Any, b: Any) -> bool:
    """Equal schemas and rows, a NaN equal to a NaN (which Table.equals does not grant)."""
    return a.schema == b.schema and repr(a.to_pylist()) == repr(b.to_pylist())


@pytest.fixture(scope="module")
def kitchen(tmp_path_factory: pytest.TempPathFactory) -> str:
    rows = [{name: value[0] for name, value in row.items()} for row in ROWS]
    path, _ = make(
        tmp_path_factory.mktemp("arrow"),
        w.Table("T", COLUMNS, rows=rows),
        w.Table("Empty", COLUMNS),
        w.Table("Few", [w.int_("Id", nullable=False), w.nvarchar("Name", 10), w.money("Price")],
                rows=[(i, f"n{i}", D(i) / 4) for i in range(20)]),
    )
    return path


@pytest.mark.parametrize("consumer", CONSUMERS)
def test_every_type_and_null_into_each_consumer(kitchen: str, consumer: str) -> None:
    rows = CONSUMERS[consumer](tk.SqlceDatabase(kitchen), "T")
    assert len(rows) == len(EXPECTED)
    for index, (row, expected) in enumerate(zip(rows, EXPECTED, strict=True)):
        assert list(row) == NAMES
        for name in NAMES:
            assert same_value(row[name], expected[name], consumer), f"{consumer} [{index}].{name}: {row[name]!r} != {expected[name]!r}"


@pytest.mark.parametrize("consumer", CONSUMERS)
def test_empty_table_keeps_its_columns(kitchen: str, consumer: str) -> None:
    db = tk.SqlceDatabase(kitchen)
    assert CONSUMERS[consumer](db, "Empty") == []
    if consumer.startswith("pandas"):
        assert list(tamarack.read_dataframe(db, "Empty").columns) == NAMES


def test_schema_follows_the_declared_types(kitchen: str) -> None:
    pyarrow = pytest.importorskip("pyarrow")
    db = tk.SqlceDatabase(kitchen)
    schema = pyarrow.schema(db.read_arrow("Empty"))
    assert schema == pyarrow.table(db.read_arrow("T")).schema
    assert {field.name: str(field.type) for field in schema} == TYPES
    assert all(field.nullable for field in schema)
    few = pyarrow.schema(db.read_arrow("Few"))
    # a NOT NULL declaration is kept in the metadata: the field stays nullable, since real files
    # hold NULLs that break their declaration
    assert [field.nullable for field in few] == [True, True, True]
    assert [(field.metadata or {}).get(b"tamarack.not_null") for field in few] == [b"true", None, None]
    assert schema.field("g").type == pyarrow.uuid()
    metadata = {field.name: field.metadata for field in schema}
    assert metadata["nv"] == {b"tamarack.sql_type": b"nvarchar", b"tamarack.sql_size": b"20"}
    assert metadata["m"] == {b"tamarack.sql_type": b"money"}
    assert metadata["im"] == {b"tamarack.sql_type": b"image", b"tamarack.sql_size": b"1073741823"}
    assert metadata["u"] == {b"tamarack.sql_type": b"unknown"}


def test_columns_pick_and_order(kitchen: str) -> None:
    pyarrow = pytest.importorskip("pyarrow")
    db = tk.SqlceDatabase(kitchen)
    table = pyarrow.table(db.read_arrow("T", columns=["nv", "ti"]))
    assert table.column_names == ["nv", "ti"]
    assert table.to_pylist() == [{"nv": e["nv"], "ti": e["ti"]} for e in EXPECTED]
    assert tamarack.read_arrow(db, "T", ["g"]).column("g").to_pylist() == [e["g"] for e in EXPECTED]
    assert pyarrow.table(db.read_arrow("T", columns=[])).num_columns == 0


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"columns": ["ti", "nope"]}, KeyError, "'nope'"),
        ({"columns": ["ti", "ti"]}, ValueError, "column chosen twice: ti"),
        ({"batch_rows": 0}, ValueError, "batch_rows must be at least 1"),
    ],
)
def test_bad_arguments(kitchen: str, arguments: dict[str, Any], error: type, message: str) -> None:
    with pytest.raises(error) as caught:
        tk.SqlceDatabase(kitchen).read_arrow("T", **arguments)
    assert str(caught.value) == message
    if error is KeyError:
        assert caught.value.args == ("nope",)


def test_unknown_table(kitchen: str) -> None:
    with pytest.raises(IndexError, match="no such table: Nope"):
        tk.SqlceDatabase(kitchen).read_arrow("Nope")


def test_batches(kitchen: str) -> None:
    pyarrow = pytest.importorskip("pyarrow")
    stream = tk.SqlceDatabase(kitchen).read_arrow("Few", batch_rows=8)
    batches = list(stream)
    assert [batch.num_rows for batch in batches] == [8, 8, 4]
    record_batch = pyarrow.record_batch(batches[0])
    assert record_batch.column("Price").to_pylist() == [D(i) / 4 for i in range(8)]
    with pytest.raises(ValueError, match="the batch was already exported"):
        batches[0].__arrow_c_array__()
    reader = pyarrow.RecordBatchReader.from_stream(stream)
    assert [batch.num_rows for batch in reader] == [8, 8, 4]


def test_stream_read_twice_or_not_at_all(kitchen: str) -> None:
    pyarrow = pytest.importorskip("pyarrow")
    stream = tk.SqlceDatabase(kitchen).read_arrow("T")  # the database object itself is gone
    gc.collect()
    first = pyarrow.table(stream)
    assert same_table(pyarrow.table(stream), first)
    assert first.num_rows == len(EXPECTED)
    # capsules made and dropped unconsumed, a reader dropped half way, a batch never exported
    stream.__arrow_c_stream__()
    stream.__arrow_c_schema__()
    reader = pyarrow.RecordBatchReader.from_stream(tk.SqlceDatabase(kitchen).read_arrow("Few", batch_rows=3))
    reader.read_next_batch()
    del reader
    next(iter(tk.SqlceDatabase(kitchen).read_arrow("Few")))
    gc.collect()


def test_damaged_row_is_reported_with_its_place(tmp_path: Path) -> None:
    pyarrow = pytest.importorskip("pyarrow")
    written = w.build(w.Database([w.Table("T", [w.int_("Id"), w.nvarchar("Text", 400)],
                                          rows=[(i, "t" * 300) for i in range(6)], row_fragments={3: 3})]))
    path = save(tmp_path, damage.break_row_chain(written, "T", 3, "missing_slot"), "damaged.sdf")
    db = tk.SqlceDatabase(path)
    message = "invalid .sdf structure: row continuation chain could not be fully resolved (row 3 of table T)"
    with pytest.raises(tk.InvalidSdfError) as caught:
        tamarack.read_arrow(db, "T")
    assert str(caught.value) == message
    batches = iter(db.read_arrow("T", batch_rows=2))
    assert next(batches).num_rows == 2
    for _ in range(2):  # the stream stays failed
        with pytest.raises(tk.InvalidSdfError, match=re.escape(message)):
            next(batches)
    with pytest.raises(pyarrow.ArrowInvalid, match=re.escape(message)):
        pyarrow.table(db.read_arrow("T"))


@pytest.mark.parametrize("iterate", [False, True])
def test_money_as_decimal_on_the_dict_path(kitchen: str, iterate: bool) -> None:
    db = tk.SqlceDatabase(kitchen)

    def money(**options: Any) -> list[Any]:
        rows = db.iterate_table("T", **options) if iterate else db.read_table("T", **options)
        return [row["m"] for row in rows]

    exact = money(money_as_decimal=True)
    assert [str(value) if value is not None else None for value in exact] == [
        "922337203685477.5807", None, "-922337203685477.5808", "-0.0001"
    ]
    assert money() == [922337203685477.6, None, -922337203685477.6, -0.0001]
    with pytest.raises(TypeError):
        db.read_table("T", True)  # keyword only


def test_read_dataframe_backends_and_errors(kitchen: str, monkeypatch: pytest.MonkeyPatch) -> None:
    pytest.importorskip("pandas")
    frame = tamarack.read_dataframe(kitchen, "Few", columns=["Price", "Id"])
    assert list(frame.columns) == ["Price", "Id"]
    assert [str(t) for t in frame.dtypes] == ["object", "Int32"]
    arrow_frame = tamarack.read_dataframe(kitchen, "Few", dtype_backend="pyarrow")
    assert [str(t) for t in arrow_frame.dtypes] == ["int32[pyarrow]", "string[pyarrow]", "decimal128(19, 4)[pyarrow]"]
    with pytest.raises(ValueError, match="dtype_backend"):
        tamarack.read_dataframe(kitchen, "Few", dtype_backend="numpy")
    monkeypatch.setitem(__import__("sys").modules, "pyarrow", None)
    with pytest.raises(ImportError, match=r"read_dataframe needs pyarrow: pip install 'tamarack\[pandas\]'"):
        tamarack.read_dataframe(kitchen, "Few")
    with pytest.raises(ImportError, match=r"read_arrow needs pyarrow: pip install 'tamarack\[arrow\]'"):
        tamarack.read_arrow(kitchen, "Few")


def test_to_parquet_writes_one_exact_file_per_table(kitchen: str, tmp_path: Path) -> None:
    pyarrow = pytest.importorskip("pyarrow")
    parquet = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "out"
    written = tamarack.to_parquet(kitchen, out)
    assert [(t.name, os.path.basename(t.path), t.rows) for t in written] == [
        ("Empty", "Empty.parquet", 0), ("Few", "Few.parquet", 20), ("T", "T.parquet", len(EXPECTED))
    ]
    for table in written:
        assert same_table(parquet.read_table(table.path), tamarack.read_arrow(kitchen, table.name))
    assert parquet.read_table(out / "T.parquet").schema.field("m").type == pyarrow.decimal128(19, 4)
    with pytest.raises(FileExistsError):
        tamarack.to_parquet(kitchen, out)
    assert len(tamarack.to_parquet(kitchen, out, overwrite=True)) == 3


# -- the real files --------------------------------------------------------------------------------

_SURROGATE = re.compile("[\ud800-\udfff]")


def arrow_expected(tagged: Any, type_name: str) -> Any:
    """The value Arrow gives for a value of the expected-contents document."""
    value = decode(tagged)
    if isinstance(value, str):
        return _SURROGATE.sub("\ufffd", value)
    if type_name == "money" and value is not None:
        return D(repr(value)) if isinstance(value, float) else value
    return value


def check_long_value(actual: Any, expected: LongValue, where: str) -> None:
    assert isinstance(actual, str if expected.is_text else bytes), where
    assert len(actual) == expected.length, where
    assert long_value_digest(actual) == expected.sha256_prefix, where


@pytest.mark.parametrize("consumer", CONSUMERS)
@pytest.mark.parametrize("name", corpus_files())
def test_corpus_value_for_value(corpus_dir: Path, name: str, consumer: str) -> None:
    expected = load_expected(name)
    path = str(corpus_dir / f"{name}.sdf")
    db = tk.SqlceDatabase(path, expected["password"]) if expected.get("password") else tk.SqlceDatabase(path)
    for table, contents in expected["tables"].items():
        rows = CONSUMERS[consumer](db, table)
        schema = contents["schema"]
        assert len(rows) == len(contents["rows"]), table
        for index, (row, expected_row) in enumerate(zip(rows, contents["rows"], strict=True)):
            assert list(row) == [column[1] for column in schema], table
            for column, tagged in zip(schema, expected_row, strict=True):
                where = f"{consumer} {name}:{table}[{index}].{column[1]}"
                actual, value = row[column[1]], decode(tagged)
                if isinstance(value, LongValue):
                    check_long_value(actual, value, where)
                elif column[2] == "money" and value is not None:
                    # money comes exact; the document has the float the dict path gives
                    assert isinstance(actual, D) and float(actual) == value, where
                else:
                    assert same_value(actual, arrow_expected(tagged, column[2]), consumer), f"{where}: {actual!r} != {value!r}"


def test_export_command_and_many_files_write_parquet(kitchen: str, tmp_path: Path) -> None:
    parquet = pytest.importorskip("pyarrow.parquet")
    from test_cli import run_cli

    out = tmp_path / "one"
    result = run_cli("export", kitchen, out, "--format", "parquet")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"exported 3 tables (24 rows) to {out}\n"
    assert sorted(os.listdir(out)) == ["Empty.parquet", "Few.parquet", "T.parquet"]
    again = run_cli("export", kitchen, out, "--format", "parquet")
    assert again.returncode != 0 and "already exists (use --force to replace it)" in again.stderr
    assert run_cli("export", kitchen, out, "--format", "parquet", "--force").returncode == 0
    assert "--format csv needs --to OUT_DIR" in run_cli("export", kitchen, out, "--format", "csv").stderr

    from tamarack.batch import export_many

    summary = export_many([kitchen], tmp_path / "many", "parquet", jobs=1)
    assert not summary.failed
    table = parquet.read_table(tmp_path / "many" / "test" / "Few.parquet")
    assert same_table(table, tamarack.read_arrow(kitchen, "Few"))


def test_a_null_in_a_not_null_column_is_exported_and_checked(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    pyarrow = pytest.importorskip("pyarrow")
    pytest.importorskip("pyarrow.parquet")
    monkeypatch.setattr(w.encoding.RowEncoder, "enforce_not_null", False)
    table = w.Table("T", [w.int_("Id", nullable=False), w.nvarchar("Name", 10, nullable=False)],
                    rows=[(1, "a"), (2, None), (3, "c")])
    path = tmp_path / "nulls.sdf"
    w.write(w.Database([table]), path)
    db = tk.SqlceDatabase(str(path))
    assert pyarrow.table(db.read_arrow("T")).column("Name").to_pylist() == ["a", None, "c"]
    written = tamarack.to_parquet(str(path), tmp_path / "out")
    assert [t.rows for t in written] == [3]
    problems = db.check()
    assert [(p.kind, p.table, p.slot) for p in problems] == [("constraint_violation", "T", 1)]
    assert "Name" in problems[0].message
