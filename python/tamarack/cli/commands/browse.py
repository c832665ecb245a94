"""``tamarack browse FILE [--port P] [--host H] [--no-open]``: the database in a web browser,
through Datasette (``tamarack.browse``)."""

from __future__ import annotations

import argparse
import os
import sys
import webbrowser

from ..._optional import require
from ...browse import (
    DEFAULT_HOST,
    DEFAULT_PORT,
    FEATURE,
    datasette_app,
    exported_copy,
    is_loopback,
    listening_socket,
    serve,
    url_of,
)
from ..command import Command
from ..errors import EXIT_ERROR, EXIT_OK, EXIT_USAGE, CliError
from ..options import Session
from ..progress import TablesBar
from ..text import report_renames, show, warn

HELP = """\
browse exports the database into a temporary SQLite file (in a new directory that only you
can read, removed when the server stops) and serves it read-only with Datasette: tables,
rows, facets, SQL queries, foreign keys as links, and the schema diagram on the front page
(drawn when Graphviz's dot is installed). The first line of output is the URL. It listens
on 127.0.0.1 only; --host ADDRESS serves on another address, where everyone who reaches it
can read every row. Ctrl-C stops it.
"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.epilog = HELP + "\n" + (parser.epilog or "")
    parser.add_argument("file", metavar="FILE")
    parser.add_argument(
        "--port", type=int, default=DEFAULT_PORT, help=f"the port to listen on (default {DEFAULT_PORT}; 0: any free port)"
    )
    parser.add_argument(
        "--host", default=DEFAULT_HOST, metavar="ADDRESS", help=f"the address to listen on (default {DEFAULT_HOST})"
    )
    parser.add_argument("--no-open", action="store_true", help="do not open the page in a web browser")


def run(session: Session, args: argparse.Namespace) -> int:
    if not 0 <= args.port <= 65535:
        raise CliError(f"--port {args.port}: a port is a number from 0 to 65535", EXIT_USAGE)
    try:
        require("datasette", FEATURE, extra="browse")
    except ImportError as error:
        raise CliError(str(error), EXIT_ERROR) from None
    try:
        sock = listening_socket(args.host, args.port)
    except ValueError as error:
        raise CliError(f"--host: {error}", EXIT_USAGE) from None
    except OSError as error:
        raise CliError(f"cannot listen on {show(args.host)} port {args.port}: {error.strerror or error}", EXIT_ERROR) from None
    with sock:
        db = session.open(args.file)
        with TablesBar() as bar, exported_copy(db, args.file, progress=bar) as copy:
            report_renames(((t.name, t.sqlite_name, t.columns) for t in copy.tables), "the browser")
            for table in copy.tables:
                for warning in table.warnings:
                    warn(warning)
            app = datasette_app(db, copy, title=show(os.path.basename(args.file)))
            url = url_of(sock)
            print(url, flush=True)
            if not is_loopback(args.host):
                warn(f"serving on {show(args.host)}: everyone who can reach it can read every row and run queries")
            if copy.private:
                print(
                    f"tamarack: note: {show(args.file)} is encrypted: its rows sit decrypted in "
                    f"{show(str(copy.path))} (readable by you only) while this runs; it is removed when it stops",
                    file=sys.stderr,
                )
            print("tamarack: serving; press Ctrl-C to stop", file=sys.stderr, flush=True)
            if not args.no_open:
                webbrowser.open(url)
            try:
                serve(app, sock)
            except KeyboardInterrupt:
                pass  # Ctrl-C and SIGTERM are how a server is stopped
    print("tamarack: stopped; the temporary database is removed", file=sys.stderr)
    return EXIT_OK


COMMAND = Command(
    "browse",
    "the database in a web browser (Datasette): tables, rows, facets, SQL, the schema diagram",
    add_arguments,
    run,
)
