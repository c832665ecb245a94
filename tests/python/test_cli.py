"""The ``tamarack`` command, run for real in a subprocess on files made by the test-file writer
and on the real files of the corpus: exports and dumps read back with the standard library equal
to ``read_table`` value for value; errors give their exit status and one line, leave no output
file behind and never show a password."""

from __future__ import annotations

import array
import base64
import csv
import datetime
import decimal
import io
import json
import math
import os
import sqlite3
import subprocess
import sys
import uuid
from pathlib import Path
from typing import Any

import pytest
import sdfwriter as w

import _tamarack as tk
from tamarack.column_types import sqlite_declared_type
from conftest import CORPUS, ROOT, corpus_files, load_expected

EXIT_ERROR, EXIT_USAGE, EXIT_MISSING, EXIT_DAMAGED, EXIT_PASSWORD, EXIT_NO_TABLE = 1, 2, 3, 4, 5, 6

INTEGER_TYPES = {"tinyint", "smallint", "int", "bigint"}
FLOAT_TYPES = {"real", "float"}
DECIMAL_TYPES = {"numeric", "money"}
TEXT_TYPES = {"nchar", "nvarchar", "ntext"}

PASSWORD = "pässwort-42"
WRONG = "not-the-password-4711"


def run_cli(
    *args: object, env: dict[str, str] | None = None, input: bytes | None = None
) -> subprocess.CompletedProcess[str]:
    """Run ``python -m tamarack ARGS`` without a terminal and without TAMARACK_PASSWORD; the
    output is decoded as UTF-8 (lone surrogates kept) with its line ends as written."""
    environment = {k: v for k, v in os.environ.items() if k != "TAMARACK_PASSWORD"}
    environment.update(env or {})
    result = subprocess.run(
        [sys.executable, "-m", "tamarack", *map(str, args)],
        capture_output=True,
        input=input,
        stdin=subprocess.DEVNULL if input is None else None,
        env=environment,
        timeout=600,
    )
    return subprocess.CompletedProcess(
        result.args,
        result.returncode,
        result.stdout.decode("utf-8", "surrogatepass"),
        result.stderr.decode("utf-8"),
    )


# -------------------------------------------------------------------------------- the files


def kitchen_table() -> w.Table:
    """Every column type, NULLs, edge values, text that CSV must quote, lone surrogates, long
    values inline, in page chains, empty, and stored one byte per character."""
    columns = [
        w.int_("Id", nullable=False), w.tinyint("Tiny"), w.smallint("Small"), w.bigint("Big"), w.bit("Flag"),
        w.real("R"), w.float_("F"), w.money("M"), w.numeric("N", 18, 4), w.numeric("Whole", 10, 0),
        w.nchar("Code", 4), w.nvarchar("Name", 100), w.ntext("Notes"), w.binary("Bin", 4),
        w.varbinary("VarBin", 50), w.image("Pic"), w.datetime_("When"), w.uniqueidentifier("Guid"),
        w.rowversion("Ver"), w.unknown("Odd", 21, 4), w.numeric("Fine", 28, 12),
    ]  # fmt: skip
    rows = [
        (1, 200, -32768, -(2**63), True, 1.5, math.pi, decimal.Decimal("-922337203685.4775"),
         decimal.Decimal("-12.3400"), decimal.Decimal("0"), "ab", 'He said "hi", then\r\nleft;',
         "long text, " * 600, b"\x00\x01\x02\x03", b"", bytes(range(256)) * 40,
         datetime.datetime(1753, 1, 1, 0, 0, 0, 3000), uuid.UUID("00010203-0405-0607-0809-0a0b0c0d0e0f"),
         b"\x00" * 7 + b"\x01", w.Raw(b"\x01\x02\x03\x04"), decimal.Decimal("0.000000000001")),
        (2, None, None, None, False, float("nan"), float("inf"), None, None, None, None, "", "", None,
         None, b"", datetime.datetime(9999, 12, 31, 23, 59, 59, 997000), None, None, None,
         decimal.Decimal("-1234567890123456.000000000000")),
        (3, 0, 0, 2**63 - 1, None, -0.0, -1e300, decimal.Decimal("0.0001"), decimal.Decimal("0.0000"),
         decimal.Decimal("-5"), "ü€", "emoji 😀, lone \ud800 surrogate", w.SingleByteText("café, " * 900),
         None, b"\xff", b"\x89PNG", datetime.datetime(2024, 2, 29, 12, 30, 15, 7000),
         uuid.UUID("f47ac10b-58cc-4372-a567-0e02b2c3d479"), None, None, decimal.Decimal("0E-12")),
        (4, None, None, None, None, None, None, None, None, None, None, "x,y\n", w.Utf16Text("ab\udc00z"),
         None, None, bytes(4081), None, None, None, None, None),
    ]  # fmt: skip
    return w.Table("Kitchen", columns, rows=rows)


