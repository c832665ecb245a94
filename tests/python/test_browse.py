"""``tamarack browse``: the real command serving on a free loopback port, its pages fetched over
HTTP and loaded in a real headless Chromium; the private copy it serves from (owner-only while
it runs, gone when it stops, by Ctrl-C or SIGTERM); its refusals."""

from __future__ import annotations

import contextlib
import json
import os
import re
import selectors
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from collections import Counter
from collections.abc import Iterator
from pathlib import Path

import pytest

import sdfwriter as w
from conftest import CORPUS, load_expected

pytest.importorskip("datasette", reason="tamarack browse needs Datasette (the browse extra)")

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
START_SECONDS = 120
PASSWORD = "browse-secret-7"


class Browse:
    def __init__(self, process: subprocess.Popen[bytes], url: str, tmpdir: Path) -> None:
        self.process = process
        self.url = url
        self.tmpdir = tmpdir
        self.stderr = ""

    def get(self, path: str) -> str:
        with urllib.request.urlopen(self.url + path.lstrip("/"), timeout=60) as response:
            assert response.status == 200
            return response.read().decode("utf-8")

    def json(self, path: str) -> object:
        return json.loads(self.get(path))

    def copies(self) -> list[Path]:
        return sorted(self.tmpdir.glob("tamarack-browse-*"))

    def stop(self, how: signal.Signals) -> str:
        """Stop the server with ``how``; it must exit 0 and leave nothing behind. Its stderr."""
        if self.process.returncode is None:
            self.process.send_signal(how)
            _, err = self.process.communicate(timeout=60)
            self.stderr = err.decode()
        assert self.process.returncode == 0, self.stderr
        assert "stopped; the temporary database is removed" in self.stderr
        assert list(self.tmpdir.iterdir()) == []
        return self.stderr


@contextlib.contextmanager
def browse(tmp_path: Path, file: str | Path, *args: str, env: dict[str, str] | None = None,
           stop: signal.Signals = signal.SIGINT) -> Iterator[Browse]:  # fmt: skip
    """``tamarack browse FILE --port 0 --no-open`` with its temporary files under a directory of
    the test's own; yields once its first line (the URL) is out; stopped by ``stop``, after which
    it must have exited 0 and left nothing behind."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    environment = {k: v for k, v in os.environ.items() if k != "TAMARACK_PASSWORD"}
    environment.update({"TMPDIR": str(tmpdir), **(env or {})})
    process = subprocess.Popen(
        [sys.executable, "-m", "tamarack", "browse", str(file), "--port", "0", "--no-open", *args],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
    )  # fmt: skip
    try:
        assert process.stdout is not None
        line = _first_line(process.stdout, START_SECONDS)
        if not line:
            process.wait(timeout=30)
            raise AssertionError(f"browse ended without a URL: {process.stderr.read().decode()}")  # type: ignore[union-attr]
        url = line.decode("ascii").strip()
        assert re.fullmatch(r"http://127\.0\.0\.1:\d+/", url), url
        server = Browse(process, url, tmpdir)
        yield server
        server.stop(stop)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def _first_line(stream, seconds: float) -> bytes:  # type: ignore[no-untyped-def]
    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if selector.select(timeout=1):
            return stream.readline()  # the command flushes the whole line at once
    raise AssertionError(f"no URL within {seconds} s")


@pytest.fixture
def chinook_file() -> Path:
    path = CORPUS / "chinook-40.sdf"
    if not path.is_file():
        pytest.skip(f"real-file corpus not present at {CORPUS}")
    return path


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_chinook_is_served_with_its_tables_rows_facets_sql_and_links(
    tmp_path: Path, chinook_file: Path, stop: signal.Signals
) -> None:
    expected = load_expected("chinook-40")["tables"]
    with browse(tmp_path, chinook_file, stop=stop) as server:
        (copy,) = server.copies()
        (database,) = copy.iterdir()
        assert (stat.S_IMODE(copy.stat().st_mode), stat.S_IMODE(database.stat().st_mode)) == (0o700, 0o600)

        front = server.get("/")
        for table in expected:
            assert f'href="/chinook-40/{table}"' in front
        assert 'class="tamarack-diagram"' in front
        if shutil.which("dot"):  # drawn: 11 tables that link to their pages, 11 foreign keys
            assert front.count('class="node"') == 11 and front.count('class="edge"') == 11
            assert 'xlink:href="/chinook-40/InvoiceLine"' in front
        else:
            assert front.count(" : &quot;FK_") == 11

        album = server.get("/chinook-40/Album")
        assert f"{expected['Album']['row_count']} rows" in album and "For Those About To Rock We Salute You" in album
        # A foreign key is a link to the row it refers to, labelled with that row's text.
        track = server.get("/chinook-40/Track?_size=3")
        assert '<a href="/chinook-40/Album/1">For Those About To Rock We Salute You</a>' in track

        # SQL over every table gives the expected row counts.
        query = " union all ".join(f"select '{t}' as name, count(*) as n from [{t}]" for t in expected)
        rows = server.json("/chinook-40.json?_shape=array&sql=" + urllib.parse.quote(query))
        assert {r["name"]: r["n"] for r in rows} == {t: v["row_count"] for t, v in expected.items()}  # type: ignore[union-attr, index]
        # A facet counts as the rows do.
        genre = [c[1] for c in expected["Track"]["schema"]].index("GenreId")
        facet = server.json("/chinook-40/Track.json?_facet=GenreId&_size=0")["facet_results"]  # type: ignore[index]
        results = facet["results"] if "results" in facet else facet
        counts = {str(v["value"]): v["count"] for v in results["GenreId"]["results"]}
        top = Counter(str(row[genre]) for row in expected["Track"]["rows"]).most_common(5)
        assert [(value, counts[value]) for value, _ in top] == top


def test_an_encrypted_file_says_where_its_decrypted_rows_sit(tmp_path: Path) -> None:
    path = tmp_path / "secret.sdf"
    w.write(w.Database([w.Table("Notes", [w.int_("Id", nullable=False), w.nvarchar("Text", 40)],
                                rows=[(1, "hidden treasure"), (2, None)])]),
            path, encryption=3, password=PASSWORD)  # fmt: skip
    with browse(tmp_path, path, env={"TAMARACK_PASSWORD": PASSWORD}, stop=signal.SIGTERM) as server:
        (copy,) = server.copies()
        (database,) = copy.iterdir()
        assert stat.S_IMODE(database.stat().st_mode) == 0o600
        assert "hidden treasure" in server.get("/secret/Notes")
        err = server.stop(signal.SIGTERM)
    assert f"is encrypted: its rows sit decrypted in {database} (readable by you only) while this runs" in err
    assert PASSWORD not in err


def _run(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tamarack", "browse", *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120)  # fmt: skip


def test_refusals(tmp_path: Path) -> None:
    path = tmp_path / "small.sdf"
    w.write(w.Database([w.Table("T", [w.int_("Id")], rows=[(1,)])]), path)
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        cases = [
            (["--host", "localhost"], 2, "is not an IP address"),
            (["--port", "70000"], 2, "a port is a number from 0 to 65535"),
            (["--port", str(port)], 1, f"cannot listen on 127.0.0.1 port {port}"),
        ]
        for args, status, message in cases:
            done = _run(str(path), "--no-open", *args)
            assert (done.returncode, done.stdout) == (status, ""), done.stderr
            assert message in done.stderr.splitlines()[-1]
    done = _run(str(tmp_path / "missing.sdf"), "--no-open", "--port", "0")
    assert (done.returncode, done.stdout) == (3, "") and "no such file" in done.stderr


# ------------------------------------------------------------------------- a real browser


def chromium() -> str:
    for name in ("chromium", "chromium-browser"):
        program = shutil.which(name)
        if program is not None:
            return program
    if os.environ.get("TAMARACK_REQUIRE_SERVERS"):
        pytest.fail("Chromium is not installed (scripts/test_packages.sh installs Debian's chromium)")
    pytest.skip("Chromium is not installed (Debian's chromium)")


def headless(program: str, profile: Path, *args: str) -> subprocess.CompletedProcess[bytes]:
    """Headless Chromium with a profile of its own. Under root Chromium runs only without its
    sandbox: acceptable here, where it loads nothing but the test's own server."""
    sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
    # The sanitizer runtime that the sanitized test run preloads is for the extension, not for
    # a browser (which fails under it).
    environment = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    return subprocess.run(
        [program, "--headless", *sandbox, "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage",
         f"--user-data-dir={profile}", "--virtual-time-budget=5000", *args],
        capture_output=True, stdin=subprocess.DEVNULL, env=environment, timeout=180, check=False,
    )  # fmt: skip


