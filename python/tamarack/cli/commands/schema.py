"""``tamarack schema FILE [TABLE]``: the columns of one table, or of every table, with their
keys, indexes and foreign keys; as text, JSON, or a diagram (Mermaid, DOT, or drawn by Graphviz
as SVG or PNG)."""

from __future__ import annotations

import argparse
import sys

from _tamarack import ColumnSchema, InvalidSdfError, SqlceDatabase

from ...diagram import (
    DIAGRAM_FORMATS,
    DRAWN_FORMATS,
    GraphvizError,
    GraphvizMissingError,
    draw,
    neighbourhood,
    read_diagram,
    to_dot,
    to_mermaid,
)
from ...files import atomic_output
from ..command import Command
from ..errors import EXIT_ERROR, EXIT_OK, EXIT_USAGE, CliError
from ..options import Session, add_force_option, check_output, is_private, require_table
from ..text import count, print_json, print_table, show, warn

JSON_HELP = """\
--json prints one object, a member per table:
  {"file": str, "tables": [{"name": str, "columns": [{"ordinal": int, "name": str,
   "type_name": str, "declared_size": int | null, "precision": int | null,
   "scale": int | null, "nullable": bool, "default": str | null, "identity": bool,
   "rowguid": bool, "identity_seed": int | null, "identity_increment": int | null}, ...],
   "primary_key": {"name": str, "columns": [str, ...]} | null,
   "indexes": [{"name": str, "columns": [str, ...], "unique": bool, "primary_key": bool}, ...],
   "unique_constraints": [{"name": str, "columns": [str, ...]}, ...],
   "foreign_keys": [{"name": str, "columns": [str, ...], "referred_table": str,
   "referred_columns": [str, ...], "on_delete": str, "on_update": str}, ...]}, ...]}

diagrams:
  --format mermaid or dot writes a diagram: every table with its columns and types, primary
  key (PK) and foreign key (FK) columns marked, and one relationship per foreign key with its
  cardinality (exactly one or zero or one referred row; zero or more, or zero or one when the
  key's columns are unique, referring rows). --format svg or png draws it with Graphviz's dot
  program (Debian and Ubuntu: apt install graphviz). With TABLE the diagram shows that table
  and the tables it refers to or that refer to it. -o FILE writes it to FILE instead of
  standard output (PNG is never written to a terminal).
"""

FORMATS = ("text", "json", *DIAGRAM_FORMATS, *DRAWN_FORMATS)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.epilog = JSON_HELP + "\n" + (parser.epilog or "")
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("table", metavar="TABLE", nargs="?", help="one table (default: every table)")
    parser.add_argument("--json", action="store_true", help="print the schema as one JSON object (--format json)")
    parser.add_argument(
        "--format", choices=FORMATS, default=None, help="text (default), json, or a diagram: mermaid, dot, svg, png"
    )
    parser.add_argument("-o", "--output", metavar="OUT", help="write a diagram to OUT instead of standard output")
    add_force_option(parser, "OUT")


def column_json(column: ColumnSchema) -> dict[str, object]:
    """One column of ``schema --json``."""
    return {
        "ordinal": column.ordinal,
        "name": column.name,
        "type_name": column.type_name,
        "declared_size": column.declared_size,
        "precision": column.precision,
        "scale": column.scale,
        "nullable": column.nullable,
        "default": column.default,
        "identity": column.identity,
        "rowguid": column.rowguid,
        "identity_seed": column.identity_seed,
        "identity_increment": column.identity_increment,
    }


def table_json(db: SqlceDatabase, table: str) -> dict[str, object]:
    """One table of ``schema --json``: an object, so that more facts of a table can join it."""
    key = db.primary_key(table)
    return {
        "name": table,
        "columns": [column_json(column) for column in db.table_schema(table)],
        "primary_key": None if key is None else {"name": key.name, "columns": key.columns},
        "indexes": [
            {"name": i.name, "columns": i.columns, "unique": i.unique, "primary_key": i.primary_key}
            for i in db.indexes(table)
        ],
        "unique_constraints": [{"name": u.name, "columns": u.columns} for u in db.unique_constraints(table)],
        "foreign_keys": [
            {"name": k.name, "columns": k.columns, "referred_table": k.referred_table,
             "referred_columns": k.referred_columns, "on_delete": k.on_delete, "on_update": k.on_update}
            for k in db.foreign_keys(table)
        ],
    }  # fmt: skip


def _names(columns: list[str]) -> str:
    return "(" + ", ".join(show(c) for c in columns) + ")"


