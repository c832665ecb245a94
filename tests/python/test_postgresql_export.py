"""``tamarack.to_postgresql`` and ``tamarack export FILE postgresql://...`` against a real PostgreSQL
server (started by the ``postgres`` fixture): every corpus file value for value, the type
mapping, identity, defaults and keys of a writer-made database of every type, and the failures
that must each end with their own exit status and nothing left behind."""

from __future__ import annotations

import datetime
import decimal
import uuid
from pathlib import Path
from typing import Any

import pytest
import sdfwriter as w

import _tamarack as tk
import tamarack
from conftest import corpus_files, load_expected
from pg_values import expected_rows, loaded_rows
from tamarack.cli import main
from tamarack.cli import errors as cli_errors
from tamarack.postgresql_export import ConnectionLostError, TableExistsError, redact_uri, scrub

dbapi = pytest.importorskip("adbc_driver_postgresql.dbapi")


def connect(server: Any, database: str) -> Any:
    return dbapi.connect(server.uri(database), autocommit=True)


def table_names(server: Any, database: str, schema: str = "public") -> list[str]:
    done = server.psql(database, "-c", f"SELECT tablename FROM pg_tables WHERE schemaname = '{schema}' ORDER BY 1")
    return done.stdout.splitlines()


def assert_loaded_like_source(server: Any, database: str, db: tk.SqlceDatabase,
                              written: list[tamarack.PostgresTable], schema: str = "public") -> None:
    with connect(server, database) as connection, connection.cursor() as cursor:
        for table in written:
            got = loaded_rows(cursor, db, table.name, table.postgresql_name, [c for _, c in table.columns], schema)
            assert got == expected_rows(db, table.name), table.name
            assert table.rows == len(got)


@pytest.mark.parametrize("name", corpus_files())
def test_every_corpus_file_loads_value_for_value(corpus_dir: Path, name: str, postgres: Any, pg_database: str) -> None:
    password = load_expected(name).get("password") or None
    db = tamarack.open(corpus_dir / f"{name}.sdf", password)
    written = tamarack.to_postgresql(db, postgres.uri(pg_database))
    assert [t.name for t in written] == db.list_tables()
    assert_loaded_like_source(postgres, pg_database, db, written)


def test_chinook_answers_with_its_keys(corpus_dir: Path, postgres: Any, pg_database: str) -> None:
    db = tamarack.open(corpus_dir / "chinook-40.sdf")
    tamarack.to_postgresql(db, postgres.uri(pg_database))
    total = postgres.psql(pg_database, "-c", 'select max("Total"), count(*) filter (where "Total" > 20) from "Invoice"')
    assert total.stdout.strip() == "25.86|4"
    keys = postgres.psql(pg_database, "-c", "select constraint_name from information_schema.referential_constraints "
                                            "order by 1")
    expected = sorted(k.name for t in db.list_tables() for k in db.foreign_keys(t))
    assert keys.stdout.split() == expected and len(expected) >= 10
    valid = postgres.psql(pg_database, "-c", "select bool_and(convalidated) from pg_constraint where contype = 'f'")
    assert valid.stdout.strip() == "t"


def test_ddl_in_the_postgresql_dialect_builds_the_schema(corpus_dir: Path, postgres: Any, pg_database: str,
                                                          capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["ddl", str(corpus_dir / "chinook-40.sdf"), "--dialect", "postgresql"]) == 0
    script = capsys.readouterr().out
    done = postgres.psql(pg_database, input_text=script)
    assert done.returncode == 0, done.stderr
    db = tamarack.open(corpus_dir / "chinook-40.sdf")
    assert table_names(postgres, pg_database) == sorted(db.list_tables())
    keys = postgres.psql(pg_database, "-c", "select conname from pg_constraint where contype = 'f' order by 1")
    assert keys.stdout.split() == sorted(k.name for t in db.list_tables() for k in db.foreign_keys(t))
    not_null = postgres.psql(pg_database, "-c", "select count(*) from information_schema.columns "
                             "where table_schema = 'public' and is_nullable = 'NO'")
    assert int(not_null.stdout) == sum(not c.nullable for t in db.list_tables() for c in db.table_schema(t))


