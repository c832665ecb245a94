"""The native CSV and JSON Lines writer against the documented text forms (tamarack.formats and
the JSON rules of tamarack.dump), value for value, for every column type and for every table of
the real corpus."""

from __future__ import annotations

import datetime
import decimal
import io
import json
import math
import uuid
from pathlib import Path
from typing import Any

import pytest

import _tamarack as tk
import sdfwriter as w
import tamarack
from conftest import corpus_files, load_expected
from sdf_fixtures import make
from tamarack.formats import float32_text, has_lone_surrogate, value_text

D = decimal.Decimal
COLUMNS = [
    w.tinyint("ti"), w.smallint("si"), w.int_("i"), w.bigint("bi"), w.bit("b"), w.real("r"), w.float_("f"),
    w.money("m"), w.numeric("n", 38, 6), w.numeric("n0", 5, 0), w.datetime_("dt"), w.uniqueidentifier("g"),
    w.nchar("nc", 3), w.nvarchar("nv", 40), w.ntext("nt"), w.binary("bn", 3), w.varbinary("vb", 10), w.image("im"),
    w.rowversion("rv"), w.unknown("u", 21, 3),
]
ROWS: list[dict[str, Any]] = [
    {"ti": 255, "si": -32768, "i": 2**31 - 1, "bi": -(2**63), "b": True, "r": 0.15, "f": 0.1 + 0.2,
     "m": D("922337203685477.5807"), "n": D("-0.000001"), "n0": D("0"), "dt": datetime.datetime(1753, 1, 1),
     "g": uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"), "nc": "ab", "nv": 'say "hi",\r\nbye\t\\',
     "nt": "t" * 5000 + "é€😀", "bn": b"\xfb\xff\x00", "vb": b"", "im": bytes(range(256)) * 20,
     "rv": b"12345678", "u": w.Raw(b"abc")},
    {},
    {"ti": 0, "r": 1e20, "f": float("nan"), "m": D("-0.0001"), "n": D("12.5"), "dt": datetime.datetime(9999, 12, 31, 23, 59, 59, 997000),
     "nv": "=1+1", "nt": "x\ud800y\x7f\x01", "bn": b">\x00\x00", "vb": b"@"},
    {"r": -2.5, "f": float("-inf"), "nv": "lone \udc00 é\x7f\x1f 😀", "nc": "+", "im": b"", "nt": "-", "dt": datetime.datetime(2001, 2, 3, 4, 5, 6, 7000)},
    {"r": 3.4028234663852886e38, "f": -0.0, "nv": "@a", "vb": b"\t"},
]
NAMES = [column.name for column in COLUMNS]


def reals(db: tk.SqlceDatabase, table: str) -> set[str]:
    return {column.name for column in db.table_schema(table) if column.type_name == "real"}


def text_of(value: Any, real: bool, bytes_format: str) -> str:
    if isinstance(value, tk.LazyLob):
        value = value.read()
    if isinstance(value, float) and real:
        return float32_text(value)
    return value_text(value, bytes_format)  # type: ignore[arg-type]


def expected_csv(db: tk.SqlceDatabase, table: str, bytes_format: str, options: tamarack.CsvOptions) -> str:
    names = [column.name for column in db.table_schema(table)]
    real = reals(db, table)
    lines = [options.delimiter.join('"' + name.replace('"', '""') + '"' for name in names)] if options.header else []
    for row in db.read_table(table, money_as_decimal=True):
        fields = []
        for name in names:
            value = row[name]
            if value is None:
                fields.append(options.null)
                continue
            text = text_of(value, name in real, bytes_format)
            read = value.read() if isinstance(value, tk.LazyLob) else value
            if options.escape_formulas and isinstance(read, (str, bytes)) and text.startswith(("=", "+", "-", "@", "\t", "\r")):
                text = "'" + text
            fields.append('"' + text.replace('"', '""') + '"')
        lines.append(options.delimiter.join(fields))
    return "".join(line + "\r\n" for line in lines)


def json_string(text: str) -> str:
    return json.dumps(text, ensure_ascii=has_lone_surrogate(text))


def expected_jsonl(db: tk.SqlceDatabase, table: str, bytes_format: str) -> str:
    names = [column.name for column in db.table_schema(table)]
    real = reals(db, table)
    lines = []
    for row in db.read_table(table, money_as_decimal=True):
        parts = []
        for name in names:
            value = row[name]
            read = value.read() if isinstance(value, tk.LazyLob) else value
            if read is None or (isinstance(read, float) and not math.isfinite(read)):
                text = "null"
            elif isinstance(read, (bool, int, float)):
                text = text_of(read, name in real, bytes_format)
            else:
                text = json_string(text_of(read, name in real, bytes_format))
            parts.append(f"{json_string(name)}: {text}")
        lines.append("{" + ", ".join(parts) + "}\n")
    return "".join(lines)


def dumped(db: tk.SqlceDatabase, table: str, fmt: str, bytes_format: str, options: tamarack.CsvOptions | None = None) -> str:
    out = io.StringIO(newline="")
    tamarack.dump_table(db, table, out, fmt, bytes_format, csv_options=options)  # type: ignore[arg-type]
    return out.getvalue()


