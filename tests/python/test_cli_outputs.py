"""The machine-readable outputs of the command: ``--json`` documents, ``dump --all``, the CSV
options read back by pandas, and JSON Lines read back by a strict parser and by DuckDB."""

from __future__ import annotations

import datetime
import decimal
import io
import json
import math
import os
import uuid
from pathlib import Path
from typing import Any

import pytest
import sdfwriter as w

import tamarack
from test_cli import PASSWORD, make_files, refuse_constant, run_cli, run_in_terminal

EXIT_ERROR, EXIT_USAGE = 1, 2


@pytest.fixture(scope="module")
def made(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    return make_files(tmp_path_factory.mktemp("made"))


MIXED_ROWS = [
    (1, True, 1.5, decimal.Decimal("12.3400"), decimal.Decimal("-12.5"), "plain",
     datetime.datetime(2024, 2, 29, 12, 30, 15, 7000), b"\x00\xff", uuid.UUID(int=1)),
    (2, False, float("nan"), decimal.Decimal("0.0001"), decimal.Decimal("123456789.0123"), "=1+1",
     datetime.datetime(1753, 1, 1), b"\xf8x", None),
    (3, None, float("inf"), None, None, "-2", None, None, None),
    (4, None, float("-inf"), decimal.Decimal("-99999999999999.9999"), decimal.Decimal("0"), "@SUM(A1)",
     datetime.datetime(9999, 12, 31, 23, 59, 59, 997000), b"", None),
    (5, None, -0.0, None, None, "\tx", None, None, None),
    (6, None, None, None, None, "\rx", None, None, None),
    (7, None, None, None, None, None, None, None, None),
    (8, None, -5.0, None, None, "NULL-ish; \"quoted\"", None, None, None),
]  # fmt: skip


@pytest.fixture(scope="module")
def mixed(tmp_path_factory: pytest.TempPathFactory) -> Path:
    columns = [
        w.int_("Id", nullable=False), w.bit("Flag"), w.float_("F"), w.numeric("N", 18, 4), w.money("M"),
        w.nvarchar("Text", 50), w.datetime_("When"), w.varbinary("Bin", 10), w.uniqueidentifier("Guid"),
    ]  # fmt: skip
    path = tmp_path_factory.mktemp("mixed") / "mixed.sdf"
    w.write(w.Database([w.Table("Mixed", columns, rows=MIXED_ROWS), w.Table("Other", [w.int_("v")], rows=[(1,)])]), path)
    return path


# ---------------------------------------------------------------------------------------- --json


def parse(stdout: str) -> Any:
    return json.loads(stdout, parse_constant=refuse_constant)


@pytest.mark.parametrize("name", ["kitchen", "secret"])
def test_json_documents_say_what_the_api_says(made: dict[str, Path], name: str) -> None:
    path = made[name]
    env = {"TAMARACK_PASSWORD": PASSWORD} if name == "secret" else {}
    db = tamarack.open(path, PASSWORD)
    results = {command: run_cli(command, path, "--json", env=env) for command in ("info", "tables", "schema")}
    for command, result in results.items():
        assert result.returncode == 0 and result.stderr == "", (command, result.stderr)

    info = parse(results["info"].stdout)
    assert info == {
        "file": str(path),
        "format_version": "4.0" if name == "kitchen" else "3.5",
        "format_version_name": db.get_format_version().name,
        "encryption_field": db.get_encryption_mode().value,
        "encrypted": name == "secret",
        "encryption_mode": db.resolved_encryption_mode().name,
        "page_count": tamarack.page_count(path),
        "tables": [{"name": t, "rows": db.row_count(t)} for t in db.list_tables()],
    }
    assert parse(results["tables"].stdout) == {"file": str(path), "tables": db.list_tables()}

    schema = parse(results["schema"].stdout)
    assert [table["name"] for table in schema["tables"]] == db.list_tables()
    for table in schema["tables"]:
        assert table["columns"] == [
            {field: getattr(c, field) for field in ("ordinal", "name", "type_name", "declared_size", "precision", "scale",
                                                    "nullable", "default", "identity", "rowguid", "identity_seed",
                                                    "identity_increment")}
            for c in db.table_schema(table["name"])
        ]
    one = parse(run_cli("schema", path, "Colours", "--json", env=env).stdout)
    assert [table["name"] for table in one["tables"]] == ["Colours"]


def test_json_keeps_names_that_utf8_cannot_carry(tmp_path: Path) -> None:
    path = tmp_path / "odd.sdf"
    w.write(w.Database([w.Table("T\ud800", [w.int_("v")]), w.Table("Ä", [w.int_("v")])]), path)
    result = run_cli("tables", path, "--json")
    assert result.returncode == 0, result.stderr
    assert result.stdout.isascii() and parse(result.stdout)["tables"] == ["T\ud800", "Ä"]


# ----------------------------------------------------------------------------------- dump --all


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_dump_all_writes_a_file_per_table(made: dict[str, Path], tmp_path: Path, fmt: str) -> None:
    db = tamarack.open(made["kitchen"])
    out = tmp_path / "new" / "dir"  # made when missing
    result = run_cli("dump", made["kitchen"], "--all", "--to", out, "--format", fmt)
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in out.iterdir()) == sorted(f"{t}.{fmt}" for t in db.list_tables())
    for table in db.list_tables():
        expected = io.StringIO(newline="")
        tamarack.dump_table(db, table, expected, fmt)  # type: ignore[arg-type]
        assert (out / f"{table}.{fmt}").read_bytes() == expected.getvalue().encode("utf-8", "surrogatepass")
    assert f"wrote {len(db.list_tables())} tables" in result.stdout

    again = run_cli("dump", made["kitchen"], "--all", "--to", out, "--format", fmt)
    assert again.returncode == EXIT_ERROR and "already exists (use --force" in again.stderr
    assert run_cli("dump", made["kitchen"], "--all", "--to", out, "--format", fmt, "--force").returncode == 0


