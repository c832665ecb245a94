"""Mutants of the real files whose changed pages carry fresh checksums, read whole.

A page checksum is no seal: anyone can stamp one, as a hostile or carelessly repaired file has
them. Each mutant changes bytes in one to three pages of a real file (random bytes, flipped bits,
a word set to an edge value, a run copied from elsewhere in the file) and stamps the checksum of
every page it changed, so that the damage gets past page verification and reaches the parsers.
Encrypted files are mutated in their decrypted form. Every mutant is then read whole: every
table's schema, row count and rows (long values read), as Arrow, as CSV and JSON Lines, as
SQLite rows, the integrity check and the recovery of old row copies; then the file is opened
with salvage and every table and the rows no table takes are read.

What may come of a mutant: a read that succeeds, or one of the reader's documented errors
(``InvalidSdfError`` and its subclasses, ``SdfIOError``). Anything else is an *undocumented*
error; a reader process that dies is a *crash*, one that does not finish in time a *hang*. Each
batch of mutants is read in a child process, so that a crash is caught and pinned on its mutant.

Run as a script for the whole measurement (``python tests/python/restamped_mutants.py [COUNT]
[SEED]``, default 2000 mutants, seed 1; exit status 1 when any mutant is undocumented, crashes
or hangs); the tests read a seeded sample.
"""

from __future__ import annotations

import io
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
from collections import Counter
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
CORPUS = HERE.parents[2] / "shared" / "corpus"
sys.path.insert(0, str(HERE.parents[1] / "testkit"))

PAGE_SIZE = 4096
BATCH = 25
BATCH_SECONDS = 600
EDGE_WORDS = (0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 3_000_000)


def corpus_images() -> dict[str, bytes]:
    """The plain bytes of every corpus file: encrypted ones decrypted with their password."""
    import _tamarack as tk

    images = {}
    for expected in sorted((CORPUS / "expected").glob("*.json")):
        password = json.loads(expected.read_text(encoding="utf-8")).get("password")
        path = CORPUS / f"{expected.stem}.sdf"
        if password:
            with tk.SqlceDatabase(str(path), password) as db:
                images[expected.stem] = db.export_decrypted()
        else:
            images[expected.stem] = path.read_bytes()
    return images


def mutant(image: bytes, seed: int) -> tuple[bytes, str]:
    """A mutant of `image` (deterministic in `seed`) with fresh checksums on the pages it
    changed, and what was done."""
    from sdfwriter.checksum import page_checksum

    rng = random.Random(seed)
    data = bytearray(image)
    pages = len(data) // PAGE_SIZE
    changed = sorted(rng.sample(range(1, pages), min(pages - 1, rng.choice((1, 1, 1, 2, 3)))))
    done = []
    for page in changed:
        start = page * PAGE_SIZE
        how = rng.choice(("bytes", "bits", "word", "splice"))
        if how == "bytes":
            for _ in range(rng.randint(1, 4)):
                data[start + rng.randrange(4, PAGE_SIZE)] = rng.randrange(256)
        elif how == "bits":
            for _ in range(rng.randint(1, 3)):
                bit = rng.randrange(32, PAGE_SIZE * 8)
                data[start + bit // 8] ^= 1 << (bit % 8)
        elif how == "word":
            at = start + rng.randrange(4, PAGE_SIZE - 4)
            struct.pack_into("<I", data, at, rng.choice(EDGE_WORDS))
        else:
            length = rng.randint(16, 256)
            source = rng.randrange(0, len(data) - length)
            at = start + rng.randrange(4, PAGE_SIZE - length)
            data[at : at + length] = image[source : source + length]
        struct.pack_into("<I", data, start, page_checksum(bytes(data[start : start + PAGE_SIZE])))
        done.append(f"page {page} {how}")
    return bytes(data), ", ".join(done)


# The documented errors the last read_whole met, by type.
met: list[str] = []


def read_whole(path: str) -> str | None:
    """Everything the reader gives of the file. None when it reads, or raises only documented
    errors; else the first undocumented error, as "Type: message"."""
    import _tamarack as tk
    import tamarack

    documented = (tk.InvalidSdfError, tk.SdfIOError)
    met.clear()

    def attempt(action: Any) -> str | None:
        try:
            action()
        except documented as error:
            met.append(type(error).__name__)
            return None
        except Exception as error:  # noqa: BLE001 - what the sweep is for
            return f"{type(error).__name__}: {error}"
        return None

    try:
        db = tk.SqlceDatabase(path)
    except documented as error:
        met.append(type(error).__name__ + " at open")
        return None
    except Exception as error:  # noqa: BLE001
        return f"{type(error).__name__}: {error} (opening)"
    with db:
        for name, action in {"check": db.check, "recover_rows": db.recover_rows}.items():
            problem = attempt(action)
            if problem:
                return f"{problem} ({name})"
        try:
            tables = db.list_tables()
        except documented:
            return None
        for table in tables:
            reads = {
                "schema": lambda: (db.table_schema(table), db.primary_key(table), db.indexes(table),
                                   db.foreign_keys(table), db.unique_constraints(table)),
                "row_count": lambda: db.row_count(table),
                "rows": lambda: [[v.read() if isinstance(v, tk.LazyLob) else v for v in row.values()]
                                 for row in db.iterate_table(table, money_as_decimal=True)],
                "arrow": lambda: tamarack.read_arrow(db, table, threads=2),
                "csv": lambda: tamarack.dump_table(db, table, io.StringIO(), "csv", threads=1),
                "jsonl": lambda: tamarack.dump_table(db, table, io.StringIO(), "jsonl", threads=2),
                "sqlite rows": lambda: list(db.sqlite_row_batches(table)),
            }
            for name, action in reads.items():
                problem = attempt(action)
                if problem:
                    return f"{problem} ({name} of table {table!r})"
    return read_salvaged(path, attempt)


def read_salvaged(path: str, attempt: Any) -> str | None:
    """The same file opened with salvage: every table's rows, and the rows no table takes."""
    import tamarack

    def everything() -> None:
        with tamarack.open(path, salvage=True) as db:
            for table in db.list_tables():
                for row in db.iterate_table(table):
                    for value in row.values():
                        if isinstance(value, tamarack.LazyLob):
                            value.read()
            db.lost_and_found()

    problem = attempt(everything)
    return f"{problem} (salvage)" if problem else None


def child() -> None:
    """Read the mutants named on stdin ([[file, seed], ...]); one JSON line per mutant."""
    specs = json.loads(sys.stdin.read())
    images = corpus_images()
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "mutant.sdf")
        for name, seed in specs:
            data, how = mutant(images[name], seed)
            with open(path, "wb") as out:
                out.write(data)
            problem = read_whole(path)
            print(json.dumps({"file": name, "seed": seed, "how": how, "undocumented": problem,
                              "documented": sorted(set(met))}), flush=True)


