"""The worker processes of a batch: each file is exported in a process of its own, so that a
file that makes its worker crash or hang fails alone."""

from __future__ import annotations

import contextlib
import dataclasses
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
import threading
import time
import types
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass

from .one_file import FileResult, FileTask, export_file, remove_temporary

BeforeFile = Callable[[str], None]
"""Called in the worker with each input's path before it is exported. A test seam (to make a
worker hang or crash on one file); it travels to the worker process, so it must be picklable: a
module-level function or a ``functools.partial`` of one."""


def _die_with_parent() -> None:
    """Let the kernel end this worker when the batch process ends, even mid-file."""
    if sys.platform.startswith("linux"):
        with contextlib.suppress(Exception):
            import ctypes

            pr_set_pdeathsig = 1
            ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)
    parent = os.getppid()

    def watch() -> None:
        while os.getppid() == parent:
            time.sleep(1.0)
        os._exit(1)

    threading.Thread(target=watch, daemon=True).start()


@contextlib.contextmanager
def _caller_script_left_out() -> Iterator[None]:
    """While a worker starts, stand in for the caller's main module with an empty one.

    A spawned process runs the parent's main script again (as ``__mp_main__``) before its
    target, so that functions defined there can be found. A worker needs none of it: all it runs
    lives in this package. Without the stand-in, a script that calls ``export_many`` without an
    ``if __name__ == "__main__":`` guard would start the batch again in every worker (which
    multiprocessing refuses, so every file failed as crashed), and a program read from standard
    input (``python -``) has no script the worker could run at all."""
    main = sys.modules.get("__main__")
    sys.modules["__main__"] = types.ModuleType("__main__")
    try:
        yield
    finally:
        if main is not None:
            sys.modules["__main__"] = main


def _worker_main(connection: multiprocessing.connection.Connection, before_file: BeforeFile | None) -> None:
    _die_with_parent()
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the batch process handles an interrupt
    while True:
        try:
            message = connection.recv()
        except EOFError:
            return
        if message is None:
            return
        number, task = message
        last = 0.0

        def report(rows: int, number: int = number) -> None:
            nonlocal last
            now = time.monotonic()
            if now - last >= 0.2:
                last = now
                connection.send(("rows", number, rows))

        if before_file is not None:
            before_file(task.source)
        connection.send(("done", number, export_file(task, report)))


class _Worker:
    def __init__(self, context: multiprocessing.context.BaseContext, before_file: BeforeFile | None) -> None:
        ours, theirs = context.Pipe()
        self.process = context.Process(target=_worker_main, args=(theirs, before_file), daemon=True)  # type: ignore[attr-defined]
        with _caller_script_left_out():
            self.process.start()
        theirs.close()
        self.connection = ours
        self.number = -1
        self.task: FileTask | None = None
        self.started = 0.0

    def give(self, number: int, task: FileTask) -> None:
        self.number, self.task, self.started = number, task, time.monotonic()
        self.connection.send((number, task))

    def kill(self) -> None:
        self.process.kill()
        self.process.join()
        self.connection.close()

    def stop(self) -> None:
        with contextlib.suppress(OSError):
            self.connection.send(None)
        self.process.join(5)
        if self.process.is_alive():
            self.kill()
        else:
            self.connection.close()


@dataclass
class BatchProgress:
    """Where a batch stands; handed to the ``progress`` callback of ``run``."""

    files_done: int
    files_total: int
    rows_done: int
    """Rows exported so far, the files still running included."""
    elapsed: float


def default_jobs() -> int:
    """The cores this process may run on (before Python 3.13: its affinity mask, where the system
    has one, else every core)."""
    if sys.version_info >= (3, 13):
        return os.process_cpu_count() or 1
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


