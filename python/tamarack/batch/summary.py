"""The outcome of a batch, file by file, and its JSON form."""

from __future__ import annotations

import json
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

from ..files import atomic_output
from .base import BatchFormat, Status, StrPath
from .one_file import FileResult


@dataclass
class Summary:
    """The outcome of a batch, file by file."""

    format: BatchFormat
    out_dir: str
    files: list[FileResult]
    seconds: float
    interrupted: bool = False
    salvage: bool = False
    """Whether the files were read in salvage: the totals then count the losses."""

    @property
    def failed(self) -> list[FileResult]:
        return [f for f in self.files if f.status == "failed"]

    def count(self, status: Status) -> int:
        return sum(1 for f in self.files if f.status == status)

    def as_dict(self) -> dict[str, Any]:
        exported = [f for f in self.files if f.status == "exported"]
        totals: dict[str, int] = {
            "files": len(self.files),
            "exported": len(exported),
            "skipped": self.count("skipped"),
            "failed": self.count("failed"),
            "tables": sum(f.tables for f in exported),
            "rows": sum(f.rows for f in exported),
            "bytes": sum(f.bytes for f in exported),
        }
        if self.salvage:
            totals["losses"] = sum(f.losses for f in exported)
            totals["files_with_losses"] = sum(1 for f in exported if f.losses)
        return {
            "format": self.format,
            "out_dir": self.out_dir,
            "interrupted": self.interrupted,
            "seconds": round(self.seconds, 3),
            "totals": totals,
            "files": [f.as_dict() for f in self.files],
        }

    def write_json(self, path: StrPath) -> None:
        with atomic_output(path, overwrite=True) as temporary:
            # A name that is not UTF-8 (a lone surrogate in the str) makes the document ASCII,
            # with \udXXX escapes, as --json does.
            try:
                text = json.dumps(self.as_dict(), indent=1, ensure_ascii=False).encode("utf-8")
            except UnicodeEncodeError:
                text = json.dumps(self.as_dict(), indent=1, ensure_ascii=True).encode("utf-8")
            temporary.write_bytes(text + b"\n")


def order_results(results: Iterable[FileResult]) -> list[FileResult]:
    """Results in the order of their inputs' names."""
    return sorted(results, key=lambda r: r.input)