# ------------------------------------------------------------------------------------------- CSV


def test_csv_options_read_back_by_pandas(mixed: Path) -> None:
    pandas = pytest.importorskip("pandas")
    result = run_cli(
        "dump", mixed, "Mixed", "--delimiter", ";", "--no-header", "--null", "NULL", "--escape-formulas"
    )
    assert result.returncode == 0, result.stderr
    frame = pandas.read_csv(
        io.StringIO(result.stdout, newline=""), sep=";", header=None, dtype=str,
        na_values=["NULL"], keep_default_na=False,
    )  # fmt: skip
    assert len(frame) == len(MIXED_ROWS) and len(frame.columns) == 9
    texts = [None if pandas.isna(v) else v for v in frame[5]]
    assert texts == ["plain", "'=1+1", "'-2", "'@SUM(A1)", "'\tx", "'\rx", None, 'NULL-ish; "quoted"']
    binary = [None if pandas.isna(v) else v for v in frame[7]]
    assert binary == ["AP8=", "'+Hg=", None, "", None, None, None, None]  # base64 may start with +
    # Typed values are never escaped: a negative number stays a number.
    assert [None if pandas.isna(v) else v for v in frame[2]][-1] == "-5.0"
    assert frame[0].tolist() == [str(row[0]) for row in MIXED_ROWS]

    tabbed = run_cli("dump", mixed, "Other", "--delimiter", "tab")
    assert tabbed.stdout == '"v"\r\n"1"\r\n'


# ------------------------------------------------------------------------------------ JSON Lines


def test_jsonl_is_strict_json_with_exact_decimals(mixed: Path) -> None:
    result = run_cli("dump", mixed, "Mixed", "--format", "jsonl")
    assert result.returncode == 0, result.stderr
    objects = [json.loads(line, parse_constant=refuse_constant, parse_float=decimal.Decimal)
               for line in result.stdout.splitlines()]  # fmt: skip
    first, second = objects[0], objects[1]
    assert first == {
        "Id": 1, "Flag": True, "F": decimal.Decimal("1.5"), "N": "12.3400", "M": "-12.5000", "Text": "plain",
        "When": "2024-02-29T12:30:15.007", "Bin": "AP8=", "Guid": "00000000-0000-0000-0000-000000000001",
    }  # fmt: skip
    assert second["F"] is None and second["When"] == "1753-01-01T00:00:00.000"
    assert [obj["F"] for obj in objects[2:4]] == [None, None]  # infinities
    assert objects[3]["N"] == "-99999999999999.9999" and objects[3]["When"] == "9999-12-31T23:59:59.997"
    assert objects[1]["M"] == "123456789.0123"
    assert math.copysign(1, objects[4]["F"]) == -1.0  # -0.0 keeps its sign


def test_jsonl_read_by_duckdb_with_the_right_types(mixed: Path, tmp_path: Path) -> None:
    duckdb = pytest.importorskip("duckdb")
    out = tmp_path / "mixed.jsonl"
    assert run_cli("dump", mixed, "Mixed", "--format", "jsonl", "-o", out).returncode == 0
    connection = duckdb.connect()
    # The one datetime form, spelled for DuckDB (its guessing does not try milliseconds).
    stamp = "%Y-%m-%dT%H:%M:%S.%g"
    relation = connection.read_json(str(out), format="newline_delimited", timestamp_format=stamp)
    types = dict(zip(relation.columns, (str(t) for t in relation.types), strict=True))
    assert types == {
        "Id": "BIGINT", "Flag": "BOOLEAN", "F": "DOUBLE", "N": "VARCHAR", "M": "VARCHAR", "Text": "VARCHAR",
        "When": "TIMESTAMP", "Bin": "VARCHAR", "Guid": "UUID",
    }  # fmt: skip
    rows = connection.execute(
        "SELECT Id, F, CAST(N AS DECIMAL(18, 4)), CAST(M AS DECIMAL(19, 4)), \"When\", from_base64(Bin) "
        f"FROM read_json('{out}', format = 'newline_delimited', timestampformat = '{stamp}') ORDER BY Id"
    ).fetchall()
    assert rows[0] == (1, 1.5, decimal.Decimal("12.3400"), decimal.Decimal("-12.5000"),
                       datetime.datetime(2024, 2, 29, 12, 30, 15, 7000), b"\x00\xff")  # fmt: skip
    assert [row[1] for row in rows[1:4]] == [None, None, None]
    assert rows[3][2] == decimal.Decimal("-99999999999999.9999")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs a pseudo-terminal")
def test_progress_on_a_terminal_only(made: dict[str, Path], tmp_path: Path) -> None:
    pytest.importorskip("tqdm")
    out = tmp_path / "kitchen.sdf"
    status, output = run_in_terminal(["decrypt", str(made["kitchen"]), str(out)])
    assert status == 0 and "kitchen.sdf: 100%" in output and "B/s" in output, output
    status, output = run_in_terminal(["dump", str(made["shop"]), "Orders", "-o", str(tmp_path / "o.csv")])
    assert status == 0 and "Orders: 100%" in output and "row/s" in output, output
    redirected = run_cli("dump", made["shop"], "Orders", "-o", tmp_path / "p.csv")
    assert redirected.returncode == 0 and redirected.stderr == ""
