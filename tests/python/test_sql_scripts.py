"""``tamarack export FILE OUT.sql --dialect ...``: each script run by (or parsed with) a real
component and compared with the source or with the direct export: the PostgreSQL script with
``psql -f``, the SQLite one with the ``sqlite3`` shell, the T-SQL one statement by statement with
sqlglot's T-SQL parser."""

from __future__ import annotations

import datetime
import decimal
import math
import re
import shutil
import sqlite3
import subprocess
import uuid
from pathlib import Path
from typing import Any

import pytest
import sdfwriter as w

import _tamarack as tk
import tamarack
from tamarack.cli import main
from tamarack.formats import datetime_text, float32_text
from tamarack.sql_script import MAX_ROWS_PER_INSERT
from pg_server import tool_environment
from pg_values import expected_rows, loaded_rows
from test_postgresql_export import every_type_database


@pytest.fixture(scope="module")
def every_type(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("every") / "every.sdf"
    every_type_database(path).close()
    return path


@pytest.fixture(scope="module")
def many_rows(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """Enough rows for several INSERT statements, an identity column and a lone surrogate."""
    path = tmp_path_factory.mktemp("many") / "many.sdf"
    table = w.Table("Many", [w.int_("Id", nullable=False, identity=(1, 1)), w.nvarchar("s", 30)],
                    rows=[(i, f"row {i}" if i % 500 else "odd \ud83d\0") for i in range(1, 2501)])
    w.write(w.Database([table]), path)
    return path


def script(source: Path, dialect: str, tmp_path: Path) -> Path:
    out = tmp_path / f"{source.stem}.{dialect}.sql"
    assert main(["export", str(source), str(out), "--dialect", dialect]) == 0
    return out


@pytest.mark.parametrize("source", ["every_type", "many_rows"])
def test_postgresql_script_loads_like_the_direct_export(
    source: str, request: pytest.FixtureRequest, tmp_path: Path, postgres: Any, pg_database: str
) -> None:
    if shutil.which("psql") is None:
        pytest.skip("psql is not installed (scripts/test_packages.sh installs it)")
    path: Path = request.getfixturevalue(source)
    loaded = postgres.psql(pg_database, "-f", str(script(path, "postgresql", tmp_path)))
    assert loaded.returncode == 0, loaded.stderr
    postgres.create_database(pg_database + "_direct")
    db = tamarack.open(path)
    written = tamarack.to_postgresql(db, postgres.uri(pg_database + "_direct"))
    import adbc_driver_postgresql.dbapi as dbapi

    for database in (pg_database, pg_database + "_direct"):
        with dbapi.connect(postgres.uri(database), autocommit=True) as connection, connection.cursor() as cursor:
            for table in written:
                got = loaded_rows(cursor, db, table.name, table.postgresql_name, [c for _, c in table.columns])
                assert got == expected_rows(db, table.name), (database, table.name)
    # The same schema: columns, defaults, identity, keys and indexes.
    describe = ("select table_name, column_name, data_type, column_default, is_identity, identity_start "
                "from information_schema.columns where table_schema = 'public' order by 1, ordinal_position; "
                "select conname, contype, pg_get_constraintdef(oid) from pg_constraint "
                "where connamespace = 'public'::regnamespace order by 1; "
                "select indexname, indexdef from pg_indexes where schemaname = 'public' order by 1")
    assert postgres.psql(pg_database, "-c", describe).stdout == postgres.psql(pg_database + "_direct", "-c", describe).stdout
    identity = 'insert into "Many" ("s") values (\'new\') returning "Id"' if source == "many_rows" else \
        'insert into "Parent" ("Name") values (\'new\') returning "Id"'
    assert postgres.psql(pg_database, "-c", identity).stdout.split()[0] == (
        "2501" if source == "many_rows" else "115")


@pytest.mark.parametrize("source", ["every_type", "many_rows"])
def test_sqlite_script_makes_what_to_sqlite_makes(source: str, request: pytest.FixtureRequest, tmp_path: Path) -> None:
    if shutil.which("sqlite3") is None:
        pytest.skip("the sqlite3 shell is not installed (scripts/test_packages.sh installs it)")
    path: Path = request.getfixturevalue(source)
    from_script = tmp_path / "script.sqlite"
    with open(script(path, "sqlite", tmp_path), "rb") as statements:
        done = subprocess.run(["sqlite3", "-bail", str(from_script)], stdin=statements, capture_output=True,
                              check=False, env=tool_environment())
    assert done.returncode == 0 and done.stderr == b"", done.stderr
    direct = tmp_path / "direct.sqlite"
    tamarack.to_sqlite(path, direct)

    def contents(file: Path) -> list[Any]:
        connection = sqlite3.connect(file)
        connection.text_factory = bytes  # the stored bytes, also of text holding a lone surrogate
        found: list[Any] = list(connection.execute("select type, name, sql from sqlite_schema order by name"))
        for (name,) in connection.execute("select name from sqlite_schema where type = 'table' order by name"):
            table = '"' + name.decode().replace('"', '""') + '"'
            columns = [c[1].decode() for c in connection.execute(f"pragma table_info({table})")]
            selection = ", ".join(f'"{c}", typeof("{c}")' for c in columns)
            found.append(list(connection.execute(f"select {selection} from {table} order by rowid")))
        connection.close()
        return found

    assert contents(from_script) == contents(direct)


def tsql_value(node: Any) -> Any:
    """The value a T-SQL literal expression (as sqlglot parsed it) stands for."""
    from sqlglot import exp

    if isinstance(node, exp.Null):
        return None
    if isinstance(node, exp.National):
        return node.this
    if isinstance(node, exp.Literal):
        return node.this if node.is_string else decimal.Decimal(node.this)
    if isinstance(node, exp.HexString):
        return bytes.fromhex(node.this)
    if isinstance(node, exp.Neg):
        return -tsql_value(node.this)
    if isinstance(node, exp.Paren):
        return tsql_value(node.this)
    if isinstance(node, exp.Add):
        return tsql_value(node.this) + tsql_value(node.expression)
    if isinstance(node, exp.Anonymous) and node.name.upper() == "NCHAR":
        return chr(int(tsql_value(node.expressions[0])))
    if isinstance(node, exp.Cast) and node.to.this == exp.DataType.Type.VARBINARY and tsql_value(node.this) == "":
        return b""
    raise AssertionError(f"not a literal: {node.sql('tsql')}")


def tsql_expected(value: Any, type_name: str) -> Any:
    """A source value as the T-SQL script is documented to write it."""
    if isinstance(value, tk.LazyLob):
        value = value.read()
    if value is None or isinstance(value, (str, bytes)):
        return value
    if isinstance(value, bool):
        return decimal.Decimal(int(value))
    if isinstance(value, int):
        return decimal.Decimal(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            return None  # SQL Server has no NaN or infinity
        return decimal.Decimal(float32_text(value) if type_name == "real" else repr(value))
    if isinstance(value, datetime.datetime):
        return datetime_text(value)
    if isinstance(value, uuid.UUID):
        return str(value)
    return value  # Decimal


@pytest.mark.parametrize("source", ["every_type", "many_rows"])
def test_tsql_script_parses_and_carries_every_value(source: str, request: pytest.FixtureRequest, tmp_path: Path) -> None:
    sqlglot = pytest.importorskip("sqlglot")
    from sqlglot import exp

    path: Path = request.getfixturevalue(source)
    text = script(path, "tsql", tmp_path).read_text(encoding="utf-8")
    statements = sqlglot.parse(text, read="tsql")
    db = tamarack.open(path)
    rows: dict[str, list[tuple[Any, ...]]] = {t: [] for t in db.list_tables()}
    identity_commands: list[str] = []
    creates: list[str] = []
    for statement in statements:
        if isinstance(statement, exp.Insert):
            table = statement.this.this.name
            values = statement.expression.expressions
            assert 0 < len(values) <= MAX_ROWS_PER_INSERT
            rows[table] += [tuple(tsql_value(v) for v in row.expressions) for row in values]
        elif "IDENTITY_INSERT" in statement.sql("tsql"):
            # sqlglot takes "... ON" as a command and "... OFF" as a SET of its own.
            found = re.search(r'IDENTITY_INSERT ["\[](\w+)["\]] (?:AS )?(ON|OFF)', statement.sql("tsql"))
            assert found is not None
            identity_commands.append(f'SET IDENTITY_INSERT "{found[1]}" {found[2]}')
        elif isinstance(statement, exp.Create) and statement.args.get("kind") == "TABLE":
            creates.append(statement.this.this.name)
    for table in db.list_tables():
        kinds = [c.type_name for c in db.table_schema(table)]
        expected = [tuple(tsql_expected(v, k) for v, k in zip(row.values(), kinds, strict=True))
                    for row in db.iterate_table(table, money_as_decimal=True)]
        assert rows[table] == expected, table
    assert sorted(creates) == sorted(db.list_tables())
    identity_tables = ["Many"] if source == "many_rows" else ["Parent"]
    assert identity_commands == [f'SET IDENTITY_INSERT "{t}" {state}' for t in identity_tables for state in ("ON", "OFF")]
    if source == "many_rows":
        assert sum(isinstance(s, exp.Insert) for s in statements) == 3


def test_script_refuses_an_existing_output(many_rows: Path, tmp_path: Path,
                                                       capfd: pytest.CaptureFixture[str]) -> None:
    out = tmp_path / "x.sql"
    out.write_text("keep")
    assert main(["export", str(many_rows), str(out), "--dialect", "tsql"]) == 1
    assert out.read_text() == "keep" and "already exists" in capfd.readouterr().err
    assert main(["export", str(many_rows), str(out), "--dialect", "sqlite", "--force"]) == 0
    assert "wrote 1 table (2500 rows) as sqlite" in capfd.readouterr().out


def test_scripts_load_nulls_that_not_null_columns_hold(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                                        postgres: Any, pg_database: str) -> None:
    # The engine stores NULLs in columns declared NOT NULL: the T-SQL and PostgreSQL scripts
    # create such a column nullable (with a warning) so that they load every row; the other
    # NOT NULL columns keep their declaration.
    import io

    from tamarack.sql_script import write_sql_script

    monkeypatch.setattr(w.encoding.RowEncoder, "enforce_not_null", False)
    table = w.Table("T", [w.int_("Id", nullable=False), w.nvarchar("Name", 10, nullable=False)],
                    rows=[(1, "a"), (2, None), (3, "c")])
    w.write(w.Database([table]), tmp_path / "nulls.sdf")
    db = tamarack.open(tmp_path / "nulls.sdf")
    warning = "column T.Name is declared NOT NULL but 1 row holds NULL there: it is created nullable"
    scripts = {}
    for dialect in ("tsql", "postgresql"):
        out = io.StringIO()
        assert write_sql_script(db, out, dialect) == (3, [warning])
        scripts[dialect] = out.getvalue()
    assert '"Id" int NOT NULL' in scripts["tsql"] and '"Name" nvarchar(10) NULL' in scripts["tsql"]
    if shutil.which("psql") is None:
        pytest.skip("psql is not installed (scripts/test_packages.sh installs it)")
    loaded = postgres.psql(pg_database, input_text=scripts["postgresql"])
    assert loaded.returncode == 0, loaded.stderr
    declared = postgres.psql(pg_database, "-c", "select column_name, is_nullable from information_schema.columns "
                             "where table_name = 'T' order by ordinal_position")
    assert declared.stdout.split() == ["Id|NO", "Name|YES"]
    assert postgres.psql(pg_database, "-c", 'select count(*) from "T"').stdout.strip() == "3"
