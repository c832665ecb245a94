"""Progress bars on a terminal (through tqdm, when it is installed: ``tamarack[progress]``).

Bars go to standard error, and only when it is a terminal: redirected or piped output never
holds one. Without tqdm the commands run the same, without a bar.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from .._optional import available
from ..sqlite_export import ExportProgress
from .text import show

if TYPE_CHECKING:
    from ..batch import BatchProgress

REDRAW_SECONDS = 0.5
"""Least time between two redraws of a bar."""

DEFAULT_SCREEN = (80, 24)


def _tqdm() -> Any | None:
    """tqdm's bar class when a bar should be shown, else None."""
    if not sys.stderr.isatty():
        return None
    module = available("tqdm")
    return None if module is None else module.tqdm


def _screen() -> tuple[int, int]:
    """Columns and lines of the terminal on stderr. A terminal that tells no size (a new
    pseudo-terminal says 0 by 0, which would make tqdm hide its bar) counts as 80 by 24."""
    try:
        size = os.get_terminal_size(sys.stderr.fileno())
    except OSError:
        return DEFAULT_SCREEN
    return size.columns or DEFAULT_SCREEN[0], size.lines or DEFAULT_SCREEN[1]


def _bar(tqdm: Any, description: str, total: int, unit: str) -> Any:
    columns, lines = _screen()
    return tqdm(
        ncols=columns,
        nrows=lines,
        total=total,
        desc=description,
        unit=unit,
        unit_scale=unit == "B",
        mininterval=REDRAW_SECONDS,
        file=sys.stderr,
    )


class CountBar:
    """A bar that counts up to a known total: rows of a table, bytes of a file.

    ``total`` is asked for only when a bar is shown (counting a table's rows may take a walk
    over the table)."""

    def __init__(self, description: str, total: Callable[[], int], unit: str) -> None:
        tqdm = _tqdm()
        self._bar = _bar(tqdm, show(description), total(), unit) if tqdm is not None else None

    def __call__(self, done: int) -> None:
        """Sets the count reached."""
        if self._bar is not None:
            self._bar.update(done - self._bar.n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def __enter__(self) -> CountBar:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()


class TablesBar:
    """One bar per table of an export, fed by the ``progress`` callback of ``to_sqlite``."""

    def __init__(self) -> None:
        self._tqdm = _tqdm()
        self._bar: Any | None = None
        self._table_index = 0

    @property
    def shown(self) -> bool:
        """Whether a bar is shown (on a terminal, with tqdm): else the progress is not needed."""
        return self._tqdm is not None

    def __call__(self, progress: ExportProgress) -> None:
        if self._tqdm is None:
            return
        if self._bar is None or progress.table_index != self._table_index:
            self.close()
            description = f"[{progress.table_index}/{progress.table_count}] {show(progress.table)}"
            self._bar = _bar(self._tqdm, description, progress.rows_total, "row")
            self._table_index = progress.table_index
        self._bar.update(progress.rows_done - self._bar.n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def __enter__(self) -> TablesBar:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()


class FilesBar:
    """One bar for a batch of files (files done, rows per second, time left), fed by the
    ``progress`` callback of ``tamarack.batch.run``."""

    def __init__(self, total: int) -> None:
        tqdm = _tqdm()
        self._bar = _bar(tqdm, "files", total, "file") if tqdm is not None else None

    def __call__(self, progress: BatchProgress) -> None:
        if self._bar is None:
            return
        rate = progress.rows_done / progress.elapsed if progress.elapsed > 0 else 0.0
        self._bar.set_postfix_str(f"{rate:,.0f} rows/s", refresh=False)
        self._bar.update(progress.files_done - self._bar.n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def __enter__(self) -> FilesBar:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()
