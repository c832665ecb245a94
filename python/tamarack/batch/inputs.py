"""The inputs of a batch: the files its arguments name, and the password of each."""

from __future__ import annotations

import glob
import json
import os
import stat
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path

from .base import BatchError, StrPath, is_sdf_name


@dataclass(frozen=True)
class BatchInput:
    """One input file and the path its output mirrors."""

    path: str
    """The file, as found (relative paths stay relative to the current directory)."""
    relative: tuple[str, ...]
    """Its path below the directory or glob prefix it was found under, as path components."""


@dataclass(frozen=True)
class MissingInput:
    """An argument that named no file."""

    argument: str
    reason: str


def _walk(directory: str, skip: str | None) -> Iterable[str]:
    """The ``*.sdf`` files below ``directory`` in a stable order; symbolic links to directories
    are not followed, and the directory ``skip`` (the output directory) is not entered."""
    for root, dirs, files in os.walk(directory):
        dirs[:] = sorted(d for d in dirs if skip is None or os.path.realpath(os.path.join(root, d)) != skip)
        for name in sorted(files):
            path = os.path.join(root, name)
            if is_sdf_name(name) and os.path.isfile(path):
                yield path


def _relative_parts(path: str, base: str) -> tuple[str, ...] | None:
    """``path`` below ``base`` as components, or None when it is not below it."""
    relative = os.path.relpath(path, base)
    parts = tuple(Path(relative).parts)
    if not parts or os.path.isabs(relative) or ".." in parts:
        return None
    return parts


def _glob_base(pattern: str) -> str:
    """The leading directories of a glob pattern that hold no wildcard."""
    head: list[str] = []
    for part in Path(pattern).parts[:-1]:
        if glob.has_magic(part):
            break
        head.append(part)
    return os.path.join(*head) if head else os.curdir


def find_inputs(
    arguments: Sequence[StrPath], *, skip_dir: StrPath | None = None
) -> tuple[list[BatchInput], list[MissingInput]]:
    """The input files that ``arguments`` name, each once, and the arguments that named none.

    A directory gives every ``*.sdf`` file below it (the name's case does not matter), found
    recursively; a glob pattern gives what it matches (``**`` crosses directories), a matched
    directory being searched as above; anything else must be a file. ``skip_dir`` (the output
    directory) is never searched. A file reached twice is kept once, at its first place. Files
    named directly mirror their name alone, unless several share a name (``a/x.sdf b/x.sdf``):
    those mirror their paths below the folder that holds them all (``a/x``, ``b/x``).
    """
    skip = os.path.realpath(skip_dir) if skip_dir is not None else None
    found: list[BatchInput] = []
    missing: list[MissingInput] = []
    seen: set[str] = set()
    named: list[int] = []  # the places in ``found`` of the files named directly

    def add(path: str, base: str | None) -> None:
        real = os.path.realpath(path)
        if real in seen:
            return
        seen.add(real)
        parts = _relative_parts(path, base) if base is not None else (os.path.basename(path),)
        found.append(BatchInput(path, parts if parts else (os.path.basename(path),)))

    for argument in (os.fspath(a) for a in arguments):
        if os.path.isdir(argument):
            for path in _walk(argument, skip):
                add(path, argument)
        elif os.path.exists(argument):
            before = len(found)
            add(argument, None)
            named += range(before, len(found))
        elif glob.has_magic(argument):
            base = _glob_base(argument)
            matches = sorted(glob.glob(argument, recursive=True))
            for match in matches:
                if os.path.isdir(match):
                    for path in _walk(match, skip):
                        add(path, base)
                else:
                    add(match, base)
            if not matches:
                missing.append(MissingInput(argument, "no file matches this pattern"))
        else:
            missing.append(MissingInput(argument, "no such file or directory"))
    _set_apart_equal_names(found, named)
    return found, missing


def _set_apart_equal_names(found: list[BatchInput], named: list[int]) -> None:
    """Give files named directly that share a name (in any letter case) the paths below their
    common folder, so that their outputs do not collide."""
    by_name: dict[str, list[int]] = {}
    for place in named:
        by_name.setdefault(os.path.normcase(found[place].relative[-1]).casefold(), []).append(place)
    for places in by_name.values():
        if len(places) < 2:
            continue
        absolute = [os.path.abspath(found[place].path) for place in places]
        common = os.path.commonpath([os.path.dirname(path) for path in absolute])
        for place, path in zip(places, absolute, strict=True):
            parts = _relative_parts(path, common)
            if parts:
                found[place] = BatchInput(found[place].path, parts)


class PasswordMap:
    """Passwords by file, read from a JSON object whose keys are file names or paths.

    ``{"a.sdf": "one password", "site-2/b.sdf": "another", "/data/c.sdf": "a third"}``: a key
    without a ``/`` is a file name and applies to every input of that name; a key with one is a
    path, relative to the directory of the map file unless absolute, and applies to that file
    (wherever the key and the input lead through symbolic links, the same file matches). A path
    key wins over a name key. Passwords are JSON strings, so any character can be written.
    """

    def __init__(self, entries: Mapping[str, str], base: StrPath = os.curdir) -> None:
        self._by_path: dict[str, str] = {}
        self._by_name: dict[str, str] = {}
        for key, password in entries.items():
            if not isinstance(key, str) or not isinstance(password, str):
                raise BatchError("a password map holds only strings: file name or path -> password")
            if "/" in key or (os.sep != "/" and os.sep in key):
                self._by_path[os.path.realpath(os.path.join(base, key))] = password
            else:
                self._by_name[key] = password

    @classmethod
    def load(cls, path: StrPath) -> tuple[PasswordMap, list[str]]:
        """Read a map file; returns it and the warnings to show (a map others can read)."""
        name = os.fspath(path)
        try:
            with open(name, encoding="utf-8-sig") as handle:
                entries = json.load(handle)
            mode = os.stat(name).st_mode
        except OSError as error:
            raise BatchError(f"cannot read password map {name}: {error.strerror}") from None
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            raise BatchError(f"password map {name} is not a JSON object of strings ({error})") from None
        if not isinstance(entries, dict):
            raise BatchError(f"password map {name} is not a JSON object of strings")
        warnings = []
        if mode & (stat.S_IROTH | stat.S_IWOTH):
            warnings.append(f"password map {name} can be read by other users (chmod 600 it)")
        return cls(entries, os.path.dirname(os.path.abspath(name))), warnings

    def get(self, path: StrPath) -> str | None:
        """The password for the input file at ``path``, or None when the map has none."""
        by_path = self._by_path.get(os.path.realpath(path))
        return by_path if by_path is not None else self._by_name.get(os.path.basename(path))


@dataclass(frozen=True)
class Passwords:
    """Where each file's password comes from: the map first, then the one for all."""

    default: str | None = None
    by_file: PasswordMap | None = None

    def for_file(self, path: StrPath) -> str | None:
        if self.by_file is not None:
            found = self.by_file.get(path)
            if found is not None:
                return found
        return self.default or None

    @staticmethod
    def of(password: str | Mapping[str, str] | PasswordMap | Passwords | None) -> Passwords:
        """One password, a mapping (keys as in ``PasswordMap``, relative to the current
        directory), a ``PasswordMap``, or None."""
        if isinstance(password, Passwords):
            return password
        if isinstance(password, PasswordMap):
            return Passwords(by_file=password)
        if isinstance(password, Mapping):
            return Passwords(by_file=PasswordMap(password))
        return Passwords(default=password)