def every_type_database(path: Path) -> tk.SqlceDatabase:
    parent_pk = w.primary_key("PK_Parent", ["Id"])
    child_pk = w.primary_key("PK_Child", ["Key"])
    parent = w.Table(
        "Parent",
        [w.int_("Id", nullable=False, identity=(100, 5)), w.nvarchar("Name", 20)],
        rows=[(100, "a"), (105, "b"), (110, None)],
        indexes=[parent_pk[0]],
        constraints=[parent_pk[1]],
    )
    columns = [
        w.int_("Key", nullable=False), w.int_("ParentId"), w.tinyint("Tiny"), w.smallint("Small"),
        w.bigint("Big", default="((7))"), w.bit("Flag", default="((1))"), w.real("Single"), w.float_("Double"),
        w.money("Cash"), w.numeric("Exact", 12, 3), w.datetime_("When", default="(getdate())"),
        w.uniqueidentifier("Guid", rowguid=True, default="(newid())"), w.nchar("Code", 4),
        w.nvarchar("Text", 40, default="('it''s')"), w.ntext("Long"), w.binary("Bin", 4), w.varbinary("VarBin", 10),
        w.image("Picture"), w.datetime_("Later", default="(dateadd(day,1,getdate()))"),
    ]
    guid = uuid.UUID("12345678-1234-5678-9abc-def012345678")
    rows = [
        (1, 100, 255, -32768, 2**63 - 1, True, 0.15, 1e308, decimal.Decimal("-922337203685477.5808"),
         decimal.Decimal("-999999999.999"), datetime.datetime(1753, 1, 1), guid, "ab", "x\0y \ud800 z",
         "Ünïcode テキスト " * 500, b"\x00\x01\x02\x03", b"", bytes(range(256)) * 40, datetime.datetime(9999, 12, 31, 23, 59, 59, 997000)),
        (2, 999, 0, 32767, -(2**63), False, float("inf"), -0.0, decimal.Decimal("922337203685477.5807"),
         decimal.Decimal("0.001"), datetime.datetime(2001, 2, 3, 4, 5, 6, 7000), None, None, "", "", None, b"\xff",
         b"", None),
        {"Key": 3, "Single": float("nan"), "Double": float("-inf")},
    ]
    child = w.Table("Child", columns, rows=rows, indexes=[child_pk[0], w.Index("IX_Child_Text", ["Text"], unique=False)],
                    constraints=[child_pk[1], w.foreign_key("FK_Child_Parent", ["ParentId"], "Parent", "PK_Parent")])
    w.write(w.Database([parent, child]), path)
    return tamarack.open(path)


def test_every_type_identity_defaults_and_keys(tmp_path: Path, postgres: Any, pg_database: str) -> None:
    db = every_type_database(tmp_path / "every.sdf")
    written = tamarack.to_postgresql(db, postgres.uri(pg_database))
    assert_loaded_like_source(postgres, pg_database, db, written)
    warnings = {t.name: " | ".join(t.warnings) for t in written}
    assert "1 row of table Child refers to rows that foreign key FK_Child_Parent does not find: (999)" in warnings["Child"]
    assert "1 value of column Child.Text held U+0000 or a lone surrogate" in warnings["Child"]
    assert "default '(dateadd(day,1,getdate()))' of column Child.Later is left out" in warnings["Child"]
    assert warnings["Parent"] == ""

    columns = postgres.psql(pg_database, "-c", "select column_name, data_type, coalesce(column_default, ''), "
                                               "is_identity, coalesce(identity_start, '') || '/' || "
                                               "coalesce(identity_increment, '') from information_schema.columns "
                                               "where table_name in ('Parent', 'Child') order by table_name, ordinal_position")
    described = {line.split("|")[0]: line.split("|")[1:] for line in columns.stdout.splitlines()}
    assert described["Id"] == ["integer", "", "YES", "100/5"]
    assert described["Tiny"][0] == "smallint" and described["Flag"][:2] == ["boolean", "true"]
    assert described["Cash"][0] == "numeric" and described["When"][:2] == ["timestamp without time zone", "CURRENT_TIMESTAMP"]
    assert described["Guid"][:2] == ["uuid", "gen_random_uuid()"]
    assert described["Text"][1] == "'it''s'::character varying" and described["Big"][1] == "7"
    assert described["Later"][1] == "" and described["Picture"][0] == "bytea"

    # The identity continues after the loaded maximum; the defaults fill a row; the tinyint check holds.
    inserted = postgres.psql(pg_database, "-c", """insert into "Parent" ("Name") values ('c') returning "Id";""")
    assert inserted.stdout.split()[0] == "115"
    filled = postgres.psql(pg_database, "-c", 'insert into "Child" ("Key") values (4) returning "Big", "Flag", '
                                              '"Text", "When" is not null, "Guid" is not null')
    assert filled.stdout.split()[0] == "7|t|it's|t|t"
    refused = postgres.psql(pg_database, "-c", 'insert into "Child" ("Key", "Tiny") values (5, 256)')
    assert refused.returncode != 0 and "check constraint" in refused.stderr
    fk = postgres.psql(pg_database, "-c", "select conname, convalidated from pg_constraint where contype = 'f'")
    assert fk.stdout.strip() == "FK_Child_Parent|f"


