"""How one value of a row is given to SQLite so that it is stored exactly."""

from __future__ import annotations

from typing import Any

from .formats import has_lone_surrogate, value_text


def sqlite_parameter(value: Any) -> tuple[str, Any]:
    """Placeholder and parameter that store ``value`` (anything but a LazyLob) exactly: numbers,
    bytes and NULL as they are; text holding a lone surrogate as the TEXT of its WTF-8 bytes;
    every other value as its text form (exact decimals, ``YYYY-MM-DDTHH:MM:SS.mmm``, GUIDs)."""
    if value is None or isinstance(value, (int, float, bytes)):
        # bool is an int: SQLite stores True and False as 1 and 0.
        return "?", value
    if isinstance(value, str):
        if has_lone_surrogate(value):
            return "CAST(? AS TEXT)", value.encode("utf-8", "surrogatepass")
        return "?", value
    return "?", value_text(value, "hex")
