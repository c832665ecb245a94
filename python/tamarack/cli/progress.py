"""Progress shown on a terminal while a long command runs."""

from __future__ import annotations

from typing import TextIO

from ..sqlite_export import ExportProgress
from .text import show


class ProgressBar:
    """A one-line progress bar on a terminal, redrawn in place."""

    WIDTH = 24
    NAME_WIDTH = 28

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self._shown = 0

    def __call__(self, progress: ExportProgress) -> None:
        fraction = min(1.0, progress.rows_done / progress.rows_total) if progress.rows_total else 1.0
        filled = int(fraction * self.WIDTH)
        name = show(progress.table)
        if len(name) > self.NAME_WIDTH:
            name = name[: self.NAME_WIDTH - 3] + "..."
        line = (
            f"[{progress.table_index}/{progress.table_count}] {name:<{self.NAME_WIDTH}} "
            f"[{'#' * filled}{'-' * (self.WIDTH - filled)}] {progress.rows_done}/{progress.rows_total}"
        )
        self._stream.write("\r" + line.ljust(self._shown))
        self._stream.flush()
        self._shown = len(line)

    def clear(self) -> None:
        if self._shown:
            self._stream.write("\r" + " " * self._shown + "\r")
            self._stream.flush()
            self._shown = 0
