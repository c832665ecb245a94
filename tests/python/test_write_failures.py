"""A write the system refuses (a full disk, the file size limit) is an I/O error: SdfIOError with
the system's errno and the output's path in Python, exit status 8 with the system's reason in
one line from the command line, and nothing left behind. Run under RLIMIT_FSIZE in a child."""

from __future__ import annotations

import errno
import hashlib
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import sdfwriter as w
from sdf_fixtures import make
from tamarack.cli.errors import EXIT_IO

resource = pytest.importorskip("resource", reason="RLIMIT_FSIZE is POSIX")

LIMIT = 64 * 1024


def limited(command: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    """`command` with a file size limit of 64 KB (writes past it fail with EFBIG; Python ignores
    SIGXFSZ, so the process lives to report it)."""

    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))

    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, preexec_fn=limit, timeout=120)


@pytest.fixture
def big(tmp_path: Path) -> Path:
    """A file larger than the limit whose every output is larger too."""
    # Text that compresses badly, so that the Parquet files are large too.
    rows = [(i, hashlib.sha256(str(i).encode()).hexdigest() * 2) for i in range(3000)]
    path, _ = make(tmp_path, w.Table("T", [w.int_("Id"), w.nvarchar("Text", 200)], rows=rows), name="big.sdf")
    assert os.path.getsize(path) > 4 * LIMIT
    return Path(path)


LIBRARY = """
import errno, json, sys, tamarack
db = tamarack.open(sys.argv[1])
out = {}
for name, write in [
    ("export_decrypted_to", lambda: db.export_decrypted_to("out/copy.sdf")),
    ("to_sqlite", lambda: tamarack.to_sqlite(db, "out/copy.sqlite")),
    ("to_parquet", lambda: tamarack.to_parquet(db, "out/parquet")),
    ("dump_table", lambda: tamarack.dump_table(db, "T", open("out/t.csv", "w"))),
]:
    try:
        write()
        out[name] = None
    except OSError as error:
        out[name] = [type(error).__name__, error.errno, error.filename, str(error)]
print(json.dumps(out))
"""


def test_library_writes_raise_sdf_io_error_with_errno_and_path(big: Path, tmp_path: Path) -> None:
    pytest.importorskip("pyarrow", reason="to_parquet needs pyarrow")
    work = tmp_path / "work"
    (work / "out").mkdir(parents=True)
    done = limited([sys.executable, "-c", LIBRARY, str(big)], work)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    for name, target in [("export_decrypted_to", "out/copy.sdf"), ("to_sqlite", "out/copy.sqlite")]:
        kind, number, filename, message = results[name]
        assert (kind, number, filename) == ("SdfIOError", errno.EFBIG, target), (name, results[name])
        assert os.strerror(errno.EFBIG) in message
    # What pyarrow writes: the same, with the system's errno where pyarrow gives it.
    kind, number, filename, message = results["to_parquet"]
    assert (kind, filename) == ("SdfIOError", "out/parquet") and number in (errno.EFBIG, errno.EIO), message
    # A file the caller opened: Python's own OSError.
    assert results["dump_table"][1] == errno.EFBIG
    # Nothing of the failed outputs is left but the file the caller opened for dump_table.
    assert sorted(p.name for p in (work / "out").iterdir()) == ["t.csv"]


@pytest.mark.parametrize("command, output", [
    (["decrypt", "{file}", "{out}/copy.sdf"], "copy.sdf"),
    (["export", "{file}", "{out}/copy.sqlite"], "copy.sqlite"),
    (["export", "{file}", "{out}/copy.sql", "--dialect", "sqlite"], "copy.sql"),
    (["dump", "{file}", "T", "-o", "{out}/t.csv"], "t.csv"),
    (["dump", "{file}", "T", "--format", "jsonl", "-o", "{out}/t.jsonl"], "t.jsonl"),
    (["export", "{file}", "{out}/parquet", "--format", "parquet"], "parquet"),
])
def test_cli_reports_a_refused_write_with_its_own_status(big: Path, tmp_path: Path, command: list[str],
                                                        output: str) -> None:
    if output == "parquet":
        pytest.importorskip("pyarrow", reason="--format parquet needs pyarrow")
    tool = shutil.which("tamarack", path=str(Path(sys.executable).parent))
    assert tool is not None
    out = tmp_path / "out"
    out.mkdir()
    done = limited([tool, *(part.format(file=big, out=out) for part in command)], tmp_path)
    assert done.returncode == EXIT_IO, done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("tamarack: error: cannot write ") and output in lines[0]
    assert lines[0].endswith(os.strerror(errno.EFBIG))
    assert list(out.iterdir()) == []
