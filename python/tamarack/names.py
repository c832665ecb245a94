"""File names made from table names, for the outputs that hold one file per table."""

from __future__ import annotations

from collections.abc import Sequence

_SAFE_PUNCTUATION = " -_()[]{}+=,;@!#$&'~"


def table_file_names(tables: Sequence[str], suffix: str) -> dict[str, str]:
    """A file name for each table: the name itself where it is a safe, portable file name;
    otherwise with each unsafe character as ``%XX`` (its UTF-8 bytes), a leading dot escaped
    too; ``_2``, ``_3`` ... added where two names would differ only in letter case."""
    names: dict[str, str] = {}
    used: set[str] = set()
    for table in tables:
        base = "".join(
            ch
            if (ch.isalnum() or ch in _SAFE_PUNCTUATION) and ch.isprintable()
            else "".join(f"%{b:02X}" for b in ch.encode("utf-8", "surrogatepass"))
            for ch in table
        )
        if base.startswith((".", " ")) or not base:
            base = f"%{ord(base[0]):02X}{base[1:]}" if base else "%00"
        candidate, number = base, 2
        while (candidate + suffix).casefold() in used:
            candidate, number = f"{base}_{number}", number + 1
        used.add((candidate + suffix).casefold())
        names[table] = candidate + suffix
    return names
