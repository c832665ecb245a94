"""``tamarack sql FILE... [QUERY]``: SQL over the tables of one or more .sdf files, through DuckDB.

Every table is a view (``tamarack.sql``): one file's tables under their own names, each file's
tables also in a schema named by its stem (``"chinook"."Invoice"``). The query runs as the user
wrote it; the files are only read. Without a QUERY the statements come from standard input, or,
on a terminal, from an interactive prompt with line editing and a history kept in
``~/.tamarack_sql_history``.
"""

from __future__ import annotations

import argparse
import io
import os
import sys
from collections.abc import Callable
from typing import Any, TextIO

from ..._optional import install_hint, require
from ...sql import attach
from ...sql_quoting import quote_identifier
from ..command import Command
from ..errors import EXIT_DAMAGED, EXIT_ERROR, EXIT_OK, EXIT_USAGE, CliError
from ..options import Session, positive_int
from ..sql_results import FORMATS, rows_of, write_result
from ..text import show, warn

HISTORY_FILE = "~/.tamarack_sql_history"
HISTORY_LENGTH = 1000

# Statements whose result is rows to show; the others (CREATE, INSERT, SET, COPY ...) show none.
_SHOWN = frozenset({"SELECT", "EXPLAIN", "PRAGMA", "CALL", "EXECUTE", "RELATION"})

# The reader's own text for a damaged file, which DuckDB passes on inside its error.
_DAMAGE_MARK = "invalid .sdf structure"

