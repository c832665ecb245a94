"""Schema diagrams: every table with its columns and types, its primary and foreign key columns
marked, and one relationship per foreign key, as Mermaid (``erDiagram``) or Graphviz DOT text;
drawn as SVG or PNG by Graphviz's ``dot`` program when it is installed.

A relationship's cardinality is read from the keys: the referred side is "exactly one" when
every column of the foreign key is NOT NULL, else "zero or one"; the referring side is "zero or
one" when the foreign key's columns are the whole primary key or a unique constraint of their
table (one row at most per referred row), else "zero or more".

Names come from the file and may hold any character. Neither syntax can quote every name, so
each is written in a form the syntax cannot misread: a DOT node is named by its table's name in
quotes, a quote, backslash or unprintable character in it written as an escape (``\\x22``), its
columns are ports ``c1``, ``c2``, ... and the names are shown as escaped text of an HTML-like
label; Mermaid gets each table name in double quotes (``"``, ``<``, ``>`` and ``#`` in it
written as Mermaid's entity codes, ``#quot;``) and each column name that is not a plain word as a plain word with ``_`` for
what the syntax does not allow, the real name beside it as the attribute's comment. Characters a
terminal or a drawing could not show are escaped (``\\x0a``) as everywhere else in the tool.
"""

from __future__ import annotations

import html
import re
import shutil
import subprocess
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from _tamarack import ForeignKey, InvalidSdfError, SqlceDatabase

from .cli.text import show
from .column_types import tsql_declared_type

DIAGRAM_FORMATS = ("mermaid", "dot")
"""Diagram formats written as text by this module."""

DRAWN_FORMATS = ("svg", "png")
"""Formats drawn from the DOT text by Graphviz."""

DOT_TIMEOUT_SECONDS = 300
"""How long ``dot`` may take to lay out one diagram before it is given up."""


class GraphvizMissingError(RuntimeError):
    """Graphviz's ``dot`` program, which draws SVG and PNG diagrams, is not installed."""


class GraphvizError(RuntimeError):
    """``dot`` failed or took too long to draw a diagram."""


@dataclass(frozen=True)
class DiagramColumn:
    name: str
    type_text: str
    """The declared type: ``nvarchar(40)``, ``numeric(10,2)``, ``int``."""
    nullable: bool
    primary_key: bool
    foreign_key: bool


@dataclass(frozen=True)
class DiagramTable:
    name: str
    columns: tuple[DiagramColumn, ...]


@dataclass(frozen=True)
class Relationship:
    """One foreign key: ``table`` (``columns``) refers to ``referred_table``
    (``referred_columns``)."""

    name: str
    table: str
    columns: tuple[str, ...]
    referred_table: str
    referred_columns: tuple[str, ...]
    referred_required: bool
    """Every referring row names a referred row (all the key's columns are NOT NULL)."""
    referring_unique: bool
    """At most one referring row per referred row (the columns are a primary or unique key)."""


@dataclass(frozen=True)
class Diagram:
    tables: tuple[DiagramTable, ...]
    relationships: tuple[Relationship, ...]
    warnings: tuple[str, ...] = field(default=())
    """Tables whose key records are damaged: drawn without their keys."""


def read_diagram(db: SqlceDatabase, tables: Sequence[str] | None = None) -> Diagram:
    """The diagram of ``tables`` (default: every table, in the file's order). A table whose key
    records cannot be read is drawn without keys, with a warning; a foreign key to a table that
    is not drawn is left out."""
    names = list(db.list_tables() if tables is None else tables)
    drawn = set(names)
    result: list[DiagramTable] = []
    relationships: list[Relationship] = []
    warnings: list[str] = []
    for name in names:
        schema = db.table_schema(name)
        try:
            key = db.primary_key(name)
            uniques = [tuple(u.columns) for u in db.unique_constraints(name)]
            foreign = db.foreign_keys(name)
        except InvalidSdfError as error:
            warnings.append(f"table {name}: its keys are left out of the diagram ({error})")
            key, uniques, foreign = None, [], []
        key_columns = set(key.columns) if key is not None else set()
        foreign_columns = {column for fk in foreign for column in fk.columns}
        nullable = {column.name: column.nullable for column in schema}
        result.append(
            DiagramTable(
                name,
                tuple(
                    DiagramColumn(
                        column.name,
                        tsql_declared_type(column),
                        column.nullable,
                        column.name in key_columns,
                        column.name in foreign_columns,
                    )
                    for column in schema
                ),
            )
        )
        unique_sets = {frozenset(columns) for columns in uniques}
        if key is not None:
            unique_sets.add(frozenset(key.columns))
        relationships += [
            _relationship(name, fk, nullable, unique_sets) for fk in foreign if fk.referred_table in drawn
        ]
    return Diagram(tuple(result), tuple(relationships), tuple(warnings))