def test_broken_keys_are_warned_and_kept(tmp_path: Path, postgres: Any, pg_database: str) -> None:
    index, constraint = w.primary_key("PK_Twice", ["Id"])
    table = w.Table("Twice", [w.int_("Id", nullable=False)], rows=[(1,), (1,)], indexes=[index], constraints=[constraint])
    w.write(w.Database([table]), tmp_path / "twice.sdf")
    (written,) = tamarack.to_postgresql(tmp_path / "twice.sdf", postgres.uri(pg_database))
    assert written.rows == 2 and "rows break the primary key PK_Twice of table Twice" in written.warnings[0]
    assert postgres.psql(pg_database, "-c", 'select count(*) from "Twice"').stdout.strip() == "2"


def test_nulls_in_not_null_columns_are_loaded(tmp_path: Path, postgres: Any, pg_database: str,
                                               monkeypatch: pytest.MonkeyPatch) -> None:
    # The engine stores NULLs in columns declared NOT NULL: such a column is loaded nullable,
    # with a warning; the columns whose values allow it get their NOT NULL after the load.
    monkeypatch.setattr(w.encoding.RowEncoder, "enforce_not_null", False)
    table = w.Table("T", [w.int_("Id", nullable=False), w.nvarchar("Name", 10, nullable=False), w.int_("Free")],
                    rows=[(1, "a", None), (2, None, 5), (3, None, None)])
    w.write(w.Database([table]), tmp_path / "nulls.sdf")
    (written,) = tamarack.to_postgresql(tmp_path / "nulls.sdf", postgres.uri(pg_database))
    assert written.rows == 3
    assert written.warnings == ("column T.Name is declared NOT NULL but 2 rows hold NULL there: it is created nullable",)
    declared = postgres.psql(pg_database, "-c", "select column_name, is_nullable from information_schema.columns "
                             "where table_name = 'T' order by ordinal_position")
    assert declared.stdout.split() == ["Id|NO", "Name|YES", "Free|YES"]
    assert postgres.psql(pg_database, "-c", 'select count(*) from "T" where "Name" is null').stdout.strip() == "2"


def test_names_schema_and_replace(tmp_path: Path, postgres: Any, pg_database: str) -> None:
    long_name = "Ä" * 40  # 80 bytes: PostgreSQL keeps 63
    tables = [
        w.Table('x"; DROP TABLE "y"; --', [w.int_('a"b'), w.nvarchar(long_name, 5), w.nvarchar(long_name + "2", 5)],
                rows=[(1, "p", "q")]),
        w.Table("y", [w.int_("v")], rows=[(2,)]),
    ]
    w.write(w.Database(tables), tmp_path / "names.sdf")
    uri = postgres.uri(pg_database)
    written = tamarack.to_postgresql(tmp_path / "names.sdf", uri, schema="Import Ä")
    assert [c for _, c in written[0].columns] == ['a"b', "Ä" * 31, "Ä" * 30 + "_2"]
    assert table_names(postgres, pg_database, "Import Ä") == ['x"; DROP TABLE "y"; --', "y"]
    with pytest.raises(TableExistsError, match="already exists"):
        tamarack.to_postgresql(tmp_path / "names.sdf", uri, schema="Import Ä")
    postgres.psql(pg_database, "-c", 'update "Import Ä"."y" set "v" = 3')
    tamarack.to_postgresql(tmp_path / "names.sdf", uri, schema="Import Ä", if_exists="replace")
    assert postgres.psql(pg_database, "-c", 'select "v" from "Import Ä"."y"').stdout.strip() == "2"


