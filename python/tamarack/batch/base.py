"""What every part of the batch shares: paths, formats, the batch's own error."""

from __future__ import annotations

import os
from typing import Literal

StrPath = str | os.PathLike[str]
"""Paths of inputs and outputs: text (names that are not UTF-8 come as Python's
``surrogateescape`` strings, as in ``sys.argv``)."""

BatchFormat = Literal["sqlite", "csv", "jsonl", "parquet", "xlsx"]
FORMATS: tuple[BatchFormat, ...] = ("sqlite", "csv", "jsonl", "parquet", "xlsx")

SINGLE_FILE_SUFFIXES: dict[str, str] = {"sqlite": ".sqlite", "xlsx": ".xlsx"}
"""The formats whose output is one file (``NAME.sqlite``), with its suffix; the others make a
directory ``NAME/`` of one file per table."""

Status = Literal["exported", "skipped", "failed"]

SDF_SUFFIX = ".sdf"


def is_sdf_name(name: str) -> bool:
    return name.lower().endswith(SDF_SUFFIX)


class BatchError(ValueError):
    """A batch that cannot start: a password map that cannot be used, an unusable output
    directory."""
