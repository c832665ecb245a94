"""Small helpers shared by the tests that read files made by the test-file writer."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable, Iterator

import _tamarack as tk
import sdfwriter as w

# Exceptions a damaged file may legitimately raise; anything else is a defect of the reader.
READER_ERRORS = (tk.InvalidSdfError, tk.InvalidPasswordError, tk.SdfIOError)


def make(tmp_path: Path, *tables: w.Table, name: str = "test.sdf",
         extra: tuple[w.CatalogRecord, ...] = (), **options: Any) -> tuple[str, w.WrittenFile]:
    """Write a database of `tables` into tmp_path; returns (path, written file)."""
    path = tmp_path / name
    written = w.write(w.Database(list(tables), list(extra)), path, **options)
    return str(path), written


def save(tmp_path: Path, data: bytes | w.WrittenFile, name: str) -> str:
    path = tmp_path / name
    path.write_bytes(data.data if isinstance(data, w.WrittenFile) else data)
    return str(path)


def plain(value: Any) -> Any:
    """A row value with a long value replaced by what it reads, tagged by its kind."""
    if isinstance(value, tk.LazyLob):
        content = value.read()
        return ("text" if isinstance(content, str) else "binary", content)
    return value


def plain_rows(rows: list[dict[str, Any]]) -> list[dict[str, Any]]:
    return [{name: plain(value) for name, value in row.items()} for row in rows]


def steps(iterator: tk.TableRowIterator, limit: int = 1000) -> Iterator[Any]:
    """Drive an iterator that may raise: yields each row (long values read, see `plain`) or the
    (type, message) of an error it raised, until StopIteration."""
    for _ in range(limit):
        try:
            row = next(iterator)
        except StopIteration:
            return
        except Exception as error:  # noqa: BLE001 - the caller compares what came out
            yield (type(error), str(error))
        else:
            yield {name: plain(value) for name, value in row.items()}
    raise AssertionError(f"iterator did not end within {limit} steps")


def describe(step: Any) -> str:
    if isinstance(step, tuple):
        return f"error {step[0].__name__}: {step[1]}"
    return repr(step)


_CHILD_WALK = """
import sys
import _tamarack as tk
from sdf_fixtures import describe, steps
path, table = sys.argv[1:3]
iterator = tk.SqlceDatabase(path).iterate_table(table)
for step in steps(iterator):
    print(describe(step), flush=True)
print("end", flush=True)
for _ in range(2):
    try:
        print("more: " + describe(next(iterator)), flush=True)
    except StopIteration:
        print("end", flush=True)
"""


def walk_in_child(path: str, table: str) -> tuple[int, list[str]]:
    """Iterate a table in a separate interpreter, so that a crash of the reader shows as a failed
    test rather than ending the run. Returns the exit code and one line per step."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", _CHILD_WALK, path, table], env=env,
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout.splitlines()


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def touch_everything(db: tk.SqlceDatabase, limit: int = 100_000) -> int:
    """Ask an open database for every table, schema, count, row and long value, going on past
    each error the reader raises (READER_ERRORS); any other exception propagates. Returns the
    number of reader errors met. Meant for damaged files, where any step may fail."""
    errors = 0

    def attempt(action: Callable[[], Any]) -> Any:
        nonlocal errors
        try:
            return action()
        except READER_ERRORS:
            errors += 1
            return None

    for table in attempt(db.list_tables) or []:
        attempt(lambda: [(c.ordinal, c.name, c.type_name, c.declared_size, c.precision, c.scale)
                         for c in db.table_schema(table)])
        attempt(lambda: db.row_count(table))
        attempt(lambda: db.read_table(table))
        iterator = attempt(lambda: db.iterate_table(table))
        for _ in range(limit if iterator is not None else 0):
            try:
                row = next(iterator)
            except StopIteration:
                break
            except READER_ERRORS:
                errors += 1
                continue
            for value in row.values():
                if isinstance(value, tk.LazyLob):
                    attempt(lambda: (repr(value), value.read(), value == value))
                    attempt(lambda: (len(value.read_chunks()), b"".join(value.read_chunks())))
        else:
            if iterator is not None:
                raise AssertionError(f"iterating {table!r} did not end within {limit} rows")
    return errors