@dataclass
class Outcome:
    mutants: int = 0
    undocumented: list[str] = field(default_factory=list)
    crashes: list[str] = field(default_factory=list)
    hangs: list[str] = field(default_factory=list)
    kinds: Counter[str] = field(default_factory=Counter)
    # Mutants by the documented errors their reads met ("read whole" when none).
    documented: Counter[str] = field(default_factory=Counter)

    def summary(self) -> str:
        return (f"{self.mutants} mutants: {len(self.undocumented)} undocumented errors, "
                f"{len(self.crashes)} crashes, {len(self.hangs)} hangs")


def _run(specs: list[list[Any]], timeout: float) -> tuple[list[dict[str, Any]], int | None]:
    """Read `specs` in one child; the lines it printed and its status (None: timed out)."""
    command = [sys.executable, os.path.abspath(__file__), "--child"]
    try:
        done = subprocess.run(command, input=json.dumps(specs), capture_output=True, text=True, timeout=timeout)
        out, status = done.stdout, done.returncode
    except subprocess.TimeoutExpired as expired:
        raw = expired.stdout or b""
        out, status = raw.decode() if isinstance(raw, bytes) else raw, None
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")], status


def _batch(specs: list[list[Any]]) -> Outcome:
    outcome = Outcome()
    lines, status = _run(specs, BATCH_SECONDS)
    for line in lines:
        outcome.mutants += 1
        outcome.documented[", ".join(line["documented"]) or "read whole"] += 1
        if line["undocumented"]:
            outcome.undocumented.append(f"{line['file']} seed {line['seed']} ({line['how']}): {line['undocumented']}")
            outcome.kinds[line["undocumented"].split(":")[0]] += 1
    if status == 0 and len(lines) == len(specs):
        return outcome
    # The child died or hung: the mutants it did not report, one child each, to pin it down.
    for spec in specs[len(lines):]:
        single, single_status = _run([spec], BATCH_SECONDS / 4)
        outcome.mutants += 1
        where = f"{spec[0]} seed {spec[1]}"
        if single_status is None:
            outcome.hangs.append(where)
        elif single_status != 0 or not single:
            outcome.crashes.append(f"{where}: status {single_status}")
        elif single[0]["undocumented"]:
            outcome.undocumented.append(f"{where}: {single[0]['undocumented']}")
    return outcome


def specs(count: int, seed: int, names: list[str]) -> Iterator[list[Any]]:
    rng = random.Random(seed)
    for _ in range(count):
        yield [rng.choice(names), rng.randrange(2**32)]


def sweep(count: int, seed: int, workers: int = 4) -> Outcome:
    names = sorted(p.stem for p in (CORPUS / "expected").glob("*.json"))
    every = list(specs(count, seed, names))
    outcome = Outcome()
    batches = [every[i : i + BATCH] for i in range(0, len(every), BATCH)]
    with ThreadPoolExecutor(workers) as pool:
        for part in pool.map(_batch, batches):
            outcome.mutants += part.mutants
            outcome.undocumented += part.undocumented
            outcome.crashes += part.crashes
            outcome.hangs += part.hangs
            outcome.kinds.update(part.kinds)
            outcome.documented.update(part.documented)
    return outcome


def main() -> int:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    outcome = sweep(count, seed, workers=max(1, min(8, (os.cpu_count() or 2) - 1)))
    for line in outcome.undocumented + outcome.crashes + outcome.hangs:
        print(line)
    print("undocumented kinds:", dict(outcome.kinds))
    for what, mutants in outcome.documented.most_common():
        print(f"{mutants:6d}  {what}")
    print(outcome.summary())
    return 0 if not (outcome.undocumented or outcome.crashes or outcome.hangs) else 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child()
    else:
        sys.exit(main())
