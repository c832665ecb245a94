"""Text for the terminal: names from files made safe to print, warnings, aligned tables."""

from __future__ import annotations

import json
import sys
from collections.abc import Iterable

from ..formats import has_lone_surrogate


def show(text: str) -> str:
    """Text from a file or the user made safe for a terminal: unprintable characters escaped."""
    return "".join(ch if ch.isprintable() else _escape(ch) for ch in text)


def _escape(ch: str) -> str:
    code = ord(ch)
    if code < 0x100:
        return f"\\x{code:02x}"
    if code < 0x10000:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


def warn(message: str) -> None:
    print(f"tamarack: warning: {message}", file=sys.stderr)


def count(number: int, noun: str) -> str:
    """``1 row``, ``2 rows``."""
    return f"{number} {noun}" + ("" if number == 1 else "s")


def report_renames(tables: Iterable[tuple[str, str, Iterable[tuple[str, str]]]], target: str) -> None:
    """A warning for each table or column named otherwise in ``target`` than in the .sdf file.

    Each table is (its name, its name in the target, the (name, target name) of its columns).
    """
    for name, target_name, columns in tables:
        if target_name != name:
            warn(f"table {show(name)} is named {show(target_name)} in {target}")
        for column, target_column in columns:
            if target_column != column:
                warn(f"column {show(name)}.{show(column)} is named {show(target_column)} in {target}")


def print_table(rows: list[tuple[str, ...]], right: set[int], indent: str = "  ") -> None:
    """Rows of cells in aligned columns; the columns numbered in ``right`` aligned right."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        cells = [cell.rjust(widths[i]) if i in right else cell.ljust(widths[i]) for i, cell in enumerate(row)]
        print((indent + "  ".join(cells)).rstrip())


def print_json(document: object) -> None:
    """A JSON document on standard output, as UTF-8 whatever the locale.

    Names from a file may hold a lone UTF-16 surrogate, which UTF-8 cannot carry; such a document
    is written with every non-ASCII character escaped instead, so it stays valid JSON.
    """
    text = json.dumps(document, ensure_ascii=False, indent=2)
    if has_lone_surrogate(text):
        text = json.dumps(document, ensure_ascii=True, indent=2)
    sys.stdout.flush()
    sys.stdout.buffer.write((text + "\n").encode("utf-8"))
    sys.stdout.buffer.flush()
