"""Many files with Dask, on a two-worker ``distributed.LocalCluster`` (worker processes): one
table of every file as one DataFrame, equal value for value to the single-file reads; the batch
export run as Dask tasks, its Parquet outputs equal to the files they came from."""

from __future__ import annotations

import datetime
import decimal
import json
import uuid
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
import sdfwriter as w

import _tamarack as tk

pandas = pytest.importorskip("pandas", reason="pandas is not installed")
pytest.importorskip("dask.dataframe", reason="dask is not installed")
distributed = pytest.importorskip("distributed", reason="distributed is not installed")
pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed")
pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed")

import tamarack.dask as tdask  # noqa: E402 - after the skips

PASSWORD = "dask-pässwort"

@pytest.fixture(scope="module")
def client() -> Iterator[Any]:
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            memory_limit="768MiB",
            dashboard_address=None,
            silence_logs=40,
        ) as cluster,
        distributed.Client(cluster) as connected,
    ):
        yield connected


COLUMNS = [
    w.int_("Id"),
    w.tinyint("Small"),
    w.nvarchar("Name", 40),
    w.money("Price"),
    w.numeric("Rate", 10, 3),
    w.datetime_("When"),
    w.uniqueidentifier("Key"),
    w.bit("Flag"),
    w.real("Ratio"),
    w.float_("Measure"),
    w.ntext("Notes"),
    w.image("Blob"),
]


def rows(first: int, count: int) -> list[tuple[Any, ...]]:
    out = []
    for i in range(first, first + count):
        null = i % 5 == 0
        out.append((
            i,
            i % 256,
            None if null else f"name {i} ü",
            decimal.Decimal(i) / 4 + decimal.Decimal("0.0001"),
            None if null else decimal.Decimal(i) / 8,
            datetime.datetime(2020, 1, 1) + datetime.timedelta(minutes=i, milliseconds=3),
            uuid.UUID(int=i * 7919),
            i % 2 == 0,
            i / 2,
            i / 3,
            "text " * (i % 90) if i % 3 else None,
            bytes([i % 256]) * (i % 400) if i % 4 else None,
        ))  # fmt: skip
    return out


