"""Opening databases, the types of row values, and small facts about files that the tools share."""

from __future__ import annotations

import datetime
import decimal
import os
import uuid
from typing import TypeAlias

from _tamarack import EncryptionMode, LazyLob, SqlceDatabase

PAGE_SIZE = 4096
"""Every page of a .sdf file, the header page included, is 4096 bytes."""

StrPath = str | os.PathLike[str]

RowValue: TypeAlias = (
    None | bool | int | float | str | bytes | datetime.datetime | decimal.Decimal | uuid.UUID | LazyLob
)
"""One column value of a row, as ``read_table`` and ``iterate_table`` give it."""

Row: TypeAlias = dict[str, RowValue]
"""One row: column name to value, in column order."""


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