HELP = """\
FILE... QUERY: the last argument is the query when it does not end in .sdf and is no file.
One file's tables are views named as the tables are ("Invoice Line"); with several
files, each file's tables are in a schema named by the file's name without .sdf:
  tamarack sql chinook.sdf northwind.sdf 'select count(*) from chinook."Track"'
Names keep their spaces and letter case; quote them as SQL does ("Order Details").
DuckDB matches names without regard to case: tables whose names differ only in case
get _2 (with a warning). The files are only read.
Without QUERY: the statements are read from standard input, or asked for at a prompt
on a terminal (statements end with ';'; .tables lists the views; .quit or Ctrl-D ends).
"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.usage = "tamarack sql FILE... [QUERY] [--format {" + ",".join(FORMATS) + "}] [--threads N]"
    parser.epilog = HELP + "\n" + (parser.epilog or "")
    parser.add_argument("paths", metavar="FILE", nargs="+", help=".sdf files, then the query")
    parser.add_argument(
        "--format", choices=FORMATS, default="table", help="how the result is printed (default: table)"
    )
    parser.add_argument(
        "--threads", type=positive_int, metavar="N", help="threads that decode the rows (default: the usable cores)"
    )


def split_arguments(paths: list[str]) -> tuple[list[str], str | None]:
    """The files and the query: the last argument is the query when there is more than one,
    it does not end in ``.sdf`` and no file of that name exists."""
    if len(paths) > 1 and not paths[-1].lower().endswith(".sdf") and not os.path.isfile(paths[-1]):
        return paths[:-1], paths[-1]
    return paths, None


def run(session: Session, args: argparse.Namespace) -> int:
    files, query = split_arguments(list(args.paths))
    duckdb = _require_duckdb()
    databases = [(file, session.open(file)) for file in files]
    connection = duckdb.connect(":memory:")
    try:
        made = attach(connection, databases, threads=args.threads)
        for what, name in made.renames:
            warn(f"{show(what)} is named {show(name)} in SQL")
        if query is not None:
            run_statements(connection, query, args.format, sys.stdout)
        elif sys.stdin is not None and sys.stdin.isatty():
            _prompt(connection, args.format, made_tables(connection))
        else:
            script = sys.stdin.read() if sys.stdin is not None else ""
            if not script.strip():
                raise CliError("give a QUERY, or statements on standard input", EXIT_USAGE)
            run_statements(connection, script, args.format, sys.stdout)
    finally:
        connection.close()
    return EXIT_OK


def _require_duckdb() -> Any:
    try:
        require("pyarrow", "tamarack sql", extra="sql")
        return require("duckdb", "tamarack sql", extra="sql")
    except ImportError:
        raise CliError(install_hint("duckdb", "tamarack sql", "sql"), EXIT_ERROR) from None


def run_statements(connection: Any, text: str, fmt: str, out: TextIO) -> None:
    """Run each statement of ``text``, printing the rows of those that give rows. A failing
    statement ends the run with its error (exit status 4 when the error is a damaged file's)."""
    duckdb = sys.modules["duckdb"]
    try:
        statements = duckdb.extract_statements(text)
    except duckdb.Error as error:
        raise CliError("\n".join(show(line) for line in str(error).splitlines()), EXIT_ERROR) from None
    for statement in statements:
        try:
            result = connection.execute(statement)
            if statement.type.name not in _SHOWN or connection.description is None:
                continue
            names = [column[0] for column in connection.description]
            with _text_stream(out) as stream:
                write_result(stream, names, rows_of(result), fmt)
        except duckdb.Error as error:
            message = "\n".join(show(line) for line in str(error).splitlines())
            raise CliError(message, EXIT_DAMAGED if _DAMAGE_MARK in message else EXIT_ERROR) from None


class _text_stream:
    """Standard output as UTF-8 whatever the locale (text from files may be anything)."""

    def __init__(self, out: TextIO) -> None:
        self._out = out
        self._wrapper: io.TextIOWrapper | None = None

    def __enter__(self) -> TextIO:
        buffer = getattr(self._out, "buffer", None)
        if buffer is None:
            return self._out
        self._out.flush()
        self._wrapper = io.TextIOWrapper(buffer, encoding="utf-8", errors="replace", newline="")
        return self._wrapper

    def __exit__(self, *_exc: object) -> None:
        if self._wrapper is not None:
            self._wrapper.flush()
            self._wrapper.detach()


def made_tables(connection: Any) -> Callable[[], list[str]]:
    """What ``.tables`` prints: every view, qualified by its schema."""

    def tables() -> list[str]:
        rows = connection.execute(
            "SELECT schema_name, view_name FROM duckdb_views() WHERE NOT internal AND NOT temporary "
            "ORDER BY schema_name <> 'main', schema_name, view_name"
        ).fetchall()
        return [quote_identifier(view) if schema == "main" else f"{quote_identifier(schema)}.{quote_identifier(view)}"
                for schema, view in rows]

    return tables


def _prompt(connection: Any, fmt: str, tables: Callable[[], list[str]]) -> None:
    """The interactive prompt: statements end with ';' and may span lines; errors are shown
    and the prompt goes on."""
    history = _start_history()
    print('tamarack sql: statements end with ";"; .tables lists the tables, .quit ends', file=sys.stderr)
    pending: list[str] = []
    try:
        while True:
            try:
                line = input("   ...> " if pending else "tamarack> ")
            except EOFError:
                print(file=sys.stderr)
                return
            except KeyboardInterrupt:
                print(file=sys.stderr)
                pending = []
                continue
            command = line.strip()
            if not pending and command.startswith("."):
                if command in (".quit", ".exit", ".q"):
                    return
                if command == ".tables":
                    for name in tables():
                        print(show(name))
                else:
                    print(f"unknown command {show(command)}: .tables, .quit", file=sys.stderr)
                continue
            pending.append(line)
            if not command.endswith(";"):
                continue
            text, pending = "\n".join(pending), []
            try:
                run_statements(connection, text, fmt, sys.stdout)
            except CliError as error:
                print(f"error: {error.message}", file=sys.stderr)
            except KeyboardInterrupt:
                print("interrupted", file=sys.stderr)
    finally:
        if history is not None:
            history()


def _start_history() -> Callable[[], None] | None:
    """Line editing and the kept history, where the readline module exists; returns what
    saves the history at the end."""
    try:
        import readline
    except ImportError:
        return None
    path = os.path.expanduser(HISTORY_FILE)
    try:
        readline.read_history_file(path)
    except OSError:
        pass
    readline.set_history_length(HISTORY_LENGTH)

    def save() -> None:
        try:
            readline.write_history_file(path)
            os.chmod(path, 0o600)  # queries may name what the data holds
        except OSError:
            pass

    return save


def input_file(args: argparse.Namespace) -> str | None:
    files, _query = split_arguments(list(args.paths))
    return files[0] if len(files) == 1 else None


COMMAND = Command(
    "sql",
    "run SQL over the tables of .sdf files (DuckDB), or open an interactive prompt",
    add_arguments,
    run,
    input_file,
)
