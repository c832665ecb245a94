"""Many files at once: ``tamarack export PATH... --to OUT_DIR`` run for real over a tree of
writer-made files, good and bad; every good file exported whole, every bad one reported with its
kind, the exit status 1, nothing left half-written, and a run resumed after an interruption."""

from __future__ import annotations

import csv
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest
import sdfwriter as w

import _tamarack as tk
from tamarack import batch
from tamarack.names import table_file_names

PASSWORD = "pässwort-42"
OTHER = "other-secret-7"


def table(name: str, rows: int, offset: int = 0) -> w.Table:
    return w.Table(
        name,
        [w.int_("Id"), w.nvarchar("Name", 30), w.ntext("Notes")],
        rows=[(offset + i, f"name {offset + i}", "long " * 80 if i % 7 == 0 else None) for i in range(rows)],
    )


def write(path: Path, *tables: w.Table, **options: Any) -> w.WrittenFile:
    path.parent.mkdir(parents=True, exist_ok=True)
    return w.write(w.Database(list(tables)), path, **options)


FAULTS_SCRIPT = str(Path(__file__).with_name("batch_faults.py"))


def tamarack_command(faults: str | None) -> list[str]:
    """The command line of ``tamarack``; with ``faults`` (``hang=NAME;crash=NAME``), one whose
    batch workers hang or crash on those inputs (see ``batch_faults``)."""
    if faults is None:
        return [sys.executable, "-m", "tamarack"]
    return [sys.executable, FAULTS_SCRIPT, faults]


def run_cli(*args: object, env: dict[str, str] | None = None, faults: str | None = None) -> subprocess.CompletedProcess[str]:
    environment = {k: v for k, v in os.environ.items() if k != "TAMARACK_PASSWORD"}
    environment.update(env or {})
    return subprocess.run(
        [*tamarack_command(faults), *map(str, args)],
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
        env=environment,
        timeout=300,
    )


def leftovers(root: Path) -> list[Path]:
    """Temporary outputs anywhere below root."""
    return [p for p in root.rglob(".*") if p.name.endswith((".part", ".old"))]


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    """in/: plain files (one with an upper-case suffix, in a subdirectory), files encrypted
    with the mapped password, with a wrong one in the map and with none, a damaged file, a file
    that is no database, and a file that is not named .sdf (not an input)."""
    root = tmp_path / "in"
    write(root / "plain.sdf", table("Orders", 120), table("Empty", 0))
    write(root / "site" / "deep" / "More.SDF", table("Orders", 40, 1000))
    encryption = {"encryption": w.AES128_SHA256, "password": PASSWORD}
    write(root / "site" / "locked.sdf", table("Secrets", 25), **encryption)
    write(root / "named.sdf", table("Secrets", 5), encryption=w.AES256_SHA512, password=OTHER)
    write(root / "wrong.sdf", table("Secrets", 5), **encryption)
    write(root / "nopass.sdf", table("Secrets", 5), **encryption)
    damaged = write(tmp_path / "scratch" / "damaged.sdf", table("Orders", 300))
    w.damage.break_row_chain(damaged, "Orders", 250, "loop").save(root / "damaged.sdf")
    (root / "notadb.sdf").write_text("id,name\n1,not a database\n")
    (root / "zeros.sdf").write_bytes(bytes(3 * 4096))
    (root / "readme.txt").write_text("not an input")
    passwords = tmp_path / "passwords.json"
    passwords.write_text(
        json.dumps({"in/site/locked.sdf": PASSWORD, "named.sdf": OTHER, "wrong.sdf": "not-it"}),
        encoding="utf-8",
    )
    passwords.chmod(0o600)
    return root


GOOD = {
    "plain.sdf": ("plain", None),
    "site/deep/More.SDF": ("site/deep/More", None),
    "site/locked.sdf": ("site/locked", PASSWORD),
    "named.sdf": ("named", OTHER),
}
BAD = {
    "wrong.sdf": "wrong-password",
    "nopass.sdf": "password-required",
    "damaged.sdf": "damaged",
    "notadb.sdf": "not-a-database",
    "zeros.sdf": "not-a-database",
}


def expected_tables(path: Path, password: str | None) -> dict[str, list[dict[str, Any]]]:
    db = tk.SqlceDatabase(str(path), password) if password else tk.SqlceDatabase(str(path))
    return {
        name: [{k: v.read() if isinstance(v, tk.LazyLob) else v for k, v in row.items()} for row in db.read_table(name)]
        for name in db.list_tables()
    }


