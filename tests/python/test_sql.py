"""SQL over .sdf files through DuckDB: ``tamarack.connect`` and ``tamarack sql``.

Every table is a view read when a query scans it, only the columns the scan needs; names are
kept as they are; several files each get a schema; the files are never written."""

from __future__ import annotations

import datetime
import decimal
import hashlib
import json
import os
import select
import shutil
import sys
import time
import uuid
from pathlib import Path
from typing import Any

import pytest
import sdfwriter as w
from conftest import CORPUS, corpus_files, load_expected
from expected_values import decode
from sdfwriter import damage
from test_cli import PASSWORD, run_cli

import tamarack

duckdb = pytest.importorskip("duckdb", reason="tamarack sql needs DuckDB (tamarack[sql])")
pytest.importorskip("pyarrow", reason="tamarack sql needs pyarrow (tamarack[sql])")

from tamarack.sql import connect  # noqa: E402
from tamarack.sql_quoting import quote_identifier  # noqa: E402

EXIT_ERROR, EXIT_USAGE, EXIT_MISSING, EXIT_DAMAGED, EXIT_PASSWORD = 1, 2, 3, 4, 5

ROWS = [
    (1, "Ann", decimal.Decimal("9.9500"), datetime.datetime(2024, 5, 1, 12, 0, 0, 7000), True,
     uuid.UUID(int=7), b"\x00\xff", decimal.Decimal("1.25"), 0.5, "note " * 20),
    (2, 'Bob, "B"', decimal.Decimal("-0.0001"), None, False, None, None, decimal.Decimal("-3.00"), None, None),
    (3, None, None, datetime.datetime(1753, 1, 1), None, None, b"", None, float("inf"), "x" * 9000),
]  # fmt: skip


def shop_tables() -> list[w.Table]:
    columns = [
        w.int_("Order ID", nullable=False), w.nvarchar("Customer Name", 40), w.money("Total"),
        w.datetime_("When"), w.bit("Paid"), w.uniqueidentifier("Guid"), w.varbinary("Raw", 10),
        w.numeric("Rate", 10, 2), w.float_("F"), w.ntext("Notes"),
    ]  # fmt: skip
    return [
        w.Table("Order Details", columns, rows=ROWS),
        w.Table("Customers", [w.int_("Id"), w.nvarchar("Country", 20)], rows=[(1, "USA"), (2, "Chile"), (3, "USA")]),
    ]


