"""Writing output files so that a failure leaves nothing behind."""

from __future__ import annotations

import contextlib
import errno
import os
import tempfile
from collections.abc import Iterator
from pathlib import Path

from .database import StrPath


class OutputExistsError(FileExistsError):
    """The output file already exists and replacing it was not asked for."""


def _default_mode() -> int:
    return 0o666 & ~_umask()


def _umask() -> int:
    """The process's umask. Read from /proc where it can be: setting it to learn it (the only
    portable way) changes it for every thread for a moment, so that a file another thread makes
    meanwhile (exports run side by side in the threads of a Dask worker) could be left writable
    by everyone."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _remove(path: Path) -> None:
    with contextlib.suppress(FileNotFoundError):
        path.unlink()


@contextlib.contextmanager
def atomic_output(target: StrPath, *, overwrite: bool = False, private: bool = False) -> Iterator[Path]:
    """Give a temporary path beside ``target``; when the block succeeds it becomes ``target``.

    The temporary file is made in the target's own directory (so that the final rename stays on
    one file system), exists and is empty when the block starts, and is removed if the block
    raises, whatever it raised. On success it is flushed to disk and renamed to ``target``.

    A missing directory raises ``FileNotFoundError`` naming the directory. Without ``overwrite``
    an existing ``target`` raises ``OutputExistsError``, both before the block runs and, should
    the file appear meanwhile, at the end. ``private`` makes the result readable by its owner
    only (for data that came out of an encrypted file); otherwise it gets the usual permissions
    of a new file.
    """
    final = Path(os.fsdecode(target))
    if not overwrite and final.exists():
        raise OutputExistsError(errno.EEXIST, "output file already exists", str(final))
    directory = final.parent
    if not directory.is_dir():
        # Named here: the error of making the temporary file would name that file instead.
        raise FileNotFoundError(errno.ENOENT, "the output directory does not exist", str(directory))
    descriptor, name = tempfile.mkstemp(prefix=f".{final.name}.", suffix=".part", dir=directory)
    os.close(descriptor)
    temporary = Path(name)
    try:
        yield temporary
        os.chmod(temporary, 0o600 if private else _default_mode())
        with temporary.open("rb+") as handle:
            os.fsync(handle.fileno())
        if overwrite:
            os.replace(temporary, final)
        else:
            _link_into_place(temporary, final)
    except BaseException:
        _remove(temporary)
        raise


def _link_into_place(temporary: Path, final: Path) -> None:
    """Rename ``temporary`` to ``final`` unless ``final`` exists by now."""
    try:
        os.link(temporary, final)
    except FileExistsError:
        raise OutputExistsError(errno.EEXIST, "output file already exists", str(final)) from None
    except OSError:
        # A file system without hard links: check, then rename.
        if final.exists():
            raise OutputExistsError(errno.EEXIST, "output file already exists", str(final)) from None
        os.replace(temporary, final)
        return
    _remove(temporary)
