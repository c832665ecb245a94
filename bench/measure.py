"""Timing and memory figures: run summaries, the page cache, I/O counters, resident size."""

from __future__ import annotations

import os
import resource
import statistics
from collections.abc import Sequence
from pathlib import Path


MB = 1_000_000


def evict_from_page_cache(path: Path) -> None:
    """Ask the kernel to drop the file's clean pages from its page cache (no root needed).

    The virtual disk underneath may still cache them, so a "cold" read here is cold for this
    kernel only."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def warm_page_cache(path: Path) -> None:
    with open(path, "rb") as handle:
        while handle.read(1 << 24):
            pass


def summary(values: Sequence[float]) -> dict[str, float]:
    return {"min": min(values), "median": statistics.median(values), "max": max(values),
            "runs": len(values)}


def proc_io() -> dict[str, int]:
    """This process's I/O counters: rchar (bytes returned by read calls), syscr (read calls),
    read_bytes (bytes the storage layer really fetched)."""
    counters = {}
    for line in Path("/proc/self/io").read_text().splitlines():
        name, value = line.split(":")
        counters[name] = int(value)
    return counters


def max_rss_bytes() -> int:
    """``ru_maxrss``. In a child process on Linux it starts at the parent's resident size at the
    fork (the high-water mark survives the exec), so the memory figures use ``peak_rss``."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kilobytes on Linux


def _status_bytes(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(field)


def current_rss() -> int:
    return _status_bytes("VmRSS")


def peak_rss() -> int:
    """The peak resident size of this process's own memory since it started or since
    ``reset_peak_rss`` (``VmHWM``)."""
    return _status_bytes("VmHWM")


def reset_peak_rss() -> bool:
    """Set the peak resident size to the current one (Linux 4.0+); False where not allowed."""
    try:
        Path("/proc/self/clear_refs").write_text("5")
    except OSError:
        return False
    return True