def worker_threads(jobs: int) -> int:
    """The threads each of ``jobs`` workers decodes with: its share of the usable cores, at least
    one. With one thread per core in every worker the workers would together ask for jobs x
    cores threads, each with its batches in memory."""
    return max(1, default_jobs() // max(1, jobs))


def run(
    tasks: Sequence[FileTask],
    *,
    jobs: int | None = None,
    timeout: float | None = None,
    progress: Callable[[BatchProgress], None] | None = None,
    on_result: Callable[[FileResult], None] | None = None,
    before_file: BeforeFile | None = None,
) -> list[FileResult]:
    """Export ``tasks`` in ``jobs`` worker processes (default: one per core); return one result
    per task, in the order of ``tasks``. A task that names no ``threads`` decodes with the
    workers' share of the cores (the usable cores divided by ``jobs``, at least 1).

    A file that takes longer than ``timeout`` seconds has its worker killed (and replaced) and
    fails with kind ``"timeout"``; a worker that dies fails its file with kind ``"crashed"``. On
    an interrupt (``KeyboardInterrupt``) every worker is killed, the unfinished temporary
    outputs removed, and the interrupt raised again; ``on_result`` has seen every file that
    finished by then. ``before_file`` is a test seam (see ``BeforeFile``).
    """
    jobs = max(1, jobs or default_jobs())
    share = worker_threads(jobs)
    tasks = [task if task.threads is not None else dataclasses.replace(task, threads=share) for task in tasks]
    results: list[FileResult | None] = [None] * len(tasks)
    if not tasks:
        return []
    context = multiprocessing.get_context("spawn")
    pending = deque(enumerate(tasks))
    workers: list[_Worker] = []
    rows_done = [0] * len(tasks)
    done = 0
    started = time.monotonic()

    def show() -> None:
        if progress is not None:
            progress(BatchProgress(done, len(tasks), sum(rows_done), time.monotonic() - started))

    def settle(worker: _Worker, result: FileResult) -> None:
        nonlocal done
        results[worker.number] = result
        rows_done[worker.number] = result.rows
        worker.task = None
        done += 1
        if on_result is not None:
            on_result(result)
        show()

    def fail(worker: _Worker, kind: str, error: str) -> None:
        task = worker.task
        assert task is not None
        worker.kill()
        remove_temporary(task)
        seconds = time.monotonic() - worker.started
        settle(worker, FileResult(task.source, task.output, "failed", kind, error, seconds=seconds))
        workers.remove(worker)

    try:
        show()
        while pending or any(w.task is not None for w in workers):
            while pending and len(workers) < jobs:
                workers.append(_Worker(context, before_file))
            for worker in workers:
                if worker.task is None and pending:
                    worker.give(*pending.popleft())
            busy = [w for w in workers if w.task is not None]
            wait: float | None = 1.0 if progress is not None else None
            if timeout is not None:
                now = time.monotonic()
                left = min(w.started + timeout - now for w in busy)
                wait = max(0.0, left if wait is None else min(wait, left))
            ready = multiprocessing.connection.wait(
                [w.connection for w in busy] + [w.process.sentinel for w in busy], wait
            )
            for worker in busy:
                if worker.connection in ready:
                    try:
                        kind, number, payload = worker.connection.recv()
                    except (EOFError, OSError):
                        fail(worker, "crashed", _ended(worker))
                        continue
                    if kind == "rows":
                        rows_done[number] = payload
                    else:
                        settle(worker, payload)
                elif worker.process.sentinel in ready:
                    fail(worker, "crashed", _ended(worker))
                elif timeout is not None and time.monotonic() - worker.started >= timeout:
                    fail(worker, "timeout", f"took longer than {timeout:g} s; its worker was stopped")
            show()
    except BaseException:
        for worker in workers:
            task = worker.task
            worker.kill()
            if task is not None:
                remove_temporary(task)
        raise
    for worker in workers:
        worker.stop()
    return [result for result in results if result is not None]


def _ended(worker: _Worker) -> str:
    worker.process.join(1)
    code = worker.process.exitcode
    if code is not None and code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = f"signal {-code}"
        return f"the worker process was killed by {name} while exporting this file"
    return f"the worker process ended (exit status {code}) while exporting this file"

