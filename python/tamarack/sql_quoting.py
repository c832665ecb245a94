"""Names and strings in SQL text, for every dialect the outputs write (SQLite, SQL Server and
PostgreSQL): the one place where a name or a text from the file becomes part of a statement.

The three dialects agree on the standard forms used here: an identifier in double quotes with
every ``"`` doubled (SQL Server takes it under ``SET QUOTED_IDENTIFIER ON``, which its scripts
set), and a string literal in single quotes with every ``'`` doubled (PostgreSQL with
``standard_conforming_strings`` on, which its scripts and the export set; SQL Server's ``N'...'``
is this literal with an ``N`` before it). Nothing else in a name or text needs escaping in these
forms, so nothing read from a file can end the quoted part early.
"""

from __future__ import annotations

REPLACEMENT = "\ufffd"
"""What takes the place of a character a target cannot store (U+0000 and lone surrogates in
PostgreSQL text)."""


def quote_identifier(name: str) -> str:
    """``name`` as a quoted identifier (every ``"`` doubled)."""
    return '"' + name.replace('"', '""') + '"'


def string_literal(text: str) -> str:
    """``text`` as a standard string literal (every ``'`` doubled)."""
    return "'" + text.replace("'", "''") + "'"