def small_tables() -> list[w.Table]:
    return [
        w.Table(
            "Colours", [w.int_("Id"), w.nvarchar("Name", 20)], rows=[(1, "red"), (2, "green"), (3, "blue")]
        ),
        w.Table("Empty", [w.int_("Id"), w.ntext("Notes")]),
    ]


def make_files(directory: Path) -> dict[str, Path]:
    files = {name: directory / f"{name}.sdf" for name in ("kitchen", "secret", "broken", "shop")}
    w.write(w.Database([kitchen_table(), *small_tables()]), files["kitchen"])
    w.write(
        w.Database([kitchen_table(), *small_tables()]),
        files["secret"],
        version=w.VERSION_35,
        encryption=w.AES128_SHA256,
        password=PASSWORD,
    )
    # The second table's third row has a broken continuation chain: reading fails mid-table.
    intact = w.build(
        w.Database(
            [
                w.Table("A", [w.int_("v")], rows=[(i,) for i in range(3)]),
                w.Table(
                    "B",
                    [w.int_("v"), w.nvarchar("s", 100)],
                    rows=[(i, "x" * 50) for i in range(6)],
                    row_fragments={2: 2},
                ),
            ]
        )
    )
    w.damage.break_row_chain(intact, "B", 2, "missing_slot").save(files["broken"])
    made = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "make_example.py"), str(files["shop"])],
        capture_output=True,
        text=True,
    )
    assert made.returncode == 0, made.stderr
    return files


