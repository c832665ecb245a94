"""The database in a web browser, through Datasette (``pip install 'tamarack[browse]'``).

The rows are exported (``to_sqlite``: tables, keys, foreign keys, indexes) into a SQLite file of
a directory of the owner's alone (mode 0700, the file 0600), which Datasette serves read-only
(as an immutable database). Datasette gives the tables, their rows, facets, SQL queries and the
foreign keys as links; the front page shows the schema diagram, drawn as SVG when Graphviz's
``dot`` is installed (each table a link to its page), else its Mermaid text. The directory is
removed when the server stops, however it stops (Ctrl-C, SIGTERM, an error). The server listens
on the one address it is given, 127.0.0.1 unless the caller chooses another.
"""

from __future__ import annotations

import contextlib
import html
import ipaddress
import os
import re
import shutil
import socket
import sqlite3
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any
from urllib.parse import quote

from _tamarack import EncryptionMode, SqlceDatabase

from ._optional import require
from .diagram import GraphvizError, GraphvizMissingError, draw, read_diagram, to_dot, to_mermaid
from .sqlite_export import ExportedTable, ProgressCallback, to_sqlite

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8001
"""Datasette's own default port."""

FEATURE = "tamarack browse"


@dataclass(frozen=True)
class BrowseDatabase:
    """The exported copy that a server serves."""

    directory: Path
    """The private directory that holds it, removed with everything in it when done."""
    path: Path
    """The SQLite file."""
    name: str
    """Its database name in Datasette (and so in the URLs): the file's stem."""
    tables: list[ExportedTable]
    private: bool
    """The rows came from an encrypted file: the copy holds them decrypted."""


def database_name(source: str) -> str:
    """The Datasette name of the copy of ``source``: its stem, with every character other than
    letters, digits, ``_`` and ``-`` as ``_`` (Datasette opens its files through a ``file:`` URI
    that it does not quote, so the file's name is kept to those)."""
    stem = re.sub(r"[^A-Za-z0-9_-]", "_", Path(source).stem)
    return stem if stem.strip("_") else "database"


@contextlib.contextmanager
def exported_copy(db: SqlceDatabase, source: str, progress: ProgressCallback | None = None) -> Iterator[BrowseDatabase]:
    """``db`` exported into a new SQLite file of a new private directory, which is removed with
    everything in it when the block ends."""
    directory = Path(tempfile.mkdtemp(prefix="tamarack-browse-"))  # mode 0700
    try:
        name = database_name(source)
        path = directory / f"{name}.sqlite"
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        connection = sqlite3.connect(path, isolation_level=None)
        try:
            # A rollback journal would be a second file beside it; the copy is thrown away on
            # any failure anyway.
            connection.execute("PRAGMA journal_mode = MEMORY")
            connection.execute("PRAGMA synchronous = OFF")
            tables = to_sqlite(db, connection, progress=progress)
        finally:
            connection.close()
        private = db.get_encryption_mode() != EncryptionMode.NONE
        yield BrowseDatabase(directory, path, name, tables, private)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def listening_socket(host: str, port: int) -> socket.socket:
    """A socket listening on ``host`` (an address, not a name) and ``port`` (0: a free port)."""
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        raise ValueError(f"{host!r} is not an IP address (give one, such as 127.0.0.1 or ::1)") from None
    family = socket.AF_INET6 if address.version == 6 else socket.AF_INET
    return socket.create_server((host, port), family=family, backlog=128)


def is_loopback(host: str) -> bool:
    return ipaddress.ip_address(host).is_loopback


def url_of(sock: socket.socket) -> str:
    host, port = sock.getsockname()[:2]
    shown = f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}/"


def front_page_html(db: SqlceDatabase, copy: BrowseDatabase, table_path: Callable[[str, str], str]) -> str:
    """The schema diagram for Datasette's front page: an SVG drawn by Graphviz, each table a
    link to its page, or (without Graphviz) the Mermaid text of the diagram.

    ``table_path(database, table)`` gives the path of a table's page."""
    sqlite_names = {table.name: table.sqlite_name for table in copy.tables}
    diagram = read_diagram(db)
    notes = "".join(f"<p>{html.escape(warning)}</p>" for warning in diagram.warnings)

    def link(table: str) -> str:
        return quote(table_path(copy.name, sqlite_names.get(table, table)), safe="/~-_.+")

    try:
        svg = draw(to_dot(diagram, link=link), "svg").decode("utf-8")
    except (GraphvizMissingError, GraphvizError) as error:
        return (
            f'{notes}<details open class="tamarack-diagram"><summary>The schema as a Mermaid diagram '
            f"({html.escape(str(error))})</summary><pre>{html.escape(to_mermaid(diagram))}</pre></details>"
        )
    # The SVG goes inline: its XML declaration, document type and comments stay out. It is
    # scaled to the page's width (at most its own), and its links are not underlined.
    svg = svg[svg.find("<svg") :]
    svg = re.sub(
        r'<svg width="([0-9.]+)pt" height="[0-9.]+pt"',
        r'<svg width="100%" style="max-width:\1pt;height:auto"',
        svg,
        count=1,
    )
    return (
        "<style>.tamarack-diagram a { text-decoration: none; }</style>"
        f'{notes}<details open class="tamarack-diagram"><summary>The schema: each table links to its '
        f"page; the tables are also listed below</summary>{svg}</details>"
    )


def datasette_app(db: SqlceDatabase, copy: BrowseDatabase, title: str) -> Any:
    """The Datasette application over ``copy``, read-only, the diagram on its front page."""
    datasette = require("datasette.app", FEATURE, extra="browse")
    utils = require("datasette.utils", FEATURE, extra="browse")

    def table_path(database: str, table: str) -> str:
        return f"/{utils.tilde_encode(database)}/{utils.tilde_encode(table)}"

    description = front_page_html(db, copy, table_path)
    metadata = {
        "title": title,
        "description_html": description,
        "databases": {copy.name: {"description_html": description}},
    }
    instance = datasette.Datasette(immutables=[str(copy.path)], metadata=metadata)
    return instance.app()


def serve(app: Any, sock: socket.socket) -> None:
    """Serve ``app`` on the listening ``sock`` until Ctrl-C or SIGTERM (after which the signal
    is raised again, as KeyboardInterrupt for Ctrl-C)."""
    uvicorn = require("uvicorn", FEATURE, extra="browse")
    config = uvicorn.Config(app, log_level="warning", lifespan="off", access_log=False)
    uvicorn.Server(config).run(sockets=[sock])