@pytest.fixture(scope="module")
def files(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """Three files with the same table (one encrypted, one in a subdirectory), and a damaged one."""
    root = tmp_path_factory.mktemp("many") / "in"
    (root / "sub").mkdir(parents=True)
    written = {}
    for name, first, count, options in [
        ("a.sdf", 0, 150, {}),
        ("sub/b.sdf", 1000, 80, {"encryption": w.AES128_SHA1, "password": PASSWORD}),
        ("c.sdf", 5000, 0, {}),
    ]:
        written[name] = w.write(w.Database([w.Table("Items", COLUMNS, rows=rows(first, count))]), root / name, **options)
    w.damage.break_row_chain(written["a.sdf"], "Items", 120, "loop").save(root.parent / "damaged.sdf")
    return {"root": root, "passwords": {"b.sdf": PASSWORD}}


def single_reads(root: Path, names: list[str]) -> list[dict[str, Any]]:
    """Every row of Items of each file, in file order, as the row API reads it, with values in
    the forms the Arrow columns give back."""
    out = []
    for name in names:
        path = str(root / name)
        db = tk.SqlceDatabase(path, PASSWORD) if tk.SqlceDatabase.get_encryption_mode_from_file(path).value else tk.SqlceDatabase(path)
        for row in db.read_table("Items"):
            out.append({k: comparable(k, v) for k, v in row.items()})
    return out


def comparable(name: str, value: Any) -> Any:
    if isinstance(value, tk.LazyLob):
        value = value.read()
    if value is None:
        return None
    if name == "Price":
        return decimal.Decimal(str(value)).quantize(decimal.Decimal("0.0001"))
    if name == "Ratio":
        return float(value)
    return value


def frame_rows(frame: Any) -> list[dict[str, Any]]:
    records = frame.to_dict("records")
    out = []
    for record in records:
        row = {}
        for key, value in record.items():
            if value is None or value is pandas.NA:
                row[key] = None
            elif hasattr(value, "to_pydatetime"):
                row[key] = value.to_pydatetime()
            else:
                row[key] = comparable(key, value)
        out.append(row)
    return out


def test_read_table_is_one_partition_per_file_equal_to_the_single_reads(client: Any, files: dict[str, Any]) -> None:
    root = files["root"]
    frame = tdask.read_table(root, "Items", password=files["passwords"])
    assert frame.npartitions == 3
    # The declared types, exact ones included, known before any partition is read.
    types = {name: str(dtype) for name, dtype in frame.dtypes.items()}
    assert {k: types[k] for k in ("Id", "Small", "Price", "Rate", "When", "Key", "Ratio")} == {
        "Id": "int32[pyarrow]", "Small": "uint8[pyarrow]", "Price": "decimal128(19, 4)[pyarrow]",
        "Rate": "decimal128(10, 3)[pyarrow]", "When": "timestamp[ms][pyarrow]",
        "Key": "extension<arrow.uuid>[pyarrow]", "Ratio": "float[pyarrow]",
    }  # fmt: skip
    assert len(frame) == 230
    computed = frame.compute()
    assert computed.dtypes.to_dict() == frame.dtypes.to_dict()
    expected = single_reads(root, ["a.sdf", "c.sdf", "sub/b.sdf"])
    assert frame_rows(computed) == expected
    # A column subset, and a reduction over an exact column cast as the README shows.
    narrow = tdask.read_table([root / "a.sdf", root / "sub" / "b.sdf"], "Items", files["passwords"], ["Key", "Id"])
    assert list(narrow.columns) == ["Key", "Id"]
    assert int(narrow["Id"].sum().compute()) == sum(range(150)) + sum(range(1000, 1080))


def test_read_table_with_meta_and_its_errors(client: Any, files: dict[str, Any]) -> None:
    root = files["root"]
    schema = pa.schema([pa.field("Id", pa.int32()), pa.field("Name", pa.string())])
    frame = tdask.read_table([root / "a.sdf"], "Items", columns=["Id", "Name"], meta=schema)
    assert frame.compute()["Id"].tolist() == list(range(150))
    with pytest.raises(KeyError, match="no such column in table Items of .*a.sdf: Nope"):
        tdask.read_table([root / "a.sdf"], "Items", columns=["Id", "Nope"])
    with pytest.raises(FileNotFoundError, match="absent.sdf"):
        tdask.read_table([root / "absent.sdf"], "Items")
    # A damaged file fails the computation with the reader's error.
    with pytest.raises(tk.InvalidSdfError):
        tdask.read_table([root.parent / "damaged.sdf"], "Items").compute()
    # Without its password an encrypted file fails as it does alone.
    with pytest.raises(tk.InvalidPasswordError):
        tdask.read_table([root / "sub" / "b.sdf"], "Items", meta=schema, columns=["Id", "Name"]).compute()


def test_export_runs_the_batch_as_dask_tasks(client: Any, files: dict[str, Any], tmp_path: Path) -> None:
    root = files["root"]
    out = tmp_path / "out"
    summary = tdask.export([root, root.parent / "damaged.sdf"], out, password=files["passwords"])
    statuses = {Path(f.input).name: (f.status, f.kind) for f in summary.files}
    assert statuses == {
        "a.sdf": ("exported", None),
        "b.sdf": ("exported", None),
        "c.sdf": ("exported", None),
        "damaged.sdf": ("failed", "damaged"),
    }
    assert not (out / "damaged").exists()
    for name in ["a.sdf", "sub/b.sdf", "c.sdf"]:
        table = pq.read_table(out / name.removesuffix(".sdf") / "Items.parquet")
        assert frame_rows(tdask._frame(table)) == single_reads(root, [name])
    assert json.loads(json.dumps(summary.as_dict()))["totals"]["rows"] == 230
    again = tdask.export([root], out, password=files["passwords"], skip_existing=True)
    assert [f.status for f in again.files] == ["skipped"] * 3
