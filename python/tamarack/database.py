"""Opening databases, and small facts about files that the tools share."""

from __future__ import annotations

import builtins
import errno
import os
import stat
from collections.abc import Callable, Iterable

from _tamarack import EncryptionMode, PasswordRequiredError, SdfIOError, SqlceDatabase

from .salvage import SalvagedDatabase
from .selection import ChosenDatabase, ChosenSalvagedDatabase, ChosenTables, TableChoice

PAGE_SIZE = 4096
"""Every page of a .sdf file, the header page included, is 4096 bytes."""

StrPath = str | bytes | os.PathLike[str] | os.PathLike[bytes]


def native_path(path: StrPath) -> bytes:
    """A path as the file system's bytes, which the extension module takes unchanged.

    ``str`` paths go through ``os.fsencode``, so that names that are not valid UTF-8 (held in a
    ``str`` as surrogate escapes) reach the file system as the bytes they came from.
    """
    return os.fsencode(path)


def require_readable_file(path: StrPath) -> None:
    """Raise the ``OSError`` that fits when ``path`` cannot be read as a file.

    ``FileNotFoundError`` when nothing is there, ``IsADirectoryError`` for a directory,
    ``PermissionError`` when it cannot be opened for reading; the error names the path as given.
    """
    name = os.fspath(path)
    try:
        mode = os.stat(name).st_mode
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name) from None
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
    with builtins.open(name, "rb"):
        pass


def is_encrypted(path: StrPath) -> bool:
    """Whether the header of the file at ``path`` says the file is encrypted.

    Reads only the header page (it does not tell whether the file is a database at all). Raises
    ``OSError`` when the file cannot be read and ``InvalidSdfError`` when it is shorter than one
    page.
    """
    require_readable_file(path)
    return SqlceDatabase.get_encryption_mode_from_file(native_path(path)) != EncryptionMode.NONE


def open(  # noqa: A001 - the package's entry point
    path: StrPath,
    password: str | None = None,
    *,
    salvage: bool = False,
    cache_bytes: int | None = None,
    schema_from: StrPath | None = None,
    tables: Iterable[str] | None = None,
    exclude: Iterable[str] | None = None,
    trim_nchar: bool = False,
) -> SqlceDatabase:
    """Open the .sdf file at ``path`` and return its ``SqlceDatabase``.

    ``path`` may be ``str``, ``bytes`` or any ``os.PathLike``. The password is used only when
    the file is encrypted; for a file without encryption it is ignored, so a password kept for
    other files does no harm. A file that is no database of this kind raises ``NotAnSdfError``
    (before anything is said about encryption); an encrypted file opened without a password
    raises ``PasswordRequiredError`` and with a wrong one ``InvalidPasswordError``. A path that
    cannot be read raises ``FileNotFoundError``, ``IsADirectoryError`` or ``PermissionError``.

    With ``salvage=True`` the result is a ``tamarack.salvage.SalvagedDatabase``: its rows are
    read as far as they can be, stepping past what cannot, and every loss is noted in its
    ``losses``. ``schema_from`` (salvage only) names a healthy file of the same schema, such as
    a copy from another device of the same application: a table whose column definitions were
    lost takes that file's, when every column record that survived agrees with it, and its rows
    come back under its name (``SalvagedDatabase.tables_held_aside`` lists what is still
    missing). The other file is opened without a password and closed again.

    ``cache_bytes`` bounds the memory kept for pages read (64 MB for an encrypted file, 8 MB
    otherwise when not given). The database is a context manager: ``with tamarack.open(path) as
    db:`` closes it at the end.

    ``tables`` (only these) and ``exclude`` (all but these) choose the tables that
    ``list_tables`` gives, and so the tables every export and dump of the database writes; the
    foreign keys to a table not chosen are left out (``tamarack.selection``). A name that is no
    table of the file raises ``NoSuchTableError``: here, or for a salvaged database (whose
    tables ``schema_from`` may still add) from ``list_tables``.

    ``trim_nchar=True`` gives nchar (fixed-width) text without the spaces that pad it to its
    width, in rows, dumps and every export (``SqlceDatabase.trim_nchar``); by default what is
    stored is kept.
    """
    if schema_from is not None and not salvage:
        raise ValueError("schema_from is for a salvage open: pass salvage=True")
    choice = TableChoice.of(tables, exclude)
    try:
        db = open_database(native_path(path), lambda: password, salvage=salvage, cache_bytes=cache_bytes, choice=choice)
    except SdfIOError:
        # The extension says only that the file could not be opened; the error that says why
        # is looked for once that has happened, not on every open.
        require_readable_file(path)
        raise
    if schema_from is not None:
        adopt_schema(db, schema_from)
    db.trim_nchar = trim_nchar
    return db


def adopt_schema(db: SqlceDatabase, schema_from: StrPath) -> list[str]:
    """Give the tables ``db`` holds aside the columns of the file at ``schema_from`` (see
    ``open``); returns the tables taken back. ``db`` is closed when the other file cannot be
    opened."""
    try:
        require_readable_file(schema_from)
        with SqlceDatabase(native_path(schema_from)) as other:
            return db.adopt_schema_from(other)
    except BaseException:
        db.close()
        raise


def open_database(
    name: bytes,
    password_for: Callable[[], str | None],
    *,
    salvage: bool = False,
    cache_bytes: int | None = None,
    choice: TableChoice | None = None,
) -> SqlceDatabase:
    """Open the file at the native path ``name``, first without a password: that refuses a file
    that is no database before anything is said about encryption, and opens a file without
    encryption at once. Only an encrypted file calls ``password_for``; when it gives no
    password, the ``PasswordRequiredError`` stands. ``choice`` chooses the tables that
    ``list_tables`` gives (``tamarack.selection``)."""
    chosen = choice is not None and not choice.everything
    db = _open_database(name, password_for, salvage=salvage, cache_bytes=cache_bytes, choose=chosen)
    if isinstance(db, ChosenTables) and choice is not None:
        # A salvaged database may still take tables back (adopt_schema_from): its names are
        # checked when its tables are first listed.
        db.choose(choice, check_now=not salvage)
    return db


def _open_database(
    name: bytes, password_for: Callable[[], str | None], *, salvage: bool, cache_bytes: int | None, choose: bool
) -> SqlceDatabase:
    opener: type[SqlceDatabase]
    if choose:
        opener = ChosenSalvagedDatabase if salvage else ChosenDatabase
    else:
        opener = SalvagedDatabase if salvage else SqlceDatabase
    try:
        return opener(name, cache_bytes=cache_bytes)
    except PasswordRequiredError:
        password = password_for()
        if not password:
            raise
    return opener(name, password, cache_bytes=cache_bytes)


def page_count(path: StrPath) -> int:
    """The number of 4096-byte pages of the file at ``path``; ``OSError`` (such as
    ``FileNotFoundError``) when it cannot be examined."""
    return os.stat(path).st_size // PAGE_SIZE