def test_chromium_shows_the_front_page_and_a_table_with_its_rows(tmp_path: Path, chinook_file: Path) -> None:
    program = chromium()
    with browse(tmp_path, chinook_file) as server:
        front = headless(program, tmp_path / "profile", "--dump-dom", server.url)
        assert front.returncode == 0, front.stderr.decode()
        dom = front.stdout.decode("utf-8")
        assert "<h1>chinook-40.sdf</h1>" in dom and 'class="tamarack-diagram"' in dom
        assert all(f'href="/chinook-40/{t}"' in dom for t in ("Album", "InvoiceLine", "PlaylistTrack"))

        shot = tmp_path / "genre.png"
        page = headless(program, tmp_path / "profile", "--window-size=1280,900", f"--screenshot={shot}",
                        server.url + "chinook-40/Genre")  # fmt: skip
        assert page.returncode == 0, page.stderr.decode()
        table = headless(program, tmp_path / "profile", "--dump-dom", server.url + "chinook-40/Genre")
        dom = table.stdout.decode("utf-8")
    assert "25 rows" in dom
    for name in ("Rock", "Jazz", "Heavy Metal", "Classical"):
        assert re.search(rf'<td class="col-Name type-str">{name}</td>', dom), name
    png = shot.read_bytes()
    assert png.startswith(PNG_SIGNATURE) and png[12:16] == b"IHDR"
    assert struct.unpack(">II", png[16:24]) == (1280, 900) and len(png) > 20_000


def test_every_table_link_of_the_diagram_opens_its_page(tmp_path: Path) -> None:
    """Northwind's names have spaces ("Order Details"): each table of the drawn diagram links to
    a page that shows that table."""
    path = CORPUS / "northwind-35.sdf"
    if not path.is_file():
        pytest.skip(f"real-file corpus not present at {CORPUS}")
    if shutil.which("dot") is None:
        if os.environ.get("TAMARACK_REQUIRE_SERVERS"):
            pytest.fail("Graphviz's dot is not installed (scripts/test_packages.sh installs it)")
        pytest.skip("the diagram is drawn only with Graphviz's dot (Debian's graphviz)")
    expected = load_expected("northwind-35")["tables"]
    with browse(tmp_path, path) as server:
        links = re.findall(r'xlink:href="([^"]*)"', server.get("/"))
        assert len(links) == len(expected) == 8
        for link, table in zip(links, expected):
            page = server.get(link)
            assert re.search(rf">{re.escape(table)}</h1>", page) and f"{expected[table]['row_count']:,} row" in page
        assert "/northwind-35/Order+Details" in links  # Datasette writes a space as +