def neighbourhood(db: SqlceDatabase, table: str) -> list[str]:
    """``table`` and the tables its foreign keys refer to or that refer to it, in the file's
    order: what a diagram of one table shows. Tables with damaged key records add nothing."""
    related = {table}
    for name in db.list_tables():
        try:
            keys = db.foreign_keys(name)
        except InvalidSdfError:
            continue
        for fk in keys:
            if name == table:
                related.add(fk.referred_table)
            elif fk.referred_table == table:
                related.add(name)
    return [name for name in db.list_tables() if name in related]


def _relationship(
    table: str, fk: ForeignKey, nullable: dict[str, bool], unique_sets: set[frozenset[str]]
) -> Relationship:
    return Relationship(
        fk.name,
        table,
        tuple(fk.columns),
        fk.referred_table,
        tuple(fk.referred_columns),
        referred_required=not any(nullable.get(column, True) for column in fk.columns),
        referring_unique=frozenset(fk.columns) in unique_sets,
    )


def _shown(text: str) -> str:
    """A name as a drawing shows it: unprintable characters (lone surrogates too) escaped, as
    the tool shows names on a terminal."""
    return show(text)


# ---------------------------------------------------------------------------------------------
# Mermaid
# ---------------------------------------------------------------------------------------------

_MERMAID_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_-]*")
"""An attribute name or type that Mermaid's ER syntax takes as it is."""


_MERMAID_CODES = {"#": "#35;", '"': "#quot;", "<": "#lt;", ">": "#gt;"}
"""Characters written as Mermaid's entity codes inside its quotes: the quote itself, the angle
brackets (Mermaid draws labels as HTML) and the ``#`` that starts a code."""


def _mermaid_text(text: str) -> str:
    """``text`` in Mermaid's double quotes."""
    return '"' + "".join(_MERMAID_CODES.get(ch, ch) for ch in _shown(text)) + '"'


def _mermaid_entity(name: str) -> str:
    return _mermaid_text(name)


def _mermaid_word(text: str) -> str:
    """``text`` as one Mermaid attribute word: every character the syntax does not allow as
    ``_``, and ``_`` before a first character that cannot start a word."""
    word = re.sub(r"[^A-Za-z0-9_-]", "_", text)
    return word if re.fullmatch(_MERMAID_WORD, word) else "_" + word


def _mermaid_comment(text: str) -> str:
    return _mermaid_text(text)


def _mermaid_type(type_text: str) -> str:
    """A type as a Mermaid word: ``nvarchar(40)`` as it is (parentheses are allowed), a comma
    (``numeric(10,2)``) written as ``-``."""
    word = type_text.replace(",", "-")
    return word if re.fullmatch(r"[A-Za-z][A-Za-z0-9_()-]*", word) else _mermaid_word(type_text)


_MERMAID_REFERRED = {True: "||", False: "|o"}
"""The referred side's marker (left of the line): exactly one, or zero or one."""

_MERMAID_REFERRING = {True: "o|", False: "o{"}
"""The referring side's marker (right of the line): zero or one, or zero or more."""


def to_mermaid(diagram: Diagram) -> str:
    """The diagram as a Mermaid ``erDiagram``."""
    lines = ["erDiagram"]
    for table in diagram.tables:
        if not table.columns:
            lines.append(f"    {_mermaid_entity(table.name)}")
            continue
        lines.append(f"    {_mermaid_entity(table.name)} {{")
        for column in table.columns:
            marks = [mark for mark, on in (("PK", column.primary_key), ("FK", column.foreign_key)) if on]
            word = _mermaid_word(column.name)
            parts = [_mermaid_type(column.type_text), word]
            if marks:
                parts.append(", ".join(marks))
            if word != column.name:
                parts.append(_mermaid_comment(column.name))
            lines.append("        " + " ".join(parts))
        lines.append("    }")
    for rel in diagram.relationships:
        left = _MERMAID_REFERRED[rel.referred_required]
        right = _MERMAID_REFERRING[rel.referring_unique]
        label = _mermaid_comment(rel.name)
        lines.append(f"    {_mermaid_entity(rel.referred_table)} {left}--{right} {_mermaid_entity(rel.table)} : {label}")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------------------------
# Graphviz DOT
# ---------------------------------------------------------------------------------------------

_DOT_REFERRED = {True: "teetee", False: "teeodot"}
"""Arrow at the referred table: exactly one, or zero or one."""

_DOT_REFERRING = {True: "teeodot", False: "crowodot"}
"""Arrow at the referring table: zero or one, or zero or more."""


def _dot_id(name: str) -> str:
    """A table's name as a quoted DOT identifier. Inside DOT's quotes a backslash escapes a
    following quote or line end, so every backslash and quote of the name is written as a
    ``\\x5c`` or ``\\x22`` escape (and unprintable characters as their escapes): every backslash
    written then starts an escape, which keeps two names apart, and none can end the string."""
    return '"' + show(name.replace("\\", "\\x5c")).replace('"', "\\x22") + '"'