def float_rows() -> list[tuple[float, float]]:
    """Singles and doubles from random bits (finite ones), and the edges of both."""
    import random
    import struct

    chance = random.Random(24)
    rows = []
    while len(rows) < 400:
        single = struct.unpack("<f", chance.getrandbits(32).to_bytes(4, "little"))[0]
        double = struct.unpack("<d", chance.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(single) and math.isfinite(double):
            rows.append((single, double))
    edges = [1e-45, 1.1754942e-38, 1.17549435e-38, 3.4028235e38, 16777217.0, 9.999999e-5, 1e16, 1e-5, 2**-1074]
    return rows + [(edge, edge) for edge in edges] + [(-edge, -edge) for edge in edges]


@pytest.fixture(scope="module")
def every_type(tmp_path_factory: pytest.TempPathFactory) -> str:
    path, _ = make(tmp_path_factory.mktemp("forms"), w.Table("T", COLUMNS, rows=ROWS),
                   w.Table("Na\ud800me \"q\"", [w.int_("k\udc00ey"), w.real("é")], rows=[(1, 0.5), (None, None)]),
                   w.Table("Floats", [w.real("r"), w.float_("f")], rows=float_rows()))
    return path


CSV_OPTIONS = [
    tamarack.CsvOptions(),
    tamarack.CsvOptions(delimiter=";", header=False, null="NULL", escape_formulas=True),
    tamarack.CsvOptions(delimiter="\t", escape_formulas=True),
    tamarack.CsvOptions(delimiter="§", null="\\N"),
]


@pytest.mark.parametrize("bytes_format", ["base64", "hex"])
@pytest.mark.parametrize("options", CSV_OPTIONS, ids=range(len(CSV_OPTIONS)))
def test_csv_of_every_type_is_the_documented_form(every_type: str, bytes_format: str, options: tamarack.CsvOptions) -> None:
    db = tk.SqlceDatabase(every_type)
    for table in db.list_tables():
        assert dumped(db, table, "csv", bytes_format, options) == expected_csv(db, table, bytes_format, options)


@pytest.mark.parametrize("bytes_format", ["base64", "hex"])
def test_jsonl_of_every_type_is_the_documented_form(every_type: str, bytes_format: str) -> None:
    db = tk.SqlceDatabase(every_type)
    for table in db.list_tables():
        text = dumped(db, table, "jsonl", bytes_format)
        assert text == expected_jsonl(db, table, bytes_format)
        for line in text.splitlines():
            json.loads(line)  # strict JSON, a lone surrogate escaped


def test_a_few_forms_spelled_out(every_type: str) -> None:
    db = tk.SqlceDatabase(every_type)
    text = dumped(db, "T", "csv", "base64", tamarack.CsvOptions(escape_formulas=True))
    first = text.split("\r\n", 1)[1]
    assert first.startswith('"255","-32768","2147483647","-9223372036854775808","true","0.15","0.30000000000000004",'
                            '"922337203685477.5807","-0.000001","0","1753-01-01T00:00:00.000",'
                            '"00112233-4455-6677-8899-aabbccddeeff","ab ","say ""hi"",\r\nbye\t\\",')
    image = tamarack.formats.encode_bytes(bytes(range(256)) * 20, "base64")
    assert f',"\'+/8A","","{image}","MTIzNDU2Nzg=","YWJj"\r\n' + "," * (len(NAMES) - 1) + "\r\n" in first
    jsonl = dumped(db, "T", "jsonl", "hex").splitlines()
    assert '"r": 1e+20, "f": null, "m": "-0.0001", "n": "12.500000"' in jsonl[2]
    assert '"dt": "9999-12-31T23:59:59.997"' in jsonl[2] and '"nt": "x\\ud800y\\u007f\\u0001"' in jsonl[2]
    assert '"nv": "lone \\udc00 \\u00e9\\u007f\\u001f \\ud83d\\ude00"' in jsonl[3]
    assert '"r": 3.4028235e+38, "f": -0.0' in jsonl[4]


def test_a_damaged_row_ends_the_dump_after_the_rows_before_it(tmp_path: Path) -> None:
    from sdf_fixtures import save
    from sdfwriter import damage

    written = w.build(w.Database([w.Table("T", [w.int_("Id"), w.nvarchar("Text", 400)],
                                          rows=[(i, "t" * 300) for i in range(2500)], row_fragments={2100: 3})]))
    db = tk.SqlceDatabase(save(tmp_path, damage.break_row_chain(written, "T", 2100), "damaged.sdf"))
    for fmt in ("csv", "jsonl"):
        out = io.StringIO(newline="")
        with pytest.raises(tk.InvalidSdfError, match="row continuation chain could not be fully resolved"):
            tamarack.dump_table(db, "T", out, fmt)  # type: ignore[arg-type]
        assert out.getvalue().count("\n") == 2100 + (fmt == "csv")


@pytest.mark.parametrize("name", corpus_files())
def test_corpus_dumps_are_the_documented_forms(name: str, corpus_dir: Path) -> None:
    password = load_expected(name).get("password")
    path = str(corpus_dir / f"{name}.sdf")
    db = tk.SqlceDatabase(path, password) if password else tk.SqlceDatabase(path)
    for table in db.list_tables():
        assert dumped(db, table, "csv", "base64") == expected_csv(db, table, "base64", tamarack.CsvOptions()), table
        assert dumped(db, table, "jsonl", "hex") == expected_jsonl(db, table, "hex"), table
