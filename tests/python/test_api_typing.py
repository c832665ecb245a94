"""The type information: a program using the API passes ``mypy --strict`` against the package
and the stubs of ``_tamarack`` as they are in the source tree, mypy catches misuses, and the stubs
name exactly what the built module has."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import ROOT

pytest.importorskip("mypy", reason="mypy is not installed")

GOOD = """
    from __future__ import annotations

    import datetime
    import decimal
    import io
    import sqlite3
    import uuid
    from pathlib import Path
    from typing import Any

    import tamarack
    from tamarack import ColumnSchema, EncryptionMode, FormatVersion, LazyLob, SqlceDatabase


    def describe(path: str, password: str | None) -> dict[str, int]:
        db = tamarack.open(Path(path), password)
        counts: dict[str, int] = {}
        for table in db.list_tables():
            schema: list[ColumnSchema] = db.table_schema(table)
            sizes: list[int | None] = [c.declared_size for c in schema]
            names: list[str] = [c.name + c.type_name for c in schema if c.ordinal > 0 and c.scale != 1]
            counts[table] = db.row_count(table) + len(sizes) + len(names)
            for row in db.iterate_table(table):
                for value in row.values():
                    if isinstance(value, LazyLob):
                        whole: str | bytes = value.read()
                        chunks = value.read_chunks()
                        pages: int = len(chunks)
                        first: bytes = next(chunks, b"")
                    elif isinstance(value, (datetime.datetime, decimal.Decimal, uuid.UUID)):
                        text: str = str(value)
            rows: list[dict[str, Any]] = db.read_table(table)
        return counts


    def probe(path: str) -> bool:
        version: FormatVersion = SqlceDatabase.get_format_version_from_file(path)
        field: EncryptionMode = SqlceDatabase.get_encryption_mode_from_file(path)
        known = version != FormatVersion.UNKNOWN and field.value >= 0 and version.name != ""
        if not SqlceDatabase.verify_password(path, "secret"):
            return False
        if not SqlceDatabase.verify_password_with_mode(path, "secret", EncryptionMode.AES128_SHA256):
            return False
        db = SqlceDatabase(path, "secret")
        copy: bytes = db.export_decrypted()
        mode: EncryptionMode = db.resolved_encryption_mode()
        return known and mode == db.get_encryption_mode() and int(mode) > 0 and len(copy) > 0


    def export(path: str) -> int:
        def show(progress: tamarack.ExportProgress) -> None:
            print(progress.table, progress.rows_done, progress.rows_total)

        try:
            tables = tamarack.to_sqlite(path, "out.sqlite", password=None, progress=show, overwrite=True)
        except (tamarack.InvalidSdfError, tamarack.InvalidPasswordError) as error:
            message: str = str(error)
            return len(message)
        out = io.StringIO()
        tamarack.dump_table(tamarack.open(path), "Orders", out, "jsonl", "hex")
        frame = tamarack.read_dataframe(path, "Orders")
        return sum(table.rows for table in tables) + len(frame)


    def facts(path: str) -> int:
        db = tamarack.open(path)
        version: str = tamarack.__version__
        total = 0
        for row in db.iterate_table("T"):
            value: tamarack.RowValue = row["Id"]
            if isinstance(value, LazyLob):
                total += value.size + int(value.is_text)
            elif isinstance(value, int):
                total += value
        rows: list[tamarack.Row] = db.read_table("T")
        distinct: set[ColumnSchema] = set(db.table_schema("T"))
        connection = sqlite3.connect(":memory:")
        tamarack.to_sqlite(db, connection)
        frame = tamarack.read_dataframe(db, "T", columns=["Id"])
        return total + len(rows) + len(distinct) + len(version) + len(repr(db)) + len(frame)
"""

# Each line is a misuse that mypy must report on that very line.
BAD = """
    import tamarack
    from tamarack import EncryptionMode, SqlceDatabase

    SqlceDatabase.verify_password_with_mode("a.sdf", "pw", 2)
    SqlceDatabase("a.sdf", "pw", "extra")
    tamarack.open("a.sdf").read_table(5)
    count: str = tamarack.open("a.sdf").row_count("T")
    tamarack.to_sqlite("a.sdf", "b.sqlite", progress=lambda: None)
    tamarack.dump_table(tamarack.open("a.sdf"), "T", open("x", "w"), "xml")
    size: int = tamarack.open("a.sdf").table_schema("T")[0].declared_size
    mode: EncryptionMode = SqlceDatabase.get_format_version_from_file("a.sdf")
    total: int = tamarack.open("a.sdf").read_table("T")[0]["Id"] + 1
    tamarack.open("a.sdf").read_table("T")[0]["Name"].upper()
    tamarack.to_sqlite("a.sdf", 5)
    stored: str = tamarack.open("a.sdf").read_table("T")[0]["Photo"].size