def _label(text: str) -> str:
    """Text inside an HTML-like label."""
    return html.escape(_shown(text), quote=True)


def to_dot(diagram: Diagram, *, link: Callable[[str], str] | None = None) -> str:
    """The diagram as Graphviz DOT, one node per table (a table of its columns), one edge per
    foreign key from its first column to the first referred column, crow's-foot arrows showing
    the cardinality. ``link``, when given, makes each table a link (in SVG) to the URL it gives
    for the table's name; the URL must already be percent-encoded."""
    node_ids = {table.name: _dot_id(table.name) for table in diagram.tables}
    ports = {
        table.name: {column.name: f"c{index}" for index, column in enumerate(table.columns, start=1)}
        for table in diagram.tables
    }
    lines = [
        "digraph schema {",
        '    graph [rankdir=LR, fontname="Helvetica", nodesep=0.4, ranksep=1.0];',
        '    node [shape=plain, fontname="Helvetica", fontsize=11];',
        '    edge [fontname="Helvetica", fontsize=9, dir=both, color="#555555"];',
    ]
    for table in diagram.tables:
        rows = [
            f'<TR><TD COLSPAN="3" BGCOLOR="#dde6f0"><B>{_label(table.name)}</B></TD></TR>'
        ]
        for column in table.columns:
            marks = " ".join(mark for mark, on in (("PK", column.primary_key), ("FK", column.foreign_key)) if on)
            name = _label(column.name)
            if column.primary_key:
                name = f"<U>{name}</U>"
            rows.append(
                f'<TR><TD ALIGN="LEFT" PORT="{ports[table.name][column.name]}">{name}</TD>'
                f'<TD ALIGN="LEFT">{_label(column.type_text)}{"" if column.nullable else " not null"}</TD>'
                f'<TD ALIGN="LEFT">{marks}</TD></TR>'
            )
        label = '<TABLE BORDER="0" CELLBORDER="1" CELLSPACING="0" CELLPADDING="4">' + "".join(rows) + "</TABLE>"
        attributes = [f"label=<{label}>"]
        if link is not None:
            url = link(table.name)
            if '"' in url or "\\" in url:
                raise ValueError(f"a link must be percent-encoded: {url!r}")
            attributes.append(f'URL="{url}"')
            attributes.append(f'tooltip="{url}"')
        lines.append(f"    {node_ids[table.name]} [{', '.join(attributes)}];")
    for rel in diagram.relationships:
        tail = _endpoint(node_ids, ports, rel.table, rel.columns)
        head = _endpoint(node_ids, ports, rel.referred_table, rel.referred_columns)
        lines.append(
            f"    {tail} -> {head} [label=<{_label(rel.name)}>, "
            f"arrowtail={_DOT_REFERRING[rel.referring_unique]}, arrowhead={_DOT_REFERRED[rel.referred_required]}];"
        )
    lines.append("}")
    return "\n".join(lines) + "\n"


def _endpoint(node_ids: dict[str, str], ports: dict[str, dict[str, str]], table: str, columns: Sequence[str]) -> str:
    port = ports[table].get(columns[0]) if columns else None
    return node_ids[table] + (f":{port}" if port is not None else "")


def draw(dot_source: str, fmt: str) -> bytes:
    """``dot_source`` drawn by Graphviz as ``fmt`` (``svg`` or ``png``). Raises
    ``GraphvizMissingError`` when ``dot`` is not installed and ``GraphvizError`` when it fails."""
    if fmt not in DRAWN_FORMATS:
        raise ValueError(f"cannot draw {fmt!r}: choose one of {', '.join(DRAWN_FORMATS)}")
    program = shutil.which("dot")
    if program is None:
        raise GraphvizMissingError(
            "drawing a diagram as SVG or PNG needs Graphviz's dot program, which is not installed "
            "(Debian and Ubuntu: apt install graphviz; macOS: brew install graphviz; Windows: "
            "winget install graphviz); --format dot or mermaid writes the diagram as text without it"
        )
    try:
        done = subprocess.run(
            [program, f"-T{fmt}"],
            input=dot_source.encode("utf-8"),
            capture_output=True,
            timeout=DOT_TIMEOUT_SECONDS,
            check=False,
        )
    except subprocess.TimeoutExpired:
        raise GraphvizError(f"Graphviz's dot took longer than {DOT_TIMEOUT_SECONDS} s to draw the diagram") from None
    except OSError as error:
        raise GraphvizError(f"Graphviz's dot could not be run: {error.strerror or error}") from None
    if done.returncode != 0 or not done.stdout:
        message = done.stderr.decode("utf-8", "replace").strip() or f"exit status {done.returncode}"
        raise GraphvizError(f"Graphviz's dot failed: {message}")
    return done.stdout