@pytest.fixture(scope="module")
def made(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    return make_files(tmp_path_factory.mktemp("made"))


def source(made: dict[str, Path], name: str) -> tuple[Path, str | None]:
    """Path and password of a writer-made file or of a real file of the corpus."""
    if name in made:
        return made[name], PASSWORD if name == "secret" else None
    path = CORPUS / f"{name}.sdf"
    if not path.is_file():
        pytest.skip(f"real-file corpus not present at {CORPUS}")
    return path, load_expected(name).get("password")


def open_source(made: dict[str, Path], name: str) -> tuple[tk.SqlceDatabase, Path, dict[str, str]]:
    path, password = source(made, name)
    db = tk.SqlceDatabase(str(path), password) if password else tk.SqlceDatabase(str(path))
    return db, path, {"TAMARACK_PASSWORD": password} if password else {}


# ------------------------------------------------------------------ reading the outputs back


def plain(value: Any) -> Any:
    """A value as the outputs carry it: long values read whole."""
    return value.read() if isinstance(value, tk.LazyLob) else value


def assert_same(actual: Any, expected: Any, where: str) -> None:
    assert type(actual) is type(expected), f"{where}: {actual!r} is not {expected!r}"
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(actual), where
    elif isinstance(expected, float):
        assert actual == expected and math.copysign(1, actual) == math.copysign(1, expected), where
    elif isinstance(expected, decimal.Decimal):
        assert actual.as_tuple() == expected.as_tuple(), f"{where}: {actual!r} != {expected!r}"
    else:
        assert actual == expected, f"{where}: {actual!r} != {expected!r}"


def from_text(text: str, type_name: str, bytes_form: str = "base64") -> Any:
    """A value back from its documented text form, knowing only the column's type."""
    if type_name in INTEGER_TYPES:
        return int(text)
    if type_name == "bit":
        return {"true": True, "false": False}[text]
    if type_name == "real":
        # a real prints as the shortest text of its 32-bit float, which reads back to that float
        return array.array("f", [float(text)])[0]
    if type_name in FLOAT_TYPES:
        return float(text)
    if type_name in TEXT_TYPES:
        return text
    if type_name in DECIMAL_TYPES:
        assert "E" not in text.upper(), text
        return decimal.Decimal(text)
    if type_name == "uniqueidentifier":
        assert text == str(uuid.UUID(text)), f"not canonical: {text}"
        return uuid.UUID(text)
    if type_name == "datetime":
        return datetime.datetime.fromisoformat(text)
    if bytes_form == "hex":
        return bytes.fromhex(text)
    return base64.b64decode(text, validate=True)


def from_json(value: Any, type_name: str, bytes_form: str) -> Any:
    if value is None or type_name in INTEGER_TYPES or type_name == "bit":
        return value
    if type_name in FLOAT_TYPES:
        return from_text(repr(float(value)), type_name, bytes_form)
    return from_text(value, type_name, bytes_form)


SQLITE_STORAGE = {
    **dict.fromkeys(INTEGER_TYPES | {"bit"}, (int,)),
    "real": (float,), "float": (float,),
    # NUMERIC affinity: a number, an integer when it has no fraction, exact text when a double
    # would lose digits
    "money": (float, int, str), "numeric": (float, int, str),
    **dict.fromkeys(TEXT_TYPES | {"uniqueidentifier", "datetime"}, (str,)),
}  # fmt: skip


def from_sqlite(value: Any, column: tk.ColumnSchema) -> Any:
    type_name = column.type_name
    if value is None:
        return None
    assert type(value) in SQLITE_STORAGE.get(type_name, (bytes,)), f"{type_name} stored as {value!r}"
    if type_name == "bit":
        assert value in (0, 1)
        return bool(value)
    if type_name in DECIMAL_TYPES and not isinstance(value, str):
        # Stored as a number: its digits, at the column's scale.
        return decimal.Decimal(repr(value)).quantize(decimal.Decimal(1).scaleb(-column.scale))
    if isinstance(value, str):
        return from_text(value, type_name)
    return value


def declared_type(db: tk.SqlceDatabase, table: str, column: tk.ColumnSchema) -> str:
    """The engine's type, or INTEGER for an identity column that is the whole primary key."""
    key = db.primary_key(table)
    if column.identity and key is not None and key.columns == [column.name] and column.type_name in INTEGER_TYPES:
        return "INTEGER"
    return sqlite_declared_type(column)


def quoted(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def assert_sqlite_matches(
    db: tk.SqlceDatabase, sqlite_path: Path, renamed: dict[str, str] | None = None
) -> None:
    """Every table of ``db`` is in the SQLite file (under ``renamed[table]`` where it had to be
    renamed), its columns declared with their affinities, equal to ``read_table`` value for value."""
    renamed = renamed or {}
    connection = sqlite3.connect(sqlite_path)
    connection.text_factory = lambda data: data.decode("utf-8", "surrogatepass")
    stored = [row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
    assert sorted(stored) == sorted(renamed.get(t, t) for t in db.list_tables())
    for table in db.list_tables():
        schema = db.table_schema(table)
        name = quoted(renamed.get(table, table))
        declared = [row[2] for row in connection.execute(f"PRAGMA table_info({name})")]
        assert declared == [declared_type(db, table, c) for c in schema], table
        rows = connection.execute(f"SELECT * FROM {name} ORDER BY rowid").fetchall()
        expected_rows = db.read_table(table, money_as_decimal=True)
        row_ids = [c.name for c in schema if declared_type(db, table, c) == "INTEGER"]
        if row_ids:  # an INTEGER PRIMARY KEY is the row id: SQLite keeps the rows in its order
            expected_rows.sort(key=lambda row: row[row_ids[0]])
        assert len(rows) == len(expected_rows), table
        for index, (row, expected) in enumerate(zip(rows, expected_rows, strict=True)):
            for column, stored_value in zip(schema, row, strict=True):
                original = plain(expected[column.name])
                where = f"{table}[{index}].{column.name}"
                if isinstance(original, float) and math.isnan(original):
                    assert stored_value is None, where  # SQLite keeps no NaN
                elif isinstance(original, float) and original == 0:
                    assert stored_value == 0.0, where  # nor the sign of a zero
                else:
                    assert_same(from_sqlite(stored_value, column), original, where)
    connection.close()


def read_csv_keeping_nulls(text: str) -> list[list[str | None]]:
    """The records of a dump, an unquoted empty field (NULL) as None and a quoted one as "": what
    csv.QUOTE_NOTNULL reads from Python 3.13 on (3.12 knows it only when writing), by hand before it."""
    if sys.version_info >= (3, 13):
        return list(csv.reader(io.StringIO(text, newline=""), quoting=csv.QUOTE_NOTNULL))
    records: list[list[str | None]] = []
    record: list[str | None] = []
    at = 0
    while at < len(text):
        if text[at] == '"':
            closing = at + 1
            parts = []
            while True:
                quote = text.index('"', closing)
                parts.append(text[closing:quote])
                if text.startswith('""', quote):
                    parts.append('"')
                    closing = quote + 2
                    continue
                break
            record.append("".join(parts))
            at = quote + 1
        else:
            end = len(text)
            for stop in (",", "\r\n", "\n"):
                found = text.find(stop, at)
                if found != -1:
                    end = min(end, found)
            record.append(text[at:end] or None)
            at = end
        if text.startswith(",", at):
            at += 1
        else:  # the end of a record: \r\n, \n or the end of the text
            at += 2 if text.startswith("\r\n", at) else 1
            records.append(record)
            record = []
    return records


def assert_dump_matches(db: tk.SqlceDatabase, table: str, text: str, fmt: str, bytes_form: str) -> None:
    schema = db.table_schema(table)
    names = [c.name for c in schema]
    if fmt == "csv":
        records = read_csv_keeping_nulls(text)
        assert records[0] == names
        rows = [
            [
                None if field is None else from_text(field, c.type_name, bytes_form)
                for c, field in zip(schema, record, strict=True)
            ]
            for record in records[1:]
        ]
    else:
        assert text.endswith("\n") or text == ""
        objects = [json.loads(line, parse_constant=refuse_constant) for line in text.splitlines()]
        assert all(list(obj) == names for obj in objects)
        rows = [[from_json(obj[c.name], c.type_name, bytes_form) for c in schema] for obj in objects]
    expected_rows = db.read_table(table, money_as_decimal=True)
    assert len(rows) == len(expected_rows), table
    for index, (row, expected) in enumerate(zip(rows, expected_rows, strict=True)):
        for column, value in zip(schema, row, strict=True):
            original = plain(expected[column.name])
            if fmt == "jsonl" and isinstance(original, float) and not math.isfinite(original):
                original = None  # strict JSON has no NaN or infinity
            assert_same(value, original, f"{table}[{index}].{column.name}")


def refuse_constant(name: str) -> Any:
    """For ``json.loads``: NaN, Infinity and -Infinity are not JSON."""
    raise ValueError(f"not strict JSON: {name}")


# ------------------------------------------------------------------ exports and dumps


@pytest.mark.parametrize("name", ["kitchen", "secret", "shop", *corpus_files()])
def test_export_reads_back_equal(made: dict[str, Path], name: str, tmp_path: Path) -> None:
    db, path, env = open_source(made, name)
    out = tmp_path / "out.sqlite"
    result = run_cli("export", path, out, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # no progress bar when stderr is not a terminal
    assert str(out) in result.stdout
    assert_sqlite_matches(db, out)
    assert [p.name for p in tmp_path.iterdir()] == ["out.sqlite"]
    mask = os.umask(0)
    os.umask(mask)
    # Data from an encrypted file is for its owner only; otherwise a new file's usual permissions.
    assert out.stat().st_mode & 0o777 == (0o600 if env else 0o666 & ~mask)


# (file, table) pairs that between them hold every column type and storage form.
DUMP_CASES = [
    ("kitchen", "Kitchen"),
    ("kitchen", "Empty"),
    ("secret", "Colours"),
    ("northwind-40", "Employees"),  # image, ntext, datetime, nchar
    ("northwind-35", "Categories"),  # long values in page chains
    ("musicstore-40", "Albums"),  # numeric
    ("tsort-35-sync", "Client"),  # uniqueidentifier, bigint
    ("movietheatre-40", "Films"),  # bit
    ("northwind-40", "OrderDetails"),  # money, real
    ("umbraco-40", "cmsContentXml"),  # long ntext
]


@pytest.mark.parametrize(
    ("fmt", "bytes_form"), [("csv", "base64"), ("jsonl", "base64"), ("csv", "hex"), ("jsonl", "hex")]
)
@pytest.mark.parametrize(("name", "table"), DUMP_CASES)
def test_dump_parses_back_equal(
    made: dict[str, Path], name: str, table: str, fmt: str, bytes_form: str, tmp_path: Path
) -> None:
    db, path, env = open_source(made, name)
    args = ["dump", path, table, "--format", fmt, "--bytes", bytes_form]
    to_stdout = run_cli(*args, env=env)
    assert to_stdout.returncode == 0, to_stdout.stderr
    out = tmp_path / f"out.{fmt}"
    to_file = run_cli(*args, "-o", out, "--threads", "1", env=env)  # the same text from one thread
    assert to_file.returncode == 0, to_file.stderr
    data = out.read_bytes()
    if fmt == "jsonl":
        data.decode("utf-8")  # strict: JSON Lines is always valid UTF-8
    text = data.decode("utf-8", "surrogatepass")
    assert text == to_stdout.stdout
    assert_dump_matches(db, table, text, fmt, bytes_form)


def test_info_tables_and_schema(made: dict[str, Path]) -> None:
    db, path, _ = open_source(made, "shop")
    info = run_cli("info", path)
    assert info.returncode == 0, info.stderr
    lines = info.stdout.splitlines()
    for expected in (
        "format version:   4.0 (SQLCE_40)",
        "encryption field: 0 (not encrypted)",
        "password needed:  no",
        f"page count:       {path.stat().st_size // 4096}",
        "tables:           3",
        "  Customers   30 rows",
        "  Orders     120 rows",
        "  Products    10 rows",
    ):
        assert expected in lines, info.stdout

    tables = run_cli("tables", path)
    assert tables.stdout.splitlines() == db.list_tables()

    schema = run_cli("schema", path, "Products")
    assert schema.returncode == 0, schema.stderr
    body = [line.split() for line in schema.stdout.splitlines()]
    assert body[0] == ["Products"]
    assert body[1] == ["#", "column", "type", "size", "precision", "scale"]
    columns = db.table_schema("Products")
    assert body[2 : 2 + len(columns)] == [
        [
            str(v)
            for v in (c.ordinal, c.name, c.type_name, c.declared_size, c.precision, c.scale)
            if v is not None
        ]
        + ([] if c.nullable else ["not", "null"])
        for c in columns
    ]
    every = run_cli("schema", path)
    assert [
        line for line in every.stdout.splitlines() if line and not line.startswith(" ")
    ] == db.list_tables()


def test_info_of_an_encrypted_file(made: dict[str, Path]) -> None:
    path = made["secret"]
    without = run_cli("info", path)
    assert without.returncode == EXIT_PASSWORD
    assert "format version:   3.5 (SQLCE_35)" in without.stdout
    assert "encryption field: 3 (encrypted)" in without.stdout
    assert "password needed:  yes" in without.stdout
    assert without.stderr.startswith("tamarack: error: ") and "no password was given" in without.stderr
    with_password = run_cli("info", path, env={"TAMARACK_PASSWORD": PASSWORD})
    assert with_password.returncode == 0, with_password.stderr
    assert "encryption mode:  AES128_SHA256 (matched by the password)" in with_password.stdout
    assert "  Kitchen  4 rows" in with_password.stdout.splitlines()


@pytest.mark.parametrize("password", [None, WRONG], ids=["no password", "wrong password"])
def test_info_json_of_an_encrypted_file_without_its_password(made: dict[str, Path], password: str | None) -> None:
    env = {"TAMARACK_PASSWORD": password} if password is not None else {}
    result = run_cli("info", made["secret"], "--json", env=env)
    assert result.returncode == EXIT_PASSWORD
    facts = json.loads(result.stdout)
    assert "tables" not in facts
    assert facts["format_version_name"] == "SQLCE_35" and facts["encrypted"] is True
    assert facts["encryption_mode"] is None and facts["page_count"] > 1
    assert ("no password was given" if password is None else "wrong password") in facts["error"]
    assert result.stderr.startswith("tamarack: error: ")


def test_a_closed_pipe_ends_the_output_quietly(tmp_path: Path) -> None:
    # `tamarack dump FILE TABLE | head -n 1` under `set -o pipefail`: the reader goes away after
    # the first line, long before the rows (far more than a pipe holds) are written; the command
    # stops writing and reports success.
    path = tmp_path / "long.sdf"
    w.write(w.Database([w.Table("T", [w.int_("v"), w.nvarchar("s", 100)], rows=[(i, "x" * 60) for i in range(20_000)])]), path)
    script = f"set -o pipefail; {sys.executable} -m tamarack dump {path} T | head -n 1"
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("\n") == 1 and result.stderr == ""


# ------------------------------------------------------------------------------- passwords


def test_password_sources_and_the_password_never_shown(made: dict[str, Path], tmp_path: Path) -> None:
    path = made["secret"]
    password_file = tmp_path / "password.txt"
    password_file.write_text(PASSWORD + "\n", encoding="utf-8")
    wrong_file = tmp_path / "wrong.txt"
    wrong_file.write_text(WRONG + "\r\n", encoding="utf-8")
    cases: list[tuple[list[object], dict[str, str], int]] = [
        (["check-password", path, "--password-file", password_file], {}, 0),
        (["--password-file", password_file, "check-password", path], {}, 0),
        (["check-password", path], {"TAMARACK_PASSWORD": PASSWORD}, 0),
        (["check-password", path, "--password", PASSWORD], {}, 0),
        (["check-password", path], {}, EXIT_PASSWORD),
        (["check-password", path, "--password-file", wrong_file], {}, EXIT_PASSWORD),
        (["check-password", path, "--debug"], {"TAMARACK_PASSWORD": WRONG}, EXIT_PASSWORD),
        (["tables", path, "--password", WRONG], {}, EXIT_PASSWORD),
        (["dump", path, "Colours", "--password-file", password_file], {}, 0),
        (["check-password", made["kitchen"], "--password", PASSWORD], {}, 0),  # not encrypted: ignored
        (["tables", made["kitchen"]], {"TAMARACK_PASSWORD": WRONG}, 0),
    ]
    for args, env, status in cases:
        result = run_cli(*args, env=env)
        assert result.returncode == status, (args, result.stderr)
        for secret in (PASSWORD, WRONG):
            assert secret not in result.stdout + result.stderr, args
        assert ("--password" in args) == (
            "warning: a password on the command line is visible" in result.stderr
        )
        if status == EXIT_PASSWORD:
            assert result.stderr.strip().splitlines()[-1].startswith("tamarack: error: ")
            assert ("wrong password" in result.stderr) != ("no password was given" in result.stderr)
    from_stdin = run_cli("check-password", path, "--password-file", "-", input=PASSWORD.encode() + b"\n")
    assert from_stdin.returncode == 0, from_stdin.stderr
    assert PASSWORD not in from_stdin.stdout + from_stdin.stderr


def run_in_terminal(args: list[str], typed: str = "") -> tuple[int, str]:
    """Run the command with a pseudo-terminal as its standard streams; type ``typed`` at the
    password prompt."""
    import pty

    env = {k: v for k, v in os.environ.items() if k != "TAMARACK_PASSWORD"}
    pid, fd = pty.fork()
    if pid == 0:  # the child
        os.execve(sys.executable, [sys.executable, "-m", "tamarack", *args], env)
    output = b""
    sent = not typed
    while True:
        try:
            data = os.read(fd, 4096)
        except OSError:  # the child closed the terminal
            break
        if not data:
            break
        output += data
        if not sent and b"Password for" in output:
            os.write(fd, typed.encode() + b"\n")
            sent = True
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), output.decode("utf-8", "replace")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs a pseudo-terminal")
def test_terminal_prompt_without_echo_and_progress_bar(made: dict[str, Path], tmp_path: Path) -> None:
    status, output = run_in_terminal(["check-password", str(made["secret"])], typed=PASSWORD)
    assert status == 0, output
    assert "Password for" in output and "the password opens" in output
    assert PASSWORD not in output  # neither echoed nor printed
    status, output = run_in_terminal(["check-password", str(made["secret"])], typed=WRONG)
    assert status == EXIT_PASSWORD and "wrong password" in output and WRONG not in output

    out = tmp_path / "shop.sqlite"
    status, output = run_in_terminal(["export", str(made["shop"]), str(out)])
    assert status == 0, output
    assert "[3/3] Products" in output and "10/10" in output  # the bar, on the terminal's stderr
    assert out.is_file()


# --------------------------------------------------------------------------------- errors

ERROR_CASES = [
    # (arguments, exit status, words in the message); {x} names a prepared path
    (["info", "{missing}"], EXIT_MISSING, "cannot open"),
    (["export", "{missing}", "{out}"], EXIT_MISSING, "no such file"),
    (["tables", "{short}"], EXIT_DAMAGED, "not a SQL Server Compact database"),
    (["export", "{ragged}", "{out}"], EXIT_DAMAGED, "damaged"),
    (["export", "{broken}", "{out}"], EXIT_DAMAGED, "damaged"),  # fails in the second table
    (["dump", "{broken}", "B", "-o", "{out}"], EXIT_DAMAGED, "damaged"),  # fails at the third row
    (["dump", "{broken}", "B", "-o", "{existing}", "--force"], EXIT_DAMAGED, "damaged"),
    (["dump", "{secret}", "Colours", "-o", "{out}"], EXIT_PASSWORD, "no password was given"),
    (["decrypt", "{secret}", "{out}", "--password-file", "{wrong}"], EXIT_PASSWORD, "wrong password"),
    (
        ["export", "{secret}", "{out}", "--password-file", "{nofile}"],
        EXIT_MISSING,
        "cannot read password file",
    ),
    (["dump", "{plain}", "colours", "-o", "{out}"], EXIT_NO_TABLE, "no such table: colours"),
    (["schema", "{plain}", "Nope"], EXIT_NO_TABLE, "no such table: Nope"),
    (["export", "{plain}", "{existing}"], EXIT_ERROR, "already exists"),
    (["decrypt", "{plain}", "{existing}"], EXIT_ERROR, "already exists"),
    (["dump", "{plain}", "Colours", "-o", "{existing}"], EXIT_ERROR, "already exists"),
    (["export", "{plain}", "{plain}", "--force"], EXIT_ERROR, "is the input file"),
    (["export", "{plain}", "{nodir}"], EXIT_ERROR, "the directory {nodir_parent} does not exist"),
    (["dump", "{plain}", "Colours", "-o", "{nodir}"], EXIT_ERROR, "the directory {nodir_parent} does not exist"),
    (["decrypt", "{plain}", "{nodir}"], EXIT_ERROR, "the directory {nodir_parent} does not exist"),
    (["dump", "{plain}", "--all"], EXIT_USAGE, "--all needs --to DIR"),
    (["dump", "{plain}", "Colours", "--all", "--to", "{out}"], EXIT_USAGE, "TABLE or --all, not both"),
    (["dump", "{plain}", "Colours", "--delimiter", "ab"], EXIT_USAGE, "delimiter must be one character"),
    (["dump", "{plain}", "Colours", "--null", "a,b"], EXIT_USAGE, "NULL text must not hold"),
    (["dump", "{plain}", "--all", "--to", "{existing}"], EXIT_ERROR, "is not a directory"),
    (["dump", "{plain}"], EXIT_USAGE, "required: TABLE"),
    (["dump", "{plain}", "Colours", "--format", "xml"], EXIT_USAGE, "invalid choice"),
    (["dump", "{plain}", "Colours", "--threads", "0"], EXIT_USAGE, "must be at least 1"),
    (["frobnicate", "{plain}"], EXIT_USAGE, "invalid choice"),
    (["tables", "{plain}", "--password", "x", "--password-file", "{wrong}"], EXIT_USAGE, "not both"),
]


@pytest.mark.parametrize(("args", "status", "words"), ERROR_CASES)
def test_errors_have_their_status_one_line_and_leave_nothing_behind(
    made: dict[str, Path], args: list[str], status: int, words: str, tmp_path: Path
) -> None:
    existing = tmp_path / "existing.out"
    existing.write_bytes(b"keep me")
    wrong = tmp_path / "wrong.txt"
    wrong.write_text(WRONG + "\n", encoding="utf-8")
    plain_copy = tmp_path / "plain.sdf"
    plain_copy.write_bytes(made["kitchen"].read_bytes())
    short = tmp_path / "short.sdf"
    short.write_bytes(b"\0" * 100)
    ragged = tmp_path / "ragged.sdf"
    ragged.write_bytes(made["kitchen"].read_bytes()[:10000])
    paths = {
        "missing": tmp_path / "missing.sdf",
        "out": tmp_path / "out.file",
        "existing": existing,
        "wrong": wrong,
        "nofile": tmp_path / "no-password-file",
        "nodir": tmp_path / "no-such-dir" / "out.sqlite",
        "nodir_parent": tmp_path / "no-such-dir",
        "plain": plain_copy,
        "short": short,
        "ragged": ragged,
        "broken": made["broken"],
        "secret": made["secret"],
    }
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    result = run_cli(*[a.format(**paths) for a in args])
    assert result.returncode == status, result.stderr
    lines = result.stderr.strip().splitlines()
    if status == EXIT_USAGE:
        assert lines[0].startswith("usage: tamarack") and "error:" in lines[-1]
    else:
        assert len(lines) == 1 and lines[0].startswith("tamarack: error: "), result.stderr
    assert words.format(**paths) in result.stderr
    assert "Traceback" not in result.stderr
    assert WRONG not in result.stdout + result.stderr
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before  # nothing new, nothing changed


def test_debug_shows_the_traceback_and_help_the_exit_codes() -> None:
    result = run_cli("tables", "/nonexistent/dir/file.sdf", "--debug")
    assert result.returncode == EXIT_MISSING
    assert "Traceback" in result.stderr and result.stderr.strip().splitlines()[-1].startswith(
        "tamarack: error: "
    )
    help_text = run_cli("--help")
    assert help_text.returncode == 0
    for line in (
        "3  the .sdf file",
        "4  the file is damaged",
        "5  the file is encrypted",
        "6  no such table",
    ):
        assert line in help_text.stdout


# ----------------------------------------------------------------------------- decrypt


def test_decrypt_writes_a_plain_copy_and_replaces_only_with_force(
    made: dict[str, Path], tmp_path: Path
) -> None:
    path = made["secret"]
    env = {"TAMARACK_PASSWORD": PASSWORD}
    out = tmp_path / "plain.sdf"
    result = run_cli("decrypt", path, out, env=env)
    assert result.returncode == 0, result.stderr
    assert out.stat().st_size == path.stat().st_size
    assert out.stat().st_mode & 0o077 == 0  # data from an encrypted file: owner only
    assert tk.SqlceDatabase.get_encryption_mode_from_file(str(out)) == tk.EncryptionMode.NONE
    copy, original = tk.SqlceDatabase(str(out)), tk.SqlceDatabase(str(path), PASSWORD)
    assert copy.list_tables() == original.list_tables()
    for table in original.list_tables():
        rows, expected_rows = copy.read_table(table), original.read_table(table)
        assert len(rows) == len(expected_rows)
        for row, expected in zip(rows, expected_rows, strict=True):
            assert list(row) == list(expected)
            for column in expected:
                assert_same(plain(row[column]), plain(expected[column]), f"{table}.{column}")

    out.write_bytes(b"older")
    refused = run_cli("decrypt", path, out, env=env)
    assert refused.returncode == EXIT_ERROR and out.read_bytes() == b"older"
    forced = run_cli("decrypt", path, out, "--force", env=env)
    assert forced.returncode == 0, forced.stderr
    assert out.stat().st_size == path.stat().st_size
    assert sorted(p.name for p in tmp_path.iterdir()) == ["plain.sdf"]
