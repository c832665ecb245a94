"""Writing output files so that a failure leaves nothing behind."""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO

from _tamarack import SdfIOError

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
        publish(temporary, final, overwrite=overwrite)
    except OSError as error:
        _remove(temporary)
        written = write_error(error, final, temporary)
        if written is error:
            raise
        raise written from error
    except BaseException:
        _remove(temporary)
        raise


def write_error(error: OSError, target: StrPath, temporary: StrPath | None = None) -> OSError:
    """A failed write into ``target`` as callers see it: ``SdfIOError`` with the system's errno
    (``EIO`` when the writer gave none) and the target's path, whatever file the writer named
    (its temporary file, or none at all, as a write to an open file does). Errors about other
    files (the input, an existing output) are returned as they are."""
    named = None if error.filename is None else os.fsdecode(error.filename)
    if named is not None and (temporary is None or named != os.fsdecode(temporary)):
        return error
    number = error.errno or errno.EIO
    reason = os.strerror(number) if error.errno else (error.strerror or str(error) or os.strerror(number))
    target = os.fsdecode(target)
    return SdfIOError(number, f"cannot write file: {target}: {reason}", target)


# How the message of an SdfIOError starts for a file that could not be made or written (the
# extension's, and write_error's above).
_WRITE_FAILURES = ("cannot write file:", "cannot create file:")


def is_write_failure(error: BaseException) -> bool:
    """Whether ``error`` is an ``SdfIOError`` about an output that could not be written, as
    opposed to the input that could not be read."""
    return isinstance(error, SdfIOError) and (error.strerror or "").startswith(_WRITE_FAILURES)


def refused_write_errno(path: StrPath) -> int:
    """Why the system refuses to write ``path`` or files beside it, for a writer that reports a
    failed write without the system's errno (SQLite says "disk I/O error" or "database or disk is
    full", also for its own temporary files). Asked of the system by writing to ``path`` (what is
    written is removed again): ``EFBIG`` past the process's file size limit, ``ENOSPC`` on a full
    disk. When that write goes through, a finite file size limit or a file system without free
    space answers, else ``EIO``."""
    try:
        with open(path, "rb+") as handle:
            end = handle.seek(0, os.SEEK_END)
            try:
                handle.write(bytes(_PROBE_BYTES))
                handle.flush()
                os.fsync(handle.fileno())
            finally:
                with contextlib.suppress(OSError):
                    handle.truncate(end)
    except OSError as error:
        return error.errno or errno.EIO
    try:
        import resource
    except ImportError:  # Windows: no file size limit
        pass
    else:
        soft, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
        if soft != resource.RLIM_INFINITY:
            return errno.EFBIG
    with contextlib.suppress(OSError, AttributeError):
        if os.statvfs(os.path.dirname(os.path.abspath(path))).f_bavail == 0:
            return errno.ENOSPC
    return errno.EIO


# One SQLite page and then some: a write that needs a new block of the file system.
_PROBE_BYTES = 65536


def open_new_file(path: StrPath, *, private: bool, overwrite: bool = False) -> BinaryIO:
    """A new file at ``path`` open for binary writing, made readable by its owner only when
    ``private`` from the moment it exists (never widened after writing). An existing file is
    ``FileExistsError`` unless ``overwrite``, which truncates it."""
    flags = os.O_WRONLY | os.O_CREAT | (os.O_TRUNC if overwrite else os.O_EXCL) | getattr(os, "O_BINARY", 0)
    descriptor = os.open(path, flags, 0o600 if private else 0o666)
    return os.fdopen(descriptor, "wb")


def _sync(path: StrPath) -> None:
    with open(path, "rb+") as handle:
        os.fsync(handle.fileno())


def publish(temporary: StrPath, final: StrPath, *, overwrite: bool, flushed: bool = False) -> None:
    """Flush the whole file ``temporary`` to disk (unless it is ``flushed`` already) and rename
    it to ``final``. Without ``overwrite`` a ``final`` that exists by now raises
    ``OutputExistsError`` (``temporary`` is then left for the caller to remove)."""
    temporary, final = Path(os.fsdecode(temporary)), Path(os.fsdecode(final))
    if not flushed:
        _sync(temporary)
    if overwrite:
        os.replace(temporary, final)
    else:
        _link_into_place(temporary, final)


def publish_directory(temporary: StrPath, final: StrPath, *, overwrite: bool) -> None:
    """Flush every file below the directory ``temporary`` to disk and rename the directory to
    ``final``. An existing ``final`` is ``OutputExistsError`` without ``overwrite``; with it,
    the old one is renamed aside first and removed once the new one is in place."""
    temporary, final = os.fsdecode(temporary), os.fsdecode(final)
    for root, _, files in os.walk(temporary):
        for name in files:
            _sync(os.path.join(root, name))
    if not os.path.lexists(final):
        os.rename(temporary, final)
        return
    if not overwrite:
        raise OutputExistsError(errno.EEXIST, "output already exists", final)
    old = f"{temporary}.old"
    os.rename(final, old)
    os.rename(temporary, final)
    remove_tree_or_file(old)


def remove_tree_or_file(path: StrPath) -> None:
    """Remove a file or a directory tree, whichever is there (nothing when neither is)."""
    path = os.fsdecode(path)
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)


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
