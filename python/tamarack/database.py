"""Opening databases, and small facts about files and long values that the tools share."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass

from _tamarack import EncryptionMode, LazyLob, SqlceDatabase

PAGE_SIZE = 4096
"""Every page of a .sdf file, the header page included, is 4096 bytes."""

StrPath = str | os.PathLike[str]


def is_encrypted(path: StrPath) -> bool:
    """Whether the header of the file at ``path`` says the file is encrypted.

    Reads only the header page. Raises ``RuntimeError`` when the file cannot be opened and
    ``InvalidSdfError`` when it is shorter than one page.
    """
    return SqlceDatabase.get_encryption_mode_from_file(os.fspath(path)) != EncryptionMode.NONE


def open(path: StrPath, password: str | None = None) -> SqlceDatabase:  # noqa: A001 - the package's entry point
    """Open the .sdf file at ``path`` and return its ``SqlceDatabase``.

    The password is used only when the file is encrypted; for a file without encryption it is
    ignored, so a password kept for other files does no harm. An encrypted file opened without a
    password, or with a wrong one, raises ``InvalidPasswordError``.
    """
    name = os.fspath(path)
    if not password or not is_encrypted(name):
        return SqlceDatabase(name)
    return SqlceDatabase(name, password)


def page_count(path: StrPath) -> int:
    """The number of 4096-byte pages of the file at ``path``."""
    return os.stat(path).st_size // PAGE_SIZE


@dataclass(frozen=True)
class LobInfo:
    """What a long value is, known without reading it."""

    is_text: bool
    size: int
    """Stored length in bytes (for ntext this counts stored bytes, not characters)."""


_LOB_REPR = re.compile(r"<LazyLob (text|binary) length=(\d+)>")


def lob_info(lob: LazyLob) -> LobInfo:
    """Kind and stored length of a long value, taken from its ``repr`` (which reads no data)."""
    match = _LOB_REPR.fullmatch(repr(lob))
    if match is None:
        raise ValueError(f"unexpected long value description: {lob!r}")
    return LobInfo(is_text=match.group(1) == "text", size=int(match.group(2)))