def exported_tables(output: Path, fmt: str) -> dict[str, list[dict[str, Any]]]:
    """The tables of one output read back as dicts of text or integers, as each format has them."""
    if fmt == "sqlite":
        connection = sqlite3.connect(output)
        connection.row_factory = sqlite3.Row
        names = [r[0] for r in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        tables = {name: [dict(r) for r in connection.execute(f'SELECT * FROM "{name}"')] for name in names}
        connection.close()
        return tables
    tables = {}
    for file in sorted(output.iterdir()):
        with file.open(encoding="utf-8", newline="") as handle:
            if fmt == "csv":
                rows = list(csv.DictReader(handle))
                tables[file.stem] = [{k: (int(v) if k == "Id" else v or None) for k, v in r.items()} for r in rows]
            elif fmt == "jsonl":
                tables[file.stem] = [json.loads(line) for line in handle]
            else:
                import pyarrow.parquet as pq

                tables[file.stem] = pq.read_table(file).to_pylist()
    return tables


def has_pyarrow() -> bool:
    try:
        import pyarrow.parquet  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.parametrize(
    "fmt",
    [
        "sqlite",
        "csv",
        "jsonl",
        pytest.param("parquet", marks=pytest.mark.skipif(not has_pyarrow(), reason="pyarrow is not installed")),
    ],
)
def test_a_tree_of_good_and_bad_files(tree: Path, tmp_path: Path, fmt: str) -> None:
    out = tmp_path / "out"
    summary_path = tmp_path / "summary.json"
    result = run_cli(
        "export", tree, "--to", out, "--format", fmt, "--jobs", "2",
        "--password-map", tmp_path / "passwords.json", "--summary", summary_path,
    )  # fmt: skip
    assert result.returncode == 1, result.stderr
    summary = json.loads(summary_path.read_text(encoding="utf-8"))
    by_input = {Path(f["input"]).relative_to(tree).as_posix(): f for f in summary["files"]}
    assert set(by_input) == set(GOOD) | set(BAD)
    suffix = ".sqlite" if fmt == "sqlite" else ""
    for name, (stem, password) in GOOD.items():
        entry = by_input[name]
        output = out / (stem + suffix)
        assert entry["status"] == "exported" and entry["output"] == str(output), entry
        expected = expected_tables(tree / name, password)
        got = exported_tables(output, fmt)
        assert got == expected, name
        assert entry["tables"] == len(expected)
        assert entry["rows"] == sum(len(rows) for rows in expected.values())
        assert entry["bytes"] > 0 and entry["seconds"] >= 0
    for name, kind in BAD.items():
        entry = by_input[name]
        assert (entry["status"], entry["kind"]) == ("failed", kind), entry
        assert entry["error"]
        assert f"{tree / name}: {kind}:" in result.stderr
        assert not os.path.lexists(out / Path(name).with_suffix(suffix))
    assert summary["totals"] == {
        "files": 9, "exported": 4, "skipped": 0, "failed": 5,
        "tables": 5, "rows": 190, "bytes": summary["totals"]["bytes"],
    }  # fmt: skip
    assert "exported 4 of 9 files" in result.stdout
    assert all(line.startswith("tamarack: error: ") for line in result.stderr.splitlines())  # no bar
    assert leftovers(out) == []
    assert PASSWORD not in result.stdout + result.stderr + summary_path.read_text(encoding="utf-8")


def test_every_file_exported_exits_0_and_a_map_others_can_read_is_warned_about(tree: Path, tmp_path: Path) -> None:
    passwords = tmp_path / "passwords.json"
    passwords.chmod(0o644)
    result = run_cli(
        "export", tree / "plain.sdf", tree / "site", "--to", tmp_path / "out", "--password-map", passwords
    )
    assert result.returncode == 0, result.stderr
    assert "can be read by other users" in result.stderr
    # A file named directly lands at its name; a directory's files at their path below it.
    assert sorted(p.relative_to(tmp_path / "out").as_posix() for p in (tmp_path / "out").rglob("*.sqlite")) == [
        "deep/More.sqlite", "locked.sqlite", "plain.sqlite",
    ]  # fmt: skip


def test_one_password_for_all_and_the_map_wins(tree: Path, tmp_path: Path) -> None:
    passwords = tmp_path / "passwords.json"
    result = run_cli(
        "export", tree / "named.sdf", tree / "nopass.sdf", tree / "wrong.sdf", "--to", tmp_path / "out",
        "--password-map", passwords, env={"TAMARACK_PASSWORD": PASSWORD},
    )  # fmt: skip
    assert result.returncode == 1
    assert (tmp_path / "out" / "named.sqlite").exists()  # from the map
    assert (tmp_path / "out" / "nopass.sqlite").exists()  # the one password
    assert "wrong.sdf: wrong-password" in result.stderr  # the map's wrong password is not retried


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs a pseudo-terminal")
def test_on_a_terminal_one_prompt_for_all_and_a_bar_of_files(tree: Path, tmp_path: Path) -> None:
    pytest.importorskip("tqdm", reason="the bar needs tqdm")
    from test_cli import run_in_terminal

    out = tmp_path / "out"
    status, output = run_in_terminal(
        ["export", str(tree / "site"), str(tree / "nopass.sdf"), "--to", str(out), "--jobs", "2"], typed=PASSWORD
    )
    assert status == 0, output
    assert output.count("Password for") == 1 and PASSWORD not in output
    assert "files" in output and "rows/s" in output and "3/3" in output
    assert (out / "nopass.sqlite").exists() and (out / "locked.sqlite").exists()


def test_a_hanging_and_a_crashing_file_fail_alone(tree: Path, tmp_path: Path) -> None:
    summary_path = tmp_path / "summary.json"
    # The emulated stages (scripts/test_emulated_python.sh) run many times slower than a native run
    # and say how much in TAMARACK_TEST_TIME_SCALE: a worker there needs longer to start.
    limit = round(2 * float(os.environ.get("TAMARACK_TEST_TIME_SCALE", "1")))
    result = run_cli(
        "export", tree / "plain.sdf", tree / "named.sdf", tree / "site" / "deep", "--to", tmp_path / "out",
        "--jobs", "2", "--timeout", str(limit), "--summary", summary_path, "--password-map", tmp_path / "passwords.json",
        faults="hang=plain.sdf;crash=named.sdf",
    )  # fmt: skip
    assert result.returncode == 1, result.stderr
    files = {Path(f["input"]).name: f for f in json.loads(summary_path.read_text())["files"]}
    assert files["plain.sdf"]["kind"] == "timeout"
    assert limit <= files["plain.sdf"]["seconds"] < 15 * limit
    assert files["named.sdf"]["kind"] == "crashed"
    assert files["More.SDF"]["status"] == "exported"
    assert leftovers(tmp_path / "out") == []


def test_resume_after_an_interrupted_run(tree: Path, tmp_path: Path) -> None:
    out = tmp_path / "out"
    inputs = [tree / "plain.sdf", tree / "site" / "deep" / "More.SDF", tree / "named.sdf"]
    environment = {k: v for k, v in os.environ.items() if k != "TAMARACK_PASSWORD"}
    # One worker; the second file hangs, so the run is caught after the first is complete.
    process = subprocess.Popen(
        [*tamarack_command("hang=More.SDF"), "export", *inputs, "--to", out, "--jobs", "1",
         "--summary", tmp_path / "first.json"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, text=True,
    )  # fmt: skip
    try:
        deadline = time.monotonic() + 60
        while not (out / "plain.sqlite").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert (out / "plain.sqlite").exists()
        time.sleep(0.3)  # the worker is inside the hanging file by now
        process.send_signal(signal.SIGTERM)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 130, stderr
    assert "--skip-existing" in stderr
    assert "exported 1 of 3 files" in stdout  # the inputs an interruption left are counted
    first = json.loads((tmp_path / "first.json").read_text())
    assert first["interrupted"] is True
    assert [Path(f["input"]).name for f in first["files"]] == ["plain.sdf"]
    assert leftovers(out) == []
    done = (out / "plain.sqlite").stat()

    result = run_cli(
        "export", *inputs, "--to", out, "--skip-existing", "--summary", tmp_path / "second.json",
        "--password-map", tmp_path / "passwords.json",
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    second = {Path(f["input"]).name: f["status"] for f in json.loads((tmp_path / "second.json").read_text())["files"]}
    assert second == {"plain.sdf": "skipped", "More.SDF": "exported", "named.sdf": "exported"}
    assert (out / "plain.sqlite").stat().st_mtime_ns == done.st_mtime_ns
    assert exported_tables(out / "More.sqlite", "sqlite") == expected_tables(tree / "site" / "deep" / "More.SDF", None)


@pytest.mark.parametrize("fmt", batch.FORMATS)
def test_outputs_of_an_encrypted_file_are_owner_only_from_their_first_byte(
    tree: Path, tmp_path: Path, fmt: batch.BatchFormat
) -> None:
    """Decrypted data is never readable by others, not even while it is being written."""
    if fmt in ("parquet", "xlsx"):  # both are written from Arrow batches
        pytest.importorskip("pyarrow")
    out = tmp_path / "out"
    [task] = batch.prepare([tree / "site" / "locked.sdf"], out, fmt, PASSWORD).tasks
    seen: dict[str, int] = {}

    def modes(rows: int) -> None:
        for path in out.rglob("*"):
            seen[path.name] = path.stat().st_mode & 0o777

    result = batch.export_file(task, modes)
    assert result.status == "exported", result.error
    modes(0)
    written = [name for name in seen if name.startswith(".")]
    assert written, seen  # the progress calls saw the output while it was being written
    assert {name: mode for name, mode in seen.items() if mode & 0o077} == {}


def test_existing_outputs_are_kept_unless_forced(tree: Path, tmp_path: Path) -> None:
    out = tmp_path / "out"
    out.mkdir()
    (out / "plain.sqlite").write_text("not replaced")
    result = run_cli("export", tree / "plain.sdf", "--to", out)
    assert result.returncode == 1 and "output-exists" in result.stderr
    assert (out / "plain.sqlite").read_text() == "not replaced"
    assert run_cli("export", tree / "plain.sdf", "--to", out, "--force").returncode == 0
    assert exported_tables(out / "plain.sqlite", "sqlite") == expected_tables(tree / "plain.sdf", None)


def test_outputs_never_leave_the_output_directory(tree: Path, tmp_path: Path) -> None:
    out = tmp_path / "out"
    outside = tmp_path / "outside"
    outside.mkdir()
    out.mkdir()
    (out / "site").symlink_to(outside, target_is_directory=True)
    (tree / "site" / "twin.sdf").write_bytes((tree / "plain.sdf").read_bytes())
    (tree / "PLAIN.SDF").write_bytes((tree / "plain.sdf").read_bytes())
    pattern = str(tree / "site" / "*" / ".." / ".." / "plain.sdf")
    result = run_cli("export", tree / "site" / "twin.sdf", pattern, tree, "--to", out, "--summary", tmp_path / "s.json")
    files = {Path(f["input"]).as_posix(): f for f in json.loads((tmp_path / "s.json").read_text())["files"]}
    # A glob whose match climbs above its fixed part: the output takes the file's name only.
    assert (out / "plain.sqlite").exists()
    # A directory of OUT_DIR that is a link to elsewhere is not written through.
    linked = files[(tree / "site" / "deep" / "More.SDF").as_posix()]
    assert linked["kind"] == "output-error" and "outside" in linked["error"]
    assert list(outside.iterdir()) == []
    # The same file reached twice is exported once; two files with one output: the second fails.
    assert len([f for f in files.values() if f["output"] == str(out / "plain.sqlite")]) == 1
    twin = files[(tree / "PLAIN.SDF").as_posix()]
    assert twin["kind"] == "output-exists" and "same output" in twin["error"]
    assert result.returncode == 1


def test_batch_options_need_to_and_the_old_form_is_unchanged(tree: Path, tmp_path: Path) -> None:
    result = run_cli("export", tree / "plain.sdf", tmp_path / "one.sqlite", "--jobs", "2")
    assert result.returncode == 2 and "--jobs need --to" in result.stderr
    result = run_cli("export", tree / "plain.sdf", tmp_path / "one.sqlite")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"exported 2 tables (120 rows) to {tmp_path / 'one.sqlite'}\n"


@pytest.mark.parametrize(
    ("relative", "fmt", "expected"),
    [
        (("a", "b.sdf"), "sqlite", ("a", "b.sqlite")),
        (("B.SDF",), "csv", ("B",)),
        (("data.bin",), "sqlite", ("data.bin.sqlite",)),
        ((".sdf",), "jsonl", ("_",)),
    ],
)
def test_output_names(relative: tuple[str, ...], fmt: batch.BatchFormat, expected: tuple[str, ...]) -> None:
    assert batch.output_name(relative, fmt) == expected


def test_table_file_names_are_safe_and_distinct() -> None:
    names = table_file_names(["Orders", "orders", "a/b", "..", "x\0y", "Über Straße"], ".csv")
    assert names == {
        "Orders": "Orders.csv",
        "orders": "orders_2.csv",
        "a/b": "a%2Fb.csv",
        "..": "%2E%2E.csv",
        "x\0y": "x%00y.csv",
        "Über Straße": "Über Straße.csv",
    }


@pytest.mark.skipif(sys.platform == "win32", reason="file names are not bytes on Windows")
def test_a_summary_names_a_file_whose_name_is_not_utf8(tmp_path: Path) -> None:
    source = os.fsencode(tmp_path) + b"/caf\xe9.sdf"
    w.write(w.Database([w.Table("T", [w.int_("Id")], rows=[(1,)])]), os.fsdecode(source))
    summary = tmp_path / "summary.json"
    result = run_cli("export", os.fsdecode(source), "--to", tmp_path / "out", "--summary", summary)
    assert result.returncode == 0, result.stderr
    files = json.loads(summary.read_text(encoding="ascii"))["files"]
    assert [os.fsencode(f["input"]) for f in files] == [source]  # \udce9 escapes the byte


def test_sigterm_removes_a_single_export_s_temporary_file(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    from tamarack.cli import program
    from tamarack.cli.commands import export

    source = tmp_path / "a.sdf"
    w.write(w.Database([w.Table("T", [w.int_("Id")], rows=[(1,)])]), source)
    real = export.to_sqlite

    def terminated(db: Any, out: Any, *, progress: Any = None, overwrite: bool = False) -> Any:
        return real(db, out, progress=lambda _: os.kill(os.getpid(), signal.SIGTERM), overwrite=overwrite)

    monkeypatch.setattr(export, "to_sqlite", terminated)
    assert program.main(["export", str(source), str(tmp_path / "out.sqlite")]) == 130
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.sdf"]  # no .part left behind


@pytest.mark.parametrize(("cores", "jobs", "threads"), [(15, 1, 15), (15, 2, 7), (15, 15, 1), (2, 8, 1)])
def test_each_worker_decodes_with_its_share_of_the_cores(
    monkeypatch: pytest.MonkeyPatch, cores: int, jobs: int, threads: int
) -> None:
    monkeypatch.setattr(batch.pool, "default_jobs", lambda: cores)
    assert batch.pool.worker_threads(jobs) == threads


@pytest.mark.parametrize(
    "fmt", ["csv", pytest.param("parquet", marks=pytest.mark.skipif(not has_pyarrow(), reason="pyarrow is not installed"))]
)
def test_a_task_s_threads_reach_the_decoder(tmp_path: Path, fmt: batch.BatchFormat) -> None:
    write(tmp_path / "t.sdf", table("Orders", 120))

    def export(threads: int, name: str) -> batch.FileResult:
        task = batch.FileTask(str(tmp_path / "t.sdf"), str(tmp_path / name), str(tmp_path), fmt, token="t", threads=threads)
        return batch.export_file(task)

    refused = export(0, "refused")
    assert (refused.status, refused.kind) == ("failed", "error") and "threads must be at least 1" in (refused.error or "")
    exported = export(3, "exported")
    assert (exported.status, exported.rows) == ("exported", 120)


@pytest.mark.parametrize("how", ["script without a main guard", "program on standard input"])
def test_export_many_from_a_plain_script(tree: Path, tmp_path: Path, how: str) -> None:
    # Workers are spawned processes; they must not run the caller's program again (which would
    # start the batch anew in each of them), nor need it to exist as a file.
    program = (
        "from tamarack import batch\n"
        f"summary = batch.export_many([{str(tree / 'plain.sdf')!r}], {str(tmp_path / 'out')!r}, 'sqlite', jobs=2)\n"
        "print([(f.status, f.rows) for f in summary.files])\n"
    )
    if how == "program on standard input":
        done = subprocess.run([sys.executable, "-"], input=program, capture_output=True, text=True, timeout=300)
    else:
        script = tmp_path / "script.py"
        script.write_text(program, encoding="utf-8")
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[('exported', 120)]\n"


def test_files_named_directly_with_one_name_do_not_collide(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    for folder, name in (("dev1", "data.sdf"), ("dev2/sub", "DATA.sdf"), ("dev3", "other.sdf")):
        write(tmp_path / "in" / folder / name, table("T", 3))
    monkeypatch.chdir(tmp_path)
    found, missing = batch.find_inputs(["in/dev1/data.sdf", str(tmp_path / "in/dev2/sub/DATA.sdf"), "in/dev3/other.sdf"])
    assert not missing
    assert [item.relative for item in found] == [("dev1", "data.sdf"), ("dev2", "sub", "DATA.sdf"), ("other.sdf",)]
    summary = batch.export_many([item.path for item in found], tmp_path / "out", "sqlite", jobs=1)
    assert [f.status for f in summary.files] == ["exported"] * 3
    assert sorted(str(p.relative_to(tmp_path / "out")) for p in (tmp_path / "out").rglob("*.sqlite")) == [
        "dev1/data.sqlite", "dev2/sub/DATA.sqlite", "other.sqlite"]