def _column_notes(column: ColumnSchema) -> str:
    notes = [] if column.nullable else ["not null"]
    if column.identity:
        seed = "" if column.identity_seed is None else f"({column.identity_seed},{column.identity_increment})"
        notes.append("identity" + seed)
    if column.rowguid:
        notes.append("rowguidcol")
    if column.default is not None:
        notes.append("default " + show(column.default))
    return ", ".join(notes)


def _print_keys(db: SqlceDatabase, table: str) -> None:
    """The table's keys, indexes and foreign keys, a line each; a damaged record is a warning."""
    lines: list[str] = []
    try:
        key = db.primary_key(table)
        if key is not None:
            lines.append(f"primary key {show(key.name)} {_names(key.columns)}")
        for unique in db.unique_constraints(table):
            lines.append(f"unique {show(unique.name)} {_names(unique.columns)}")
        for index in db.indexes(table):
            kind = "unique index" if index.unique else "index"
            lines.append(f"{kind} {show(index.name)} {_names(index.columns)}")
        for fk in db.foreign_keys(table):
            lines.append(
                f"foreign key {show(fk.name)} {_names(fk.columns)} references {show(fk.referred_table)} "
                f"{_names(fk.referred_columns)} on delete {fk.on_delete} on update {fk.on_update}"
            )
    except InvalidSdfError as error:
        warn(f"table {show(table)}: {error}")
    for line in lines:
        print("  " + line)


def _optional(value: int | None) -> str:
    return "" if value is None else str(value)


def _format(args: argparse.Namespace) -> str:
    if args.json and args.format not in (None, "json"):
        raise CliError(f"--json and --format {args.format} ask for two forms: give one", EXIT_USAGE)
    fmt = "json" if args.json else (args.format or "text")
    if args.output is not None and fmt not in (*DIAGRAM_FORMATS, *DRAWN_FORMATS):
        raise CliError("-o writes a diagram: give --format mermaid, dot, svg or png", EXIT_USAGE)
    if fmt == "png" and args.output is None and sys.stdout.isatty():
        raise CliError("a PNG is not written to a terminal: give -o OUT.png or redirect the output", EXIT_USAGE)
    return fmt


def run(session: Session, args: argparse.Namespace) -> int:
    fmt = _format(args)
    if args.output is not None:
        check_output(args.output, args.file, args.force)
    db = session.open(args.file)
    if args.table is not None:
        require_table(db, args.table, args.file)
        tables = [args.table]
    else:
        tables = db.list_tables()
    if fmt in DIAGRAM_FORMATS or fmt in DRAWN_FORMATS:
        return _write_diagram(db, args, fmt)
    if fmt == "json":
        print_json({"file": args.file, "tables": [table_json(db, table) for table in tables]})
        return EXIT_OK
    for index, table in enumerate(tables):
        if index:
            print()
        print(show(table))
        rows: list[tuple[str, ...]] = [("#", "column", "type", "size", "precision", "scale", "")]
        rows += [
            (
                str(column.ordinal),
                show(column.name),
                column.type_name,
                _optional(column.declared_size),
                _optional(column.precision),
                _optional(column.scale),
                _column_notes(column),
            )
            for column in db.table_schema(table)
        ]
        print_table(rows, right={0, 3, 4, 5})
        _print_keys(db, table)
    return EXIT_OK


def _write_diagram(db: SqlceDatabase, args: argparse.Namespace, fmt: str) -> int:
    diagram = read_diagram(db, None if args.table is None else neighbourhood(db, args.table))
    for warning in diagram.warnings:
        warn(show(warning))
    if fmt == "mermaid":
        data = to_mermaid(diagram).encode("utf-8")
    elif fmt == "dot":
        data = to_dot(diagram).encode("utf-8")
    else:
        try:
            data = draw(to_dot(diagram), fmt)
        except (GraphvizMissingError, GraphvizError) as error:
            raise CliError(str(error), EXIT_ERROR) from None
    if args.output is None:
        sys.stdout.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    else:
        with atomic_output(args.output, overwrite=args.force, private=is_private(db)) as temporary:
            temporary.write_bytes(data)
        print(f"wrote the diagram of {count(len(diagram.tables), 'table')} to {show(args.output)}", file=sys.stderr)
    return EXIT_OK


COMMAND = Command(
    "schema",
    "columns with types, sizes, NOT NULL, defaults and identity; keys, indexes, foreign keys; "
    "or a diagram (--format mermaid, dot, svg, png)",
    add_arguments, run,
)