"""


def run_mypy(tmp_path: Path, name: str, program: str) -> subprocess.CompletedProcess[str]:
    source = tmp_path / name
    source.write_text(textwrap.dedent(program), encoding="utf-8")
    env = {**os.environ, "MYPYPATH": str(ROOT / "python")}  # the package and stubs of this tree
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--cache-dir",
            str(tmp_path / "cache"),
            str(source),
        ],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=600,
    )


def test_mypy_strict_accepts_the_api_and_catches_misuse(tmp_path: Path) -> None:
    good = run_mypy(tmp_path, "good.py", GOOD)
    assert good.returncode == 0, good.stdout + good.stderr

    bad = run_mypy(tmp_path, "bad.py", BAD)
    assert bad.returncode == 1, bad.stdout + bad.stderr
    flagged = {int(m.group(1)) for m in re.finditer(r"^bad\.py:(\d+): error:", bad.stdout, re.MULTILINE)}
    misuses = {n for n, line in enumerate(textwrap.dedent(BAD).splitlines(), 1) if n >= 5 and line.strip()}
    assert misuses == set(range(5, 17))
    assert flagged == misuses, bad.stdout
    assert (
        'Argument 3 to "verify_password_with_mode" of "SqlceDatabase" has incompatible type "int"'
        in bad.stdout
    )


# pybind11 classes have their own metaclass, and the classes that Python cannot build take any
# arguments in the constructor that refuses them: neither belongs in the stubs.
STUBTEST_ALLOWLIST = r"""
_tamarack\.(ArrowBatch|ArrowBatchIterator|ArrowTableStream|ColumnSchema|EncryptionMode|FormatVersion|ForeignKey|IndexSchema|IntegrityProblem|LazyLob|LazyLobChunkIterator|PrimaryKey|SqlceDatabase|SqlScriptPieces|SqliteRowBatches|TableRowIterator|TextRowChunks|UniqueConstraint)
_tamarack\.(ArrowBatch|ArrowBatchIterator|ArrowTableStream|ColumnSchema|ForeignKey|IndexSchema|IntegrityProblem|LazyLob|LazyLobChunkIterator|PrimaryKey|SqlScriptPieces|SqliteRowBatches|TableRowIterator|TextRowChunks|UniqueConstraint)\.__init__
_tamarack\.(ProblemKind|Severity)\.__new__
"""


def test_stubs_name_what_the_module_has(tmp_path: Path) -> None:
    """stubtest: every class, method and enum member of the module is in the stubs, and nothing
    else (pybind11 gives no introspectable signatures, so parameters are checked by mypy above)."""
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text(STUBTEST_ALLOWLIST, encoding="utf-8")
    env = {**os.environ, "MYPYPATH": str(ROOT / "python")}
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_tamarack", "--allowlist", str(allowlist),
         "--mypy-config-file", os.devnull],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=600,
    )  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_installed_package_is_typed(tmp_path: Path) -> None:
    """What users get from ``pip install``: mypy finds the types of ``_tamarack`` and ``tamarack``
    in site-packages, without any MYPYPATH."""
    import importlib.metadata

    try:
        importlib.metadata.distribution("tamarack")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("tamarack is not installed (run scripts/install.sh)")
    source = tmp_path / "user.py"
    source.write_text(
        "import _tamarack\nimport tamarack\n"
        'count: int = _tamarack.SqlceDatabase("a.sdf").row_count("T")\n'
        'wrong: str = tamarack.open("a.sdf").row_count("T")\n',
        encoding="utf-8",
    )
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--cache-dir",
            str(tmp_path / "c"),
            "user.py",
        ],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=600,
    )
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    # PEP 561 has no place for a lone module's stubs: they must be installed as the stub-only
    # package _tamarack-stubs/__init__.pyi (CMake's install rule for python/_tamarack.pyi).
    assert errors == [
        'user.py:4: error: Incompatible types in assignment (expression has type "int", variable has '
        'type "str")  [assignment]'
    ], result.stdout + result.stderr