def test_redaction_of_the_password() -> None:
    uri = "postgresql://me:s%40cret@db.example:5432/app?sslmode=require&password=other"
    assert redact_uri(uri) == "postgresql://me:***@db.example:5432/app?sslmode=require&password=***"
    assert scrub(f"failed for {uri} with s@cret and other\nline two", uri) == (
        f"failed for {redact_uri(uri)} with *** and *** line two")


@pytest.fixture
def small_sdf(tmp_path: Path) -> Path:
    tables = [w.Table(f"T{n}", [w.int_("v"), w.nvarchar("s", 20)], rows=[(i, f"row {i}") for i in range(3000)])
              for n in range(3)]
    w.write(w.Database(tables), tmp_path / "small.sdf")
    return tmp_path / "small.sdf"


def test_failures_have_their_own_status_and_leave_nothing(
    small_sdf: Path, postgres: Any, pg_database: str, capfd: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    good = postgres.uri(pg_database)
    wrong_password = good.replace(postgres.password, "not-the-password")
    cases = [
        (postgres.uri(pg_database).replace(f":{postgres.port}/", ":1/"), cli_errors.EXIT_PG_UNREACHABLE, "cannot reach"),
        (wrong_password, cli_errors.EXIT_PG_LOGIN, "password authentication failed"),
        (postgres.uri("no_such_database"), cli_errors.EXIT_PG_NO_DATABASE, 'database "no_such_database" does not exist'),
    ]
    postgres.psql(pg_database, "-c", 'CREATE TABLE "T2" (x int)')
    cases.append((good, cli_errors.EXIT_PG_TABLE_EXISTS, "table public.T2 already exists"))
    for uri, status, words in cases:
        assert main(["export", str(small_sdf), uri]) == status, words
        out, err = capfd.readouterr()
        assert words in err and len(err.strip().splitlines()) <= 2, err  # the warning about a URI password, the error
        assert postgres.password not in out + err and "not-the-password" not in out + err
        assert err.strip().splitlines()[-1].startswith("tamarack: error: ")
    assert table_names(postgres, pg_database) == ["T2"]

    # Without the password in the URI, libpq takes it from PGPASSWORD; it is shown nowhere.
    monkeypatch.setenv("PGPASSWORD", postgres.password)
    assert main(["export", str(small_sdf), postgres.uri(pg_database, with_password=False), "--if-exists", "replace"]) == 0
    out, err = capfd.readouterr()
    assert "exported 3 tables (9000 rows)" in out and postgres.password not in out + err and err == ""
    assert table_names(postgres, pg_database) == ["T0", "T1", "T2"]


def test_a_connection_dropped_mid_load_leaves_nothing(small_sdf: Path, postgres: Any, pg_database: str) -> None:
    def drop_connection(table: str, done: int, total: int) -> None:
        if table == "T1":
            postgres.psql("postgres", "-c", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                            f"WHERE datname = '{pg_database}' AND pid <> pg_backend_pid()")

    with pytest.raises(ConnectionLostError, match="was lost during the export; nothing was committed") as raised:
        tamarack.to_postgresql(small_sdf, postgres.uri(pg_database), progress=drop_connection, batch_rows=500)
    assert postgres.password not in str(raised.value)
    assert cli_errors.classify(raised.value, str(small_sdf))[0] == cli_errors.EXIT_PG_CONNECTION_LOST
    assert table_names(postgres, pg_database) == []