@pytest.fixture(scope="module")
def shop(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("sql") / "shop.sdf"
    w.write(w.Database(shop_tables()), path)
    return path


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


# ------------------------------------------------------------------------------ tamarack.connect


def test_every_value_arrives_as_the_reader_gives_it(shop: Path) -> None:
    """Views keep the table's name and columns as they are, and each value its type."""
    con = connect(shop)
    got = con.execute('SELECT * FROM "Order Details"').fetchall()
    names = [column[0] for column in con.description]
    db = tamarack.open(shop)
    assert names == [column.name for column in db.table_schema("Order Details")]
    expected = [
        tuple(value.read() if isinstance(value, tamarack.LazyLob) else value for value in row.values())
        for row in db.read_table("Order Details", money_as_decimal=True)
    ]
    assert got == expected
    # The same table in the schema named by the file's stem.
    assert con.execute('SELECT count(*) FROM shop."Order Details"').fetchone() == (3,)


@pytest.fixture(scope="module")
def damaged(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """Table L's row 1 has a long value that cannot be read; table Broken cannot be walked."""
    lobs = w.Table("L", [w.int_("Id"), w.nvarchar("Name", 10), w.image("Blob")],
                   rows=[(i, f"n{i}", bytes([i]) * 5000) for i in range(4)])  # fmt: skip
    broken = w.Table("Broken", [w.int_("v"), w.nvarchar("s", 100)], rows=[(i, "x" * 50) for i in range(6)],
                     row_fragments={2: 2})  # fmt: skip
    fine = w.Table("Fine", [w.int_("v")], rows=[(7,), (8,)])
    written = w.build(w.Database([lobs, broken, fine]))
    written = damage.break_long_value(written, "L", 1, "Blob", "unmapped_page")
    written = damage.break_row_chain(written, "Broken", 2, "missing_slot")
    path = tmp_path_factory.mktemp("sql-damaged") / "damaged.sdf"
    path.write_bytes(written.data)
    return path


@pytest.mark.parametrize("query, answer", [
    # Only the columns a query uses are read: the unreadable long value is never touched.
    ('SELECT count(*), sum("Id") FROM "L"', [(4, 6)]),
    ('SELECT "Name" FROM "L" WHERE "Id" >= 2 ORDER BY 1', [("n2",), ("n3",)]),
    ('SELECT "Id" FROM "L" WHERE "Name" = \'n1\'', [(1,)]),
    ('SELECT octet_length("Blob") FROM "L" WHERE "Id" = 1', None),
    ('SELECT * FROM "L"', None),
    # A table is read only when a query uses it.
    ('SELECT sum(v) FROM "Fine"', [(15,)]),
    ('SELECT count(*) FROM "Broken"', None),
])  # fmt: skip
def test_a_query_reads_only_what_it_uses(damaged: Path, query: str, answer: list[tuple[Any, ...]] | None) -> None:
    con = connect(damaged)
    if answer is not None:
        assert con.execute(query).fetchall() == answer
        return
    with pytest.raises(duckdb.Error, match="invalid .sdf structure"):
        con.execute(query).fetchall()


def test_several_files_each_in_a_schema(tmp_path: Path, shop: Path) -> None:
    other = tmp_path / "a" / "shop.sdf"  # the same stem in another folder
    other.parent.mkdir()
    w.write(w.Database([w.Table("Customers", [w.int_("Id")], rows=[(10,), (20,)])]), other)
    third = tmp_path / "main.sdf"  # a stem that is DuckDB's own schema
    w.write(w.Database([w.Table("abc", [w.int_("v")], rows=[(1,)]), w.Table("ABC", [w.int_("v")], rows=[(2,)])]), third)
    con = connect([shop, other, third])
    schemas = con.execute(
        "SELECT schema_name, view_name FROM duckdb_views() WHERE NOT internal AND NOT temporary ORDER BY ALL"
    ).fetchall()
    assert schemas == [
        ("main_2", "ABC"), ("main_2", "abc_2"),
        ("shop", "Customers"), ("shop", "Order Details"), ("shop_2", "Customers"),
    ]  # fmt: skip
    assert con.execute('SELECT sum("Id") FROM shop."Customers"').fetchone() == (6,)
    assert con.execute('SELECT sum("Id") FROM shop_2."Customers"').fetchone() == (30,)
    assert con.execute('SELECT v FROM main_2."abc_2"').fetchone() == (1,)


def test_the_file_is_never_written(shop: Path, tmp_path: Path) -> None:
    copy = tmp_path / "copy.sdf"
    shutil.copyfile(shop, copy)
    before = sha256(copy)
    con = connect(copy)
    for statement in ('INSERT INTO "Customers" VALUES (4, \'Peru\')', 'DELETE FROM "Customers"',
                      'UPDATE "Customers" SET "Id" = 0', 'DROP TABLE "Customers"'):  # fmt: skip
        with pytest.raises(duckdb.Error):
            con.execute(statement)
    con.execute('CREATE TABLE mine AS SELECT * FROM "Customers"')  # the query's own table, in memory
    assert con.execute("SELECT count(*) FROM mine").fetchone() == (3,)
    con.close()
    assert sha256(copy) == before


def test_encrypted_file(tmp_path: Path) -> None:
    path = tmp_path / "secret.sdf"
    w.write(w.Database(shop_tables()), path, version=w.VERSION_35, encryption=w.AES128_SHA256, password=PASSWORD)
    with pytest.raises(tamarack.PasswordRequiredError):
        connect(path)
    with pytest.raises(tamarack.InvalidPasswordError):
        connect(path, "wrong")
    assert connect(path, PASSWORD).execute('SELECT count(*) FROM "Customers"').fetchone() == (3,)


# ------------------------------------------------------------------------------------ tamarack sql


QUERY = 'SELECT "Order ID", "Customer Name", "Total", "When", "Paid" FROM "Order Details" ORDER BY 1'


@pytest.mark.parametrize("fmt, expected", [
    ("csv", 'Order ID,Customer Name,Total,When,Paid\r\n1,Ann,9.9500,2024-05-01T12:00:00.007000,true\r\n'
            '2,"Bob, ""B""",-0.0001,,false\r\n3,,,1753-01-01T00:00:00,\r\n'),
    ("jsonl", '{"Order ID": 1, "Customer Name": "Ann", "Total": 9.9500, "When": "2024-05-01T12:00:00.007000", "Paid": true}\n'
              '{"Order ID": 2, "Customer Name": "Bob, \\"B\\"", "Total": -0.0001, "When": null, "Paid": false}\n'
              '{"Order ID": 3, "Customer Name": null, "Total": null, "When": "1753-01-01T00:00:00", "Paid": null}\n'),
    ("json", '[\n  {"Order ID": 1, "Customer Name": "Ann", "Total": 9.9500, "When": "2024-05-01T12:00:00.007000", "Paid": true},\n'
             '  {"Order ID": 2, "Customer Name": "Bob, \\"B\\"", "Total": -0.0001, "When": null, "Paid": false},\n'
             '  {"Order ID": 3, "Customer Name": null, "Total": null, "When": "1753-01-01T00:00:00", "Paid": null}\n]\n'),
    ("table", "Order ID  Customer Name    Total  When                        Paid\n"
              "--------  -------------  -------  --------------------------  -----\n"
              "       1  Ann             9.9500  2024-05-01T12:00:00.007000  true\n"
              "       2  Bob, \"B\"       -0.0001  NULL                        false\n"
              "       3  NULL              NULL  1753-01-01T00:00:00         NULL\n"
              "(3 rows)\n"),
    ("markdown", "| Order ID | Customer Name |   Total | When                       | Paid  |\n"
                 "| -------: | ------------- | ------: | -------------------------- | ----- |\n"
                 "|        1 | Ann           |  9.9500 | 2024-05-01T12:00:00.007000 | true  |\n"
                 "|        2 | Bob, \"B\"      | -0.0001 | NULL                       | false |\n"
                 "|        3 | NULL          |    NULL | 1753-01-01T00:00:00        | NULL  |\n"),
])  # fmt: skip
def test_result_formats(shop: Path, fmt: str, expected: str) -> None:
    result = run_cli("sql", shop, QUERY, "--format", fmt)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == expected
    if fmt in ("json", "jsonl"):
        documents = json.loads(result.stdout) if fmt == "json" else [json.loads(line) for line in result.stdout.splitlines()]
        assert [row["Order ID"] for row in documents] == [1, 2, 3]


@pytest.mark.parametrize("args, stdin, status, output", [
    # Statements from standard input, each shown; statements without rows show nothing.
    ([], b'CREATE TABLE t AS SELECT 1 AS one; SELECT * FROM t; SELECT count(*) AS n FROM "Customers";',
     0, "one\r\n1\r\nn\r\n3\r\n"),
    (["SELECT 1 AS a; SELECT 2 AS b"], None, 0, "a\r\n1\r\nb\r\n2\r\n"),
    (["SELECT * FROM nope"], None, EXIT_ERROR, "Table with name nope does not exist"),
    (["SELEKT 1"], None, EXIT_ERROR, "syntax error"),
    ([], b"", EXIT_USAGE, "give a QUERY, or statements on standard input"),
])  # fmt: skip
def test_statements_and_errors(shop: Path, args: list[str], stdin: bytes | None, status: int, output: str) -> None:
    result = run_cli("sql", shop, *args, "--format", "csv", input=stdin)
    assert result.returncode == status, result.stderr
    assert output in (result.stdout if status == 0 else result.stderr)


def test_files_that_cannot_be_opened(tmp_path: Path, shop: Path, damaged: Path) -> None:
    secret = tmp_path / "secret.sdf"
    w.write(w.Database(shop_tables()), secret, version=w.VERSION_35, encryption=w.AES128_SHA256, password=PASSWORD)
    query = 'SELECT count(*) AS n FROM "Customers"'
    assert run_cli("sql", secret, query).returncode == EXIT_PASSWORD
    opened = run_cli("sql", secret, query, "--format", "csv", env={"TAMARACK_PASSWORD": PASSWORD})
    assert (opened.returncode, opened.stdout) == (0, "n\r\n3\r\n")
    missing = run_cli("sql", tmp_path / "missing.sdf", query)
    assert missing.returncode == EXIT_MISSING and "no such file" in missing.stderr
    # A damaged table fails the query that reads it with the damaged file's status.
    failed = run_cli("sql", damaged, 'SELECT * FROM "Broken"')
    assert failed.returncode == EXIT_DAMAGED and "invalid .sdf structure" in failed.stderr
    both = run_cli("sql", shop, damaged, 'SELECT (SELECT count(*) FROM shop."Customers") + '
                   '(SELECT count(*) FROM damaged."Fine") AS n', "--format", "csv")  # fmt: skip
    assert (both.returncode, both.stdout) == (0, "n\r\n5\r\n")


def test_interactive_prompt_keeps_a_history(shop: Path, tmp_path: Path) -> None:
    import pty
    import subprocess

    env = {k: v for k, v in os.environ.items() if k != "TAMARACK_PASSWORD"} | {"HOME": str(tmp_path)}
    fd, terminal = pty.openpty()
    child = subprocess.Popen([sys.executable, "-m", "tamarack", "sql", str(shop)], stdin=terminal, stdout=terminal,
                             stderr=terminal, env=env, start_new_session=True)  # fmt: skip
    os.close(terminal)
    output = b""
    typed = [b'SELECT sum("Id") * 7\r', b'  AS answer FROM "Customers";\r', b".tables\r", b".quit\r"]
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1.0)
        if not ready:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:  # the child closed the terminal
            break
        if not data:
            break
        output += data
        if typed and output.rstrip().endswith((b"tamarack>", b"...>")):
            os.write(fd, typed.pop(0))
    status = child.wait(timeout=60)
    os.close(fd)
    text = output.decode("utf-8", "replace")
    assert status == 0, text
    assert "answer" in text and "42" in text
    assert '"Order Details"' in text and '"shop"."Customers"' in text
    history = (tmp_path / ".tamarack_sql_history").read_text()
    assert '"Customers";' in history
    assert os.stat(tmp_path / ".tamarack_sql_history").st_mode & 0o777 == 0o600


# ------------------------------------------------------------------------------------ real files


def test_chinook_country_whose_customers_bought_most(corpus_dir: Path) -> None:
    """The country whose customers spent most, by DuckDB through the views, against the same sum
    worked out from the expected rows."""
    expected = load_expected("chinook-40")["tables"]
    country = {row[0]: row[7] for row in expected["Customer"]["rows"]}
    customer_of = {row[0]: row[1] for row in expected["Invoice"]["rows"]}
    totals: dict[str, decimal.Decimal] = {}
    for line in expected["InvoiceLine"]["rows"]:
        invoice, price, quantity = line[1], decode(line[3]), line[4]
        key = country[customer_of[invoice]]
        totals[key] = totals.get(key, decimal.Decimal(0)) + price * quantity
    ranked = sorted(totals.items(), key=lambda item: (-item[1], item[0]))
    query = (
        'SELECT c."Country", sum(l."UnitPrice" * l."Quantity") AS spent FROM "Customer" c '
        'JOIN "Invoice" i ON i."CustomerId" = c."CustomerId" JOIN "InvoiceLine" l ON l."InvoiceId" = i."InvoiceId" '
        "GROUP BY 1 ORDER BY 2 DESC, 1"
    )
    result = run_cli("sql", corpus_dir / "chinook-40.sdf", query, "--format", "csv")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\r\n")
    assert lines[0] == "Country,spent"
    assert lines[1:-1] == [f"{name},{total}" for name, total in ranked]
    assert lines[1] == "USA,523.06"


@pytest.mark.parametrize("name", [n for n in corpus_files() if "encrypted" not in n] or ["(no corpus)"])
def test_row_counts_of_every_real_table(name: str) -> None:
    if not (CORPUS / "expected").is_dir():
        pytest.skip(f"real-file corpus not present at {CORPUS}")
    expected = load_expected(name)["tables"]
    con = connect(CORPUS / f"{name}.sdf")
    counts = {
        table: con.execute(f'SELECT count(*) FROM "{name}".{quote_identifier(view)}').fetchone()[0]
        for table, view in ((t, t) for t in expected)
    }
    assert counts == {table: facts["row_count"] for table, facts in expected.items()}


def test_names_that_are_not_valid_unicode(tmp_path: Path) -> None:
    """A stored name may hold a lone surrogate, which UTF-8 (Arrow's field names, DuckDB's
    names) cannot: it is U+FFFD there, and the table is queried under that name."""
    import pyarrow

    path = tmp_path / "odd.sdf"
    w.write(w.Database([w.Table("odd\ud800name", [w.int_("a\ud800b"), w.nvarchar("t", 20)],
                                rows=[(1, "x\ud800y"), (2, "plain")])]), path)  # fmt: skip
    assert pyarrow.schema(tamarack.open(path).read_arrow("odd\ud800name")).names == ["a\ufffdb", "t"]
    con = connect(path)
    query = 'SELECT "a\ufffdb", t FROM "odd\ufffdname" WHERE "a\ufffdb" > 0 ORDER BY 1'
    assert con.execute(query).fetchall() == [(1, "x\ufffdy"), (2, "plain")]
    result = run_cli("sql", path, query, "--format", "csv")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "a\ufffdb,t\r\n1,x\ufffdy\r\n2,plain\r\n"
    assert "is named" in result.stderr and "odd\ufffdname" in result.stderr
