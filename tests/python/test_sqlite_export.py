"""``tamarack.to_sqlite`` through the API: names from the file stay names, progress is reported,
a failure leaves nothing behind, and tables and images are streamed rather than read whole."""

from __future__ import annotations

import io
import sqlite3
import sys
from pathlib import Path

import pytest
import sdfwriter as w

import _tamarack as tk
import tamarack
from test_cli import assert_dump_matches, assert_sqlite_matches, make_files, run_cli


@pytest.fixture(scope="module")
def made(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    return make_files(tmp_path_factory.mktemp("made"))


HOSTILE_TABLES = {
    # name in the file: name SQLite gets
    "CASE": "CASE",
    "Case": "Case_2",  # SQLite compares names without ASCII case
    "sqlite_master": "_sqlite_master",  # names starting with sqlite_ are SQLite's own
    'x"; DROP TABLE "CASE"; --': 'x"; DROP TABLE "CASE"; --',
    "Äpfel": "Äpfel",  # SQLite folds ASCII letters only: these two do not clash
    "äpfel": "äpfel",
    "Ünïcode テーブル": "Ünïcode テーブル",
}


@pytest.fixture(scope="module")
def hostile(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("hostile") / "hostile.sdf"
    tables = [
        w.Table('x"; DROP TABLE "CASE"; --', [w.int_('a"b'), w.nvarchar("rowid", 10)], rows=[(1, "'); --")]),
        w.Table(
            "Case", [w.int_("Name"), w.nvarchar("NAME", 10), w.nvarchar("name_2", 5)], rows=[(1, "a", "b")]
        ),
        w.Table("CASE", [w.int_("v")], rows=[(2,)]),
        w.Table("sqlite_master", [w.int_("v"), w.image("img")], rows=[(3, b"\x00" * 9000)]),
        w.Table("Counts", [w.int_("n")], rows=[(n,) for n in range(1201)]),
        w.Table("Äpfel", [w.int_("v")], rows=[(4,)]),
        w.Table("äpfel", [w.int_("v")], rows=[(5,)]),
        w.Table(
            "Ünïcode テーブル",
            [w.nvarchar("列", 10), w.nvarchar("Ä", 5), w.nvarchar("ä", 5)],
            rows=[("値", "A", "a")],
        ),
    ]
    w.write(w.Database(tables), path)
    return path


def test_names_from_the_file_stay_names(hostile: Path, tmp_path: Path) -> None:
    out = tmp_path / "out.sqlite"
    written = tamarack.to_sqlite(hostile, out)
    db = tk.SqlceDatabase(str(hostile))
    renamed = {t.name: t.sqlite_name for t in written}
    assert renamed == {**HOSTILE_TABLES, "Counts": "Counts"}
    case = next(t for t in written if t.name == "Case")
    assert case.columns == (("Name", "Name"), ("NAME", "NAME_2"), ("name_2", "name_2_2"))
    assert_sqlite_matches(db, out, renamed)
    connection = sqlite3.connect(out)
    for table in written:
        quoted = '"' + table.sqlite_name.replace('"', '""') + '"'
        columns = [row[1] for row in connection.execute(f"PRAGMA table_info({quoted})")]
        assert columns == [sqlite_name for _, sqlite_name in table.columns]
    assert connection.execute("PRAGMA integrity_check").fetchone() == ("ok",)

    result = run_cli("export", hostile, tmp_path / "cli.sqlite")
    assert result.returncode == 0, result.stderr
    assert "tamarack: warning: table Case is named Case_2 in SQLite" in result.stderr
    assert "tamarack: warning: column Case.NAME is named NAME_2 in SQLite" in result.stderr


def test_progress_and_failures(hostile: Path, tmp_path: Path) -> None:
    out = tmp_path / "out.sqlite"
    events: list[tamarack.ExportProgress] = []
    tamarack.to_sqlite(str(hostile), str(out), progress=events.append)
    counts = [(e.table_index, e.rows_done, e.rows_total) for e in events if e.table == "Counts"]
    assert counts == [(3, 0, 1201), (3, 500, 1201), (3, 1000, 1201), (3, 1201, 1201)]
    assert {e.table_count for e in events} == {8}
    for index in range(1, 9):
        mine = [e for e in events if e.table_index == index]
        done = [e.rows_done for e in mine]
        assert done[0] == 0 and done == sorted(done) and done[-1] == mine[-1].rows_total

    with pytest.raises(FileExistsError):
        tamarack.to_sqlite(hostile, out)

    def stop_in_the_third_table(progress: tamarack.ExportProgress) -> None:
        if progress.table_index == 3:
            raise KeyboardInterrupt

    before = out.read_bytes()
    with pytest.raises(KeyboardInterrupt):
        tamarack.to_sqlite(hostile, out, progress=stop_in_the_third_table, overwrite=True)
    assert out.read_bytes() == before
    with pytest.raises(KeyboardInterrupt):
        tamarack.to_sqlite(hostile, tmp_path / "new.sqlite", progress=stop_in_the_third_table)
    assert [p.name for p in tmp_path.iterdir()] == ["out.sqlite"]


def test_tables_are_walked_and_images_streamed(
    made: dict[str, Path], hostile: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    def no_read_table(self: tk.SqlceDatabase, table_name: str) -> list[dict[str, object]]:
        raise AssertionError("a whole table was read")

    read = tk.LazyLob.read

    def read_text_only(self: tk.LazyLob) -> str | bytes:
        value = read(self)
        assert isinstance(value, str), "an image was read whole"
        return value

    monkeypatch.setattr(tk.SqlceDatabase, "read_table", no_read_table)
    monkeypatch.setattr(tk.LazyLob, "read", read_text_only)
    sources = {"kitchen": tk.SqlceDatabase(str(made["kitchen"])), "hostile": tk.SqlceDatabase(str(hostile))}
    dumps = {}
    for name, db in sources.items():
        tamarack.to_sqlite(db, tmp_path / f"{name}.sqlite")
        for table in db.list_tables():
            out = io.StringIO(newline="")
            assert tamarack.dump_table(db, table, out, "jsonl") == db.row_count(table)
            dumps[name, table] = out.getvalue()
    monkeypatch.undo()
    for name, db in sources.items():
        assert_sqlite_matches(
            db, tmp_path / f"{name}.sqlite", {t: HOSTILE_TABLES.get(t, t) for t in db.list_tables()}
        )
    for (name, table), text in dumps.items():
        assert_dump_matches(sources[name], table, text, "jsonl", "base64")


def test_export_into_an_open_connection(made: dict[str, Path], tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    db = tamarack.open(made["kitchen"])
    connection = sqlite3.connect(":memory:")  # the default, legacy transaction control
    connection.text_factory = lambda data: data.decode("utf-8", "surrogatepass")
    written = tamarack.to_sqlite(db, connection)
    assert [t.name for t in written] == db.list_tables()
    assert connection.isolation_level == "" and not connection.in_transaction
    copy = tmp_path / "copy.sqlite"
    with sqlite3.connect(copy) as target:
        connection.backup(target)
    assert_sqlite_matches(db, copy)

    # The names are taken now: a second export refuses before writing anything.
    before = connection.execute("SELECT count(*) FROM sqlite_schema").fetchone()
    with pytest.raises(ValueError, match="already has a table or index named 'Colours'"):
        tamarack.to_sqlite(db, connection)
    assert connection.execute("SELECT count(*) FROM sqlite_schema").fetchone() == before

    connection.execute("CREATE TABLE t (x)")
    connection.execute("INSERT INTO t VALUES (1)")  # opens a transaction in legacy mode
    with pytest.raises(ValueError, match="transaction open"):
        tamarack.to_sqlite(tamarack.open(made["shop"]), connection)
    connection.close()

    monkeypatch.chdir(tmp_path)
    assert sum(t.rows for t in tamarack.to_sqlite(made["shop"], ":memory:")) > 0
    assert not (tmp_path / ":memory:").exists()


def test_a_failing_table_is_rolled_back_in_a_connection(made: dict[str, Path]) -> None:
    if sys.version_info >= (3, 12):
        connection = sqlite3.connect(":memory:", autocommit=True)
    else:  # autocommit came with 3.12; the legacy mode's equivalent
        connection = sqlite3.connect(":memory:", isolation_level=None)
    with pytest.raises(tk.InvalidSdfError):
        tamarack.to_sqlite(made["broken"], connection)
    # Table A was written whole; B failed at its third row and left nothing.
    tables = [row[0] for row in connection.execute("SELECT name FROM sqlite_schema")]
    assert tables == ["A"] and connection.execute("SELECT count(*) FROM A").fetchone() == (3,)
    assert not connection.in_transaction
